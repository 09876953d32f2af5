// The real harness on a real notebook, killed with SIGKILL at random points
// (fixed seeds) while it answers writes of four kinds, and while it locks the
// notebook. After each kill the notebook opens with its passphrase, passes
// SQLite's integrity check and holds every write whose answer had been
// written, and the store and restart-window files are whole.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "confidential/lock_restart_window.h"
#include "database/manager.h"
#include "database/sqlite.h"
#include "shell/operations.h"
#include "shell/store.h"
#include "support/harness_client.h"
#include "support/temp_dir.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kHarness = HARNESS_PATH;
constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr char kTitleMeeting[] = "m-title";
constexpr char kNotesMeeting[] = "m-notes";

std::span<const std::byte> passphrase_bytes() { return std::as_bytes(std::span(kPassphrase.data(), kPassphrase.size())); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The kinds of acknowledged write, each kept on one value that changes.
enum Kind : std::size_t { kTitle, kSettings, kNotes, kStore, kKinds };
constexpr std::array<std::string_view, kKinds> kKindNames = {"meeting title", "settings", "notes", "store file"};

std::string notes_markdown(const std::string& value) { return "# Notes\n\n" + value; }

std::string request_body(Kind kind, const std::string& value) {
  ordered_json args = ordered_json::object();
  std::string cmd;
  switch (kind) {
    case kTitle:
      cmd = "api_save_meeting_title";
      args["meetingId"] = kTitleMeeting;
      args["title"] = value;
      break;
    case kSettings:
      cmd = "api_save_model_config";
      args["provider"] = "builtin-ai";
      args["model"] = value;
      args["whisperModel"] = "large-v3";
      break;
    case kNotes:
      cmd = "api_save_meeting_summary";
      args["meetingId"] = kNotesMeeting;
      args["summary"] = ordered_json{{"markdown", notes_markdown(value)}};
      break;
    case kStore:
      cmd = "plugin:store|set";
      args["path"] = shell::kPageStoreFile;
      args["key"] = shell::kPageStoreKey;
      args["value"] = value;
      break;
    case kKinds: break;
  }
  ordered_json line = ordered_json::object();
  line["cmd"] = cmd;
  line["args"] = std::move(args);
  return common::dump_compact(line);
}

// What a restart finds: each kind's value ("" where there is none yet).
struct Found {
  std::array<std::string, kKinds> values;
  std::string problem;  // empty when the notebook and the files are sound
};

std::optional<std::string> single_text(database::Connection& db, std::string_view sql, const std::string& param,
                                       std::string& problem) {
  auto statement = db.prepare(sql);
  if (!statement) {
    problem = std::format("{}: {}", sql, statement.error());
    return std::nullopt;
  }
  if (!param.empty()) statement->bind(1, param);
  auto row = statement->step();
  if (!row) {
    problem = std::format("{}: {}", sql, row.error());
    return std::nullopt;
  }
  if (!*row) return std::string();
  return statement->column_text(0).value_or("");
}

// Opens the notebook as the next start would and reads every value.
Found inspect(const fs::path& data) {
  Found found;
  auto db = database::Connection::open_keyed(data / database::kNotebookFileName, passphrase_bytes());
  if (!db) {
    found.problem = "the notebook does not open: " + db.error().text();
    return found;
  }
  std::string& problem = found.problem;
  auto integrity = single_text(**db, "PRAGMA integrity_check", "", problem);
  if (!integrity) return found;
  if (*integrity != "ok") {
    problem = "integrity check: " + *integrity;
    return found;
  }
  auto title = single_text(**db, "SELECT title FROM meetings WHERE id = ?", kTitleMeeting, problem);
  auto model = single_text(**db, "SELECT model FROM settings WHERE id = '1'", "", problem);
  auto notes = single_text(**db, "SELECT result FROM summary_processes WHERE meeting_id = ?", kNotesMeeting, problem);
  if (!title || !model || !notes) return found;
  found.values[kTitle] = *title;
  found.values[kSettings] = *model;
  if (!notes->empty()) {
    auto parsed = common::parse_strict(*notes);
    if (!parsed || !parsed->is_object() || !parsed->contains("markdown") || !(*parsed)["markdown"].is_string()) {
      problem = "stored notes are not the saved document";
      return found;
    }
    const std::string markdown = (*parsed)["markdown"].get<std::string>();
    found.values[kNotes] = markdown.starts_with("# Notes\n\n") ? markdown.substr(9) : "?" + markdown;
  }

  const fs::path store = data / shell::kPageStoreFile;
  if (fs::exists(store)) {
    if (fs::file_size(store) == 0) {
      problem = "the store file is empty";
      return found;
    }
    auto content = shell::read_store_file(store);
    if (!content) {
      problem = "the store file is torn: " + content.error();
      return found;
    }
    auto value = content->find(shell::kPageStoreKey);
    if (value == content->end() || !value->is_string()) {
      problem = "the store file lost its key: " + read_file(store);
      return found;
    }
    found.values[kStore] = value->get<std::string>();
  }
  return found;
}

// One run of the harness, fed and read by the test.
class Harness : public fennelstow_test::HarnessClient {
 public:
  explicit Harness(const fs::path& dir) : HarnessClient(kHarness, dir / "data", dir / "stderr.log") {}

  // `body` is a request object without its id; the id it went with, or -1.
  int send(const std::string& body) { return HarnessClient::send(std::string_view(body).substr(1, body.size() - 2)); }

  // The next answer or exit line before `deadline`; nothing at the deadline
  // or the end of output.
  std::optional<ordered_json> next(Clock::time_point deadline) {
    while (auto line = HarnessClient::next(deadline)) {
      if (auto parsed = parsed_line(*line)) return parsed;
    }
    return std::nullopt;
  }

  // SIGKILL, then every line the harness had written before it died (a line
  // cut off by the kill is not read).
  std::vector<ordered_json> kill() {
    HarnessClient::kill();
    std::vector<ordered_json> rest;
    for (const auto& line : rest_lines()) {
      if (auto parsed = parsed_line(line)) rest.push_back(std::move(*parsed));
    }
    return rest;
  }

 private:
  static std::optional<ordered_json> parsed_line(const fennelstow_test::HarnessLine& line) {
    if (!line.json.is_object()) return std::nullopt;
    if (line.json.contains("id") || line.json.contains("exit")) return std::make_optional<ordered_json>(line.json);
    return std::nullopt;  // events
  }
};

std::string unlock_body() {
  return common::dump_compact(
      ordered_json{{"cmd", "confidential_unlock_vault"}, {"args", ordered_json{{"passphrase", kPassphrase}}}});
}

// A data folder with a notebook the harness made, two meetings and a notes
// run in it, and the values last acknowledged there.
class Notebook {
 public:
  void seed() {
    fs::create_directories(dir_.path() / "data");
    {
      Harness harness(dir_.path());
      const int id = harness.send(unlock_body());
      auto answer = harness.next(Clock::now() + std::chrono::minutes(2));
      ASSERT_TRUE(answer) << log();
      ASSERT_EQ((*answer)["id"], id);
      ASSERT_EQ((*answer)["ok"], true) << *answer;
      (void)harness.kill();
    }
    auto db = database::Connection::open_keyed(data() / database::kNotebookFileName, passphrase_bytes());
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->execute(
        "INSERT INTO meetings (id, title, created_at, updated_at) VALUES "
        "('m-title', 'seed title', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
        "('m-notes', 'notes', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');"
        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES "
        "('m-notes', 'completed', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');"));
    db->reset();
    Found seeded = inspect(data());
    ASSERT_EQ(seeded.problem, "");
    known = seeded.values;
    ASSERT_EQ(known[kTitle], "seed title");
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path data() const { return dir_.path() / "data"; }
  std::string log() const { return read_file(dir_.path() / "stderr.log"); }

  // Checks what a kill left against what was acknowledged and in flight,
  // then takes it as the known state.
  void check_after_kill(const std::array<std::optional<std::string>, kKinds>& in_flight) {
    Found found = inspect(data());
    ASSERT_EQ(found.problem, "") << log();
    for (std::size_t k = 0; k < kKinds; ++k) {
      std::set<std::string> allowed = {known[k]};
      if (in_flight[k]) allowed.insert(*in_flight[k]);
      EXPECT_TRUE(allowed.contains(found.values[k]))
          << "the " << kKindNames[k] << " holds \"" << found.values[k] << "\", expected the acknowledged \""
          << known[k] << "\"" << (in_flight[k] ? " or the unanswered \"" + *in_flight[k] + "\"" : "");
      known[k] = found.values[k];
    }
  }

  // A kill may leave the temporary file of a write it cut off; the next
  // process that opens the same file removes it. `opened_store`: this
  // process answered a store write; `started`: it answered the unlock.
  void check_temporaries(pid_t pid, bool opened_store, bool started) {
    store_pids_ = opened_store ? std::set<pid_t>{pid} : (store_pids_.insert(pid), store_pids_);
    window_pids_ = started ? std::set<pid_t>{pid} : (window_pids_.insert(pid), window_pids_);
    for (const auto& entry : fs::directory_iterator(data())) {
      const std::string name = entry.path().filename().string();
      const std::set<pid_t>* allowed = nullptr;
      std::string_view rest;
      for (const auto& [prefix, pids] : {std::pair{std::format(".{}.tmp-", shell::kPageStoreFile), &store_pids_},
                                         std::pair{std::format(".{}.tmp-", confidential::vault::kWindowFrameFile),
                                                   &window_pids_}}) {
        if (name.starts_with(prefix)) {
          allowed = pids;
          rest = std::string_view(name).substr(prefix.size());
        }
      }
      if (allowed == nullptr) continue;
      ++temporaries_seen;
      const pid_t writer = std::stoi(std::string(rest.substr(0, rest.find('-'))));
      EXPECT_TRUE(allowed->contains(writer)) << name << " outlived the start after the kill of its writer";
    }
  }

  std::array<std::string, kKinds> known;
  int temporaries_seen = 0;  // left by kills, over all rounds

 private:
  std::set<pid_t> store_pids_;
  std::set<pid_t> window_pids_;
  fennelstow_test::TempDir dir_;
};

// Streams writes, one in flight per kind; answers that arrive (also those
// read back after a kill) advance the known values.
struct Stream {
  std::array<std::optional<std::string>, kKinds> in_flight;
  std::map<int, Kind> ids;
  int sequence = 0;
  int acknowledged = 0;
  bool store_answered = false;
  std::string failure;

  void start(Harness& harness, int round, Kind kind) {
    const std::string value = std::format("r{}-w{}", round, ++sequence);
    const int id = harness.send(request_body(kind, value));
    if (id < 0) return;
    in_flight[kind] = value;
    ids[id] = kind;
  }

  // True when the line answered one of our writes.
  bool take(const ordered_json& line, std::array<std::string, kKinds>& known, bool must_succeed) {
    if (!line.contains("id") || !line["id"].is_number_integer()) return false;
    auto it = ids.find(line["id"].get<int>());
    if (it == ids.end()) return false;
    const Kind kind = it->second;
    ids.erase(it);
    if (kind == kStore) store_answered = true;
    if (line["ok"] == true) {
      known[kind] = *in_flight[kind];
      ++acknowledged;
    } else if (must_succeed && failure.empty()) {
      failure = std::format("the {} write failed: {}", kKindNames[kind], common::dump_compact(line));
    }
    in_flight[kind].reset();
    return true;
  }
};

// Kills run in a few lanes at once, each on a notebook of its own with a
// fixed seed, so the key derivation of each start does not add up.
constexpr int kLanes = 5;

struct Totals {
  std::atomic<int> acknowledged{0};
  std::atomic<int> unanswered{0};
  std::atomic<long> lock_ms{0};
  std::atomic<int> temporaries{0};
};

void run_lanes(int rounds_per_lane, const std::function<void(int lane, int rounds)>& lane) {
  std::vector<std::thread> threads;
  for (int i = 0; i < kLanes; ++i) threads.emplace_back([&lane, i, rounds_per_lane] { lane(i, rounds_per_lane); });
  for (auto& thread : threads) thread.join();
}

void writes_lane(int lane, int rounds, Totals& totals) {
  Notebook notebook;
  notebook.seed();
  if (::testing::Test::HasFatalFailure()) return;
  std::mt19937 random(20261217 + lane);
  milliseconds unlock_time{300};
  milliseconds write_latency{0};  // the first answer to a round's writes
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(std::format("lane {} round {}", lane, round));
    Harness harness(notebook.dir());
    Stream stream;
    Clock::time_point writes_began;
    const auto started = Clock::now();
    const int unlock_id = harness.send(unlock_body());
    Clock::time_point kill_at;
    bool started_up = false;
    // One kill in five lands during the start and unlock.
    if (std::uniform_int_distribution<int>(0, 4)(random) == 0) {
      kill_at = started + milliseconds(std::uniform_int_distribution<long>(0, unlock_time.count())(random));
    } else {
      auto answer = harness.next(started + std::chrono::minutes(2));
      ASSERT_TRUE(answer) << notebook.log();
      ASSERT_EQ((*answer)["id"], unlock_id);
      ASSERT_EQ((*answer)["ok"], true) << *answer;
      unlock_time = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
      started_up = true;
      for (std::size_t k = 0; k < kKinds; ++k) stream.start(harness, round, static_cast<Kind>(k));
      // Long enough for several writes of each kind, in a slower build too.
      const long window = std::max<long>(150, 10 * write_latency.count());
      writes_began = Clock::now();
      kill_at = writes_began + milliseconds(std::uniform_int_distribution<long>(0, window)(random));
    }
    while (auto line = harness.next(kill_at)) {
      if (stream.acknowledged == 0 && stream.ids.size() == kKinds) {
        write_latency = std::chrono::duration_cast<milliseconds>(Clock::now() - writes_began);
      }
      if (stream.take(*line, notebook.known, true)) {
        for (std::size_t k = 0; k < kKinds; ++k) {
          if (!stream.in_flight[k]) stream.start(harness, round, static_cast<Kind>(k));
        }
      }
    }
    for (const auto& line : harness.kill()) (void)stream.take(line, notebook.known, true);
    EXPECT_EQ(harness.exit_code(), -SIGKILL) << notebook.log();
    ASSERT_EQ(stream.failure, "");
    for (const auto& value : stream.in_flight) totals.unanswered += value.has_value();
    totals.acknowledged += stream.acknowledged;
    notebook.check_after_kill(stream.in_flight);
    notebook.check_temporaries(harness.pid(), stream.store_answered, started_up);
    if (::testing::Test::HasFatalFailure()) return;
  }
  totals.temporaries += notebook.temporaries_seen;
}

