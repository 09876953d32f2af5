// The vault commands as the front end reaches them, through the harness
// executable on a temporary data folder: unlock, status and the database
// commands; the lock's restart; the next start after it; a new notebook.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/support.h"
#include "common/json.h"

namespace app_lib::confidential::vault {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Drives the harness executable through the life of a notebook and compares its JSON answers as
// text. The first test creates a notebook, locks it, which ends the process, then starts a second
// process on the same folder, where the old notebook is set aside and a new one made. The second
// test plants an old window file before the start. What passes from one process to the next is
// only what lies in the data folder, so each harness must be gone before the next one starts.
const std::string kHarness = HARNESS_PATH;

// One harness process; answers are matched by id, events kept apart.
class Harness : public fennelstow_test::HarnessClient {
 public:
  using HarnessClient::HarnessClient;

  std::string request(int id, const std::string& body) { return HarnessClient::request(id, body).text; }
  // The events seen so far; the same list until a wait sees more.
  const std::vector<std::string>& events() {
    // The cache is replaced only when the count has changed. Two calls with no new event between
    // them therefore give iterators into the same vector, which the search for
    // database-initialized needs when it compares its result with end().
    if (auto seen = event_lines(); seen.size() != events_.size()) events_ = std::move(seen);
    return events_;
  }
  std::optional<std::string> answer_seen(int id) const {
    auto seen = answered(id);
    if (!seen) return std::nullopt;
    return seen->text;
  }
  void close_input() { close_stdin(); }
  int wait() { return finish(); }

 private:
  std::vector<std::string> events_;
};

using app_test::answers::ok;
using app_test::answers::error;std::string status(bool exists, bool unlocked, bool restarted) {
  // Answers are compared as text, so the key order and the lack of spaces matter. status(true,
  // false, true) is an existing, locked notebook in a process started by a lock.
  return std::string(R"({"exists":)") + (exists ? "true" : "false") + R"(,"unlocked":)" + (unlocked ? "true" : "false") +
         R"(,"legacy_plaintext_exists":false,"supported":true,"restarted_by_lock":)" + (restarted ? "true" : "false") +
         "}";
}

TEST(VaultHarnessTest, UnlockLockRestartAndStartOver) {
  app_test::TempDir dir;
  const fs::path data = dir / "data";
  {
    Harness h(kHarness, data, dir / "first.log");
    EXPECT_EQ(h.request(1, R"("cmd":"confidential_vault_status")"), ok(1, status(false, false, false)));
    // There is no notebook yet, so this unlock creates one with the given passphrase; the status
    // after it turns to existing and unlocked.
    EXPECT_EQ(h.request(2, R"("cmd":"confidential_unlock_vault","args":{"passphrase":"correct horse"})"), ok(2, "null"));
    EXPECT_EQ(h.request(3, R"("cmd":"confidential_vault_status")"), ok(3, status(true, true, false)));
    // The path goes through the JSON writer so that characters needing an escape match the answer.
    EXPECT_EQ(h.request(4, R"("cmd":"get_database_directory")"),
              ok(4, common::dump_compact(ordered_json(data.string()))));
    EXPECT_EQ(h.request(5, R"("cmd":"initialize_fresh_database")"), ok(5, "null"));
    EXPECT_NE(std::ranges::find(h.events(), R"({"event":"database-initialized","payload":null})"), h.events().end());
    EXPECT_EQ(h.request(6, R"("cmd":"confidential_start_new_vault")"),
              error(6, "Lock your notebook before starting a new one."));
    EXPECT_EQ(h.request(7, R"("cmd":"confidential_window_painted")"), ok(7, "null"));
    auto policy = common::parse_strict(h.request(8, R"("cmd":"confidential_get_policy")"));
    ASSERT_TRUE(policy);
    EXPECT_EQ((*policy)["result"]["transcript_written_to_disk"], false);

    // The lock restarts the application; it never answers success.
    h.send(9, R"("cmd":"confidential_lock_vault")");
    // The exit line is awaited instead of an answer, since the command may end the process without
    // giving one.
    EXPECT_EQ(h.exit_line(), R"({"exit":2147483647})");
    auto lock_answer = h.answer_seen(9);
    // The message dereferences lock_answer only when the check fails, and it can fail only when an
    // answer is there.
    EXPECT_TRUE(!lock_answer || lock_answer->find(R"("ok":true)") == std::string::npos) << *lock_answer;
    h.close_input();
    const int rc = h.wait();
    ASSERT_TRUE(WIFEXITED(rc));
  }
  // The lock leaves this file for the next start, which reads it and has removed it by its first
  // status answer.
  EXPECT_TRUE(fs::exists(data / "lock-restart-window.json"));

  {
    // The next start: locked, and it knows it followed a lock.
    Harness h(kHarness, data, dir / "second.log");
    EXPECT_EQ(h.request(1, R"("cmd":"confidential_vault_status")"), ok(1, status(true, false, true)));
    EXPECT_FALSE(fs::exists(data / "lock-restart-window.json"));
    EXPECT_EQ(h.request(2, R"("cmd":"confidential_window_painted")"), ok(2, "null"));
    auto window = common::parse_strict(h.request(3, R"("shell":"window")"));
    ASSERT_TRUE(window);
    EXPECT_EQ((*window)["result"]["visible"], true);

    EXPECT_EQ(h.request(4, R"("cmd":"confidential_unlock_vault","args":{"passphrase":"wrong horse"})"),
              error(4, "wrong-passphrase"));
    // Accepted here, though refused in the first process: the wrong passphrase left the notebook
    // locked.
    EXPECT_EQ(h.request(5, R"("cmd":"confidential_start_new_vault")"), ok(5, "null"));
    // The old notebook no longer counts as existing, while restarted_by_lock keeps its value for
    // the whole life of the process.
    EXPECT_EQ(h.request(6, R"("cmd":"confidential_vault_status")"), ok(6, status(false, false, true)));
    EXPECT_EQ(h.request(7, R"("cmd":"confidential_unlock_vault","args":{"passphrase":"new horse"})"), ok(7, "null"));
    EXPECT_EQ(h.request(8, R"("cmd":"confidential_vault_status")"), ok(8, status(true, true, true)));
    h.close_input();
    EXPECT_EQ(h.exit_line(), R"({"exit":0})");
    h.wait();
  }

  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename().string().starts_with("vault-set-aside-")) aside.push_back(entry.path());
  }
  // Exactly one folder was set aside, and it must be there before front() is used. The old
  // notebook keeps its file name inside it, and the one made with the new passphrase has taken its
  // place.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::exists(aside.front() / "confidential-vault.sqlite"));
  EXPECT_TRUE(fs::exists(data / "confidential-vault.sqlite"));
}

TEST(VaultHarnessTest, AStaleFrameIsIgnored) {
  app_test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  // Written before the harness starts, because the file is dealt with during the start.
  app_test::write_file(data / "lock-restart-window.json",
                       R"({"saved_at":1000,"bounds":null,"maximized":false,"minimized":false,"visible":true})");
  Harness h(kHarness, data, dir / "harness.log");
  EXPECT_EQ(h.request(1, R"("cmd":"confidential_vault_status")"), ok(1, status(false, false, false)));
  // An ignored file is removed all the same, so it cannot be taken up by a later start.
  EXPECT_FALSE(fs::exists(data / "lock-restart-window.json"));
  auto window = common::parse_strict(h.request(2, R"("shell":"window")"));
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)["result"]["visible"], true);
  h.close_input();
  EXPECT_EQ(h.exit_line(), R"({"exit":0})");
  h.wait();
}

}  // namespace
}  // namespace app_lib::confidential::vault
