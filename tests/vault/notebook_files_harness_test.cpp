// What lies at and beside the notebook's path, through the harness
// executable as the front end reaches it: another notebook's write-ahead log
// beside it never reaches it; whatever is at its path instead of a regular
// file shows as a notebook that exists and does not open, and is left alone.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <format>
#include <functional>
#include <string>
#include <vector>

#include "app/support.h"

namespace app_lib::confidential::vault {
namespace {

namespace fs = std::filesystem;
using app_test::answers::error;
using app_test::answers::ok;

// Puts awkward things at or beside the notebook's path and checks, through the harness, both the
// answers and what is left on disk. The first test makes two notebooks, kills a writer on one so
// that its log stays behind, and copies that log beside the other. The second keeps one process
// running while it places one kind of non-file after another at the path, asks for the status,
// tries to unlock, and clears the path again. Files are compared byte for byte, since an answer
// alone would not show a silent change.
const std::string kHarness = HARNESS_PATH;
const std::string kNotebook = "confidential-vault.sqlite";

std::string status(bool exists, bool unlocked) {
  // Doubled braces print as single ones, and format writes a bool as true or false, which is also
  // its JSON form.
  return std::format(R"({{"exists":{},"unlocked":{},"legacy_plaintext_exists":false,"supported":true,)"
                     R"("restarted_by_lock":false}})",
                     exists, unlocked);
}

// One harness start on `data`: unlocks with `passphrase`, then exits as the
// application does when its window closes.
std::string unlock_once(const fs::path& data, const fs::path& log, const std::string& passphrase) {
  fennelstow_test::HarnessClient h(kHarness, data, log);
  // The passphrase goes into the JSON unescaped, so it must hold no quote or backslash. The
  // request has id 1, which callers use in the answer they expect.
  std::string answer =
      h.request(1, std::format(R"("cmd":"confidential_unlock_vault","args":{{"passphrase":"{}"}})", passphrase)).text;
  h.close_stdin();
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(h.exit_line(), R"({"exit":0})");
  h.finish();
  return answer;
}

std::vector<fs::path> named(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> out;
  // The order of a directory listing is unspecified, so callers check the count before they take
  // the first entry.
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  }
  return out;
}

TEST(NotebookFilesHarnessTest, AnotherNotebooksLogBesideItIsKeptAsideAndTheNotebookOpensAsItWas) {
  app_test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path other = dir / "other";
  // Both notebooks share a passphrase, so a differing passphrase cannot be what keeps the other
  // log out.
  ASSERT_EQ(unlock_once(data, dir / "b.log", "correct horse"), ok(1, "null"));
  ASSERT_EQ(unlock_once(other, dir / "c.log", "correct horse"), ok(1, "null"));

  // An outside client writes into the other notebook and is killed while its
  // log is unmerged; that log and its index are copied beside this notebook.
  {
    const std::string_view key = "correct horse";
    // The key is the 13 bytes of the text, without a terminating null. This connection closes at
    // the end of the block, before the writer starts.
    auto db = database::Connection::open_keyed(other / kNotebook, std::as_bytes(std::span(key.data(), key.size())));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute("CREATE TABLE probe(x TEXT)"));
  }
  {
    fennelstow_test::ChildProcess writer(
        {OUTSIDE_WRITER_PATH, (other / kNotebook).string(), "correct horse", "INSERT INTO probe VALUES ('c')"});
    // Waiting for this line makes sure the insert is done before the kill. SIGKILL leaves no
    // chance for a clean close, in which SQLite would merge the log into the database and delete
    // it.
    ASSERT_EQ(writer.read_line(), "written");
    ASSERT_EQ(::kill(writer.pid(), SIGKILL), 0);
    ASSERT_EQ(writer.exit_code(), -SIGKILL);
  }
  const std::string wal = app_test::read_file(other / (kNotebook + "-wal"));
  // With an empty log the rest of the test would prove nothing.
  ASSERT_FALSE(wal.empty());
  app_test::write_file(data / (kNotebook + "-wal"), wal);
  app_test::write_file(data / (kNotebook + "-shm"), app_test::read_file(other / (kNotebook + "-shm")));
  // Taken once the foreign files are in place but before the harness starts, so any page merged
  // from the log would show as a difference.
  const std::string before = app_test::read_file(data / kNotebook);

  {
    fennelstow_test::HarnessClient h(kHarness, data, dir / "harness.log");
    EXPECT_EQ(h.request(1, R"("cmd":"confidential_vault_status")").text, ok(1, status(true, false)));
    EXPECT_EQ(h.request(2, R"("cmd":"confidential_unlock_vault","args":{"passphrase":"correct horse"})").text,
              ok(2, "null"));
    EXPECT_EQ(h.request(3, R"("cmd":"api_get_meetings")").text, ok(3, "[]"));
    h.close_stdin();
    EXPECT_EQ(h.exit_line(), R"({"exit":0})");
    h.finish();
  }
  // Compared inside EXPECT_TRUE so that a failure does not print the whole binary file.
  EXPECT_TRUE(app_test::read_file(data / kNotebook) == before);
  EXPECT_FALSE(fs::exists(data / (kNotebook + "-wal")));
  const auto kept = named(data, kNotebook + "-wal.corrupt-");
  ASSERT_EQ(kept.size(), 1u);
  // The foreign log is renamed, not emptied or rewritten: the kept copy has the same bytes.
  EXPECT_TRUE(app_test::read_file(kept.front()) == wal);
  EXPECT_EQ(named(data, kNotebook + "-shm.corrupt-").size(), 1u);
  EXPECT_NE(app_test::read_file(dir / "harness.log").find("is not this notebook's journal; kept it as"),
            std::string::npos);