void lock_lane(int lane, int rounds, Totals& totals) {
  Notebook notebook;
  notebook.seed();
  if (::testing::Test::HasFatalFailure()) return;
  std::mt19937 random(1217 + lane);
  milliseconds lock_time{0};
  const fs::path window_file = notebook.data() / confidential::vault::kWindowFrameFile;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(std::format("lane {} round {}", lane, round));
    Harness harness(notebook.dir());
    Stream stream;
    const int unlock_id = harness.send(unlock_body());
    auto answer = harness.next(Clock::now() + std::chrono::minutes(2));
    ASSERT_TRUE(answer) << notebook.log();
    ASSERT_EQ((*answer)["id"], unlock_id);
    ASSERT_EQ((*answer)["ok"], true) << *answer;

    // A write of each kind, answered, then the lock while more are in flight.
    for (std::size_t k = 0; k < kKinds; ++k) stream.start(harness, round, static_cast<Kind>(k));
    while (!stream.ids.empty()) {
      auto line = harness.next(Clock::now() + std::chrono::minutes(1));
      ASSERT_TRUE(line);
      (void)stream.take(*line, notebook.known, true);
    }
    ASSERT_EQ(stream.failure, "");
    for (std::size_t k = 0; k < kKinds; ++k) stream.start(harness, round, static_cast<Kind>(k));
    const auto lock_sent = Clock::now();
    const int lock_id = harness.send(R"({"cmd":"confidential_lock_vault","args":{}})");

    // The first round runs the lock to its end: it ends the process with a
    // restart and leaves the window's frame.
    const bool calibrate = round == 0;
    const auto kill_at =
        calibrate ? lock_sent + std::chrono::minutes(2)
                  : lock_sent + milliseconds(std::uniform_int_distribution<long>(0, lock_time.count() + 20)(random));
    bool exited = false;
    while (auto line = harness.next(kill_at)) {
      // Writes racing the lock may be refused once the notebook is closed.
      if (stream.take(*line, notebook.known, false)) continue;
      if (line->contains("exit")) {
        exited = true;
        break;
      }
      // The lock never answers; its wait is cancelled on the way out.
      if ((*line)["id"] == lock_id && !line->value("error", "").contains("Operation canceled")) {
        ADD_FAILURE() << "the lock answered " << *line;
      }
    }
    if (calibrate) {
      ASSERT_TRUE(exited) << notebook.log();
      lock_time = std::chrono::duration_cast<milliseconds>(Clock::now() - lock_sent);
      totals.lock_ms = lock_time.count();
    }
    for (const auto& line : harness.kill()) (void)stream.take(line, notebook.known, false);
    (void)harness.exit_code();
    if (calibrate) {
      ASSERT_TRUE(fs::exists(window_file));
    }
    if (fs::exists(window_file)) {
      const std::string frame = read_file(window_file);
      EXPECT_TRUE(confidential::vault::parse_window_frame(frame).has_value()) << "torn window frame: " << frame;
    }
    notebook.check_after_kill(stream.in_flight);
    notebook.check_temporaries(harness.pid(), stream.store_answered, true);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The first unlock makes the notebook: its key, its schema and its default
// settings. A kill anywhere in it must leave a folder the next unlock opens.
void first_unlock_lane(int lane, int rounds) {
  std::mt19937 random(3117 + lane);
  milliseconds first_unlock{0};
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(std::format("lane {} round {}", lane, round));
    fennelstow_test::TempDir dir;
    fs::create_directories(dir.path() / "data");
    const std::string log_file = (dir.path() / "stderr.log").string();
    {
      Harness harness(dir.path());
      const auto started = Clock::now();
      (void)harness.send(unlock_body());
      // The first round unlocks to the end and measures how long it takes.
      const auto kill_at =
          round == 0 ? started + std::chrono::minutes(2)
                     : started + milliseconds(std::uniform_int_distribution<long>(0, first_unlock.count())(random));
      auto answer = harness.next(kill_at);
      if (round == 0) {
        ASSERT_TRUE(answer) << read_file(log_file);
        ASSERT_EQ((*answer)["ok"], true) << *answer;
        first_unlock = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
      }
      (void)harness.kill();
      (void)harness.exit_code();
    }
    Harness again(dir.path());
    (void)again.send(unlock_body());
    auto answer = again.next(Clock::now() + std::chrono::minutes(2));
    ASSERT_TRUE(answer) << read_file(log_file);
    EXPECT_EQ((*answer)["ok"], true) << *answer << "\n" << read_file(log_file);
    (void)again.kill();
    (void)again.exit_code();
    EXPECT_EQ(inspect(dir.path() / "data").problem, "");
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(NotebookKill, AFirstUnlockKilledAtAnyPointLeavesANotebookThatOpens) {
  run_lanes(4, [](int lane, int rounds) { first_unlock_lane(lane, rounds); });
}

TEST(NotebookKill, AcknowledgedWritesSurviveAKillAtAnyPoint) {
  Totals totals;
  const auto began = Clock::now();
  run_lanes(10, [&totals](int lane, int rounds) { writes_lane(lane, rounds, totals); });
  // The kills did land among writes.
  EXPECT_GT(totals.acknowledged, 50);
  EXPECT_GT(totals.unanswered, 20);
  std::cout << std::format("{} kills: {} writes acknowledged, {} unanswered at a kill, {} temporary files left, {} ms\n",
                           kLanes * 10, totals.acknowledged.load(), totals.unanswered.load(), totals.temporaries.load(),
                           std::chrono::duration_cast<milliseconds>(Clock::now() - began).count());
}

TEST(NotebookKill, ALockKilledAtAnyPointLeavesTheNotebookWhole) {
  Totals totals;
  run_lanes(4, [&totals](int lane, int rounds) { lock_lane(lane, rounds, totals); });
  std::cout << std::format("a whole lock took {} ms\n", totals.lock_ms.load());
}

}  // namespace
}  // namespace app_lib