  // And it keeps opening, with nothing left to judge.
  EXPECT_EQ(unlock_once(data, dir / "again.log", "correct horse"), ok(1, "null"));
  EXPECT_TRUE(app_test::read_file(data / kNotebook) == before);
}

TEST(NotebookFilesHarnessTest, WhatIsNotAFileAtTheNotebooksPathExistsAndDoesNotOpen) {
  app_test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path path = data / kNotebook;
  fs::create_directories(data);
  // Known contents for the link rows: a write that followed the link would change these 8192
  // bytes. The empty file beside it covers a target that SQLite would accept as a new database.
  app_test::write_file(dir / "target.sqlite", std::string(8192, 'x'));
  app_test::write_file(dir / "empty.sqlite", "");

  struct Kind {
    std::string name;
    std::string says;  // what the unlock names it
    // Creates the thing at the notebook's path; on false, errno is used for the failure message.
    std::function<bool()> make;
    std::function<bool()> still_there;
  };
  const auto mode_is = [&path](mode_t type) {
    return [&path, type] {
      // lstat looks at the link itself; stat would follow it and report the target's type, or fail
      // on the dangling one.
      struct stat info{};
      return ::lstat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == type;
    };
  };
  const std::vector<Kind> kinds = {
      {"named pipe", "a named pipe", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }, mode_is(S_IFIFO)},
      {"socket", "a socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string name = path.string();
         // The name must leave room for a terminating null: on Linux sun_path has 108 bytes, so
         // 107 is the longest that fits. The null itself comes from the zeroed address.
         if (fd < 0 || name.size() >= sizeof address.sun_path) return false;
         name.copy(address.sun_path, name.size());
         // bind creates the entry in the file system, and it stays there after the descriptor is
         // closed.
         const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return bound;
       },
       mode_is(S_IFSOCK)},
      {"device", "a device", [&] { return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; },
       mode_is(S_IFCHR)},
      {"link to a file", "a symbolic link",
       [&] { return ::symlink((dir / "target.sqlite").c_str(), path.c_str()) == 0; }, mode_is(S_IFLNK)},
      {"link to an empty file", "a symbolic link",
       [&] { return ::symlink((dir / "empty.sqlite").c_str(), path.c_str()) == 0; }, mode_is(S_IFLNK)},
      {"dangling link", "a symbolic link",
       [&] { return ::symlink((dir / "nowhere.sqlite").c_str(), path.c_str()) == 0; }, mode_is(S_IFLNK)},
      {"folder", "a folder", [&] { return ::mkdir(path.c_str(), 0700) == 0; }, mode_is(S_IFDIR)},
  };

  fennelstow_test::HarnessClient h(kHarness, data, dir / "harness.log");
  int id = 0;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // A device needs the right to make one: without it that row cannot be set up.
    if (!kind.make()) {
      // Any other row that cannot be made fails the test. The skip comes before id is raised, so
      // request ids stay consecutive.
      ASSERT_EQ(kind.name, "device") << std::strerror(errno);
      continue;
    }
    ++id;
    // Even the dangling link counts as existing, though a check that follows links would find
    // nothing.
    EXPECT_EQ(h.request(id, R"("cmd":"confidential_vault_status")").text, ok(id, status(true, false)));
    ++id;
    // For the folder row the message ends in "is a folder, not a regular file; it is left alone".
    EXPECT_EQ(h.request(id, R"("cmd":"confidential_unlock_vault","args":{"passphrase":"correct horse"})").text,
              error(id, std::format("Could not open your notebook: {} is {}, not a regular file; it is left alone",
                                    path.string(), kind.says)));
    EXPECT_TRUE(kind.still_there());
    // Opening through the dangling link with leave to create would have made this file.
    EXPECT_FALSE(fs::exists(dir / "nowhere.sqlite"));
    EXPECT_TRUE(app_test::read_file(dir / "target.sqlite") == std::string(8192, 'x'));
    std::error_code ec;
    // Removes the link and not its target. The path must be free again, or the next row could not
    // be made.
    fs::remove(path, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // With nothing there any more, the same process creates the notebook.
  ++id;
  // Seven rows use ids 1 to 14, so this is 15; with the device row skipped it is 13.
  EXPECT_EQ(h.request(id, R"("cmd":"confidential_vault_status")").text, ok(id, status(false, false)));
  ++id;
  EXPECT_EQ(h.request(id, R"("cmd":"confidential_unlock_vault","args":{"passphrase":"correct horse"})").text,
            ok(id, "null"));
  h.close_stdin();
  EXPECT_EQ(h.exit_line(), R"({"exit":0})");
  h.finish();
}

}  // namespace
}  // namespace app_lib::confidential::vault
