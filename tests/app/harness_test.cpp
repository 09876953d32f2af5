// The application as integration tests see it: the harness executable,
// JSON lines in and out, its log on standard error.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "commands/table.h"
#include "common/json.h"
#include "shell/commands.h"
#include "summary/summary_engine/recommendation.h"
#include "support.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace errors = shell::errors;

// The path reaches the test as a macro from the build, so the test and the executable it drives
// have to be built together.
const std::string kHarness = HARNESS_PATH;

// One run of the harness executable in a directory of the test's choosing. Requests go through the
// inherited request() and raw(), and finish() ends the run and hands back what was still to be
// read.
class Session : public app_test::HarnessLines {
 public:
  explicit Session(const fs::path& dir) : HarnessLines(kHarness, dir) {}

  // This overload of file_size throws when the file does not exist, so an absent log fails the
  // test instead of passing for a small one.
  std::uintmax_t log_size() const { return fs::file_size(log_file()); }

  std::vector<std::string> events() const { return event_lines(); }

  // Waits for the start-up tasks that nothing waits for (notifications, the
  // notes model manager) to log their ends, so that the exit's lines are the
  // last the application logs.
  void await_start_up() const {
    // Reads the log anew at each attempt. Both tasks must have ended, and either ending will do:
    // the success line or the failure line of each.
    const auto ended = [&] {
      const auto logged = log("app_lib");
      const auto has = [&](auto match) { return std::ranges::any_of(logged, match); };
      return has([](const std::string& line) {
               return line == "Notification system initialized with default permissions" ||
                      line.starts_with("Failed to initialize notification manager: ");
             }) &&
             has([](const std::string& line) {
               return line == "ModelManager initialized successfully at startup" ||
                      line == "ModelManager will be lazy-initialized on first use";
             });
    };
    // A timeout is recorded and the test goes on, so the later checks still report what they find.
    EXPECT_TRUE(app_test::eventually(ended)) << "the start-up tasks did not end";
  }
};

using app_test::answers::ok;
using app_test::answers::error;
// One process answers the whole sequence, so later requests see what earlier ones did. No notebook
// is opened, which is why the state stays missing and the exit finds no database to clean up.
TEST(ApplicationHarnessTest, AnswersCommandsAsTheFrontEndSeesThem) {
  app_test::TempDir dir;
  Session s(dir.path());
  // The raw text is the remainder of the request object after its id, and the answer is compared
  // as a whole line, id included.
  EXPECT_EQ(s.request(1, R"("cmd":"get_transcription_status")"),
            ok(1, R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})"));
  EXPECT_EQ(s.request(2, R"("cmd":"api_get_meetings","args":{"authToken":"t"})"),
            error(2, errors::missing_state("state", "api_get_meetings")));
  EXPECT_EQ(s.request(3, R"("cmd":"api_get_meeting_metadata","args":{})"),
            error(3, errors::missing_argument("meetingId", "api_get_meeting_metadata")));
  EXPECT_EQ(s.request(4, R"("cmd":"stop_recording","args":{})"),
            error(4, errors::missing_argument("args", "stop_recording")));
  // The outer `args` is the request's argument object, the inner one the command's argument of
  // that name. Its key is spelled `savePath`, so the record's `save_path` is still missing.
  EXPECT_EQ(s.request(5, R"("cmd":"stop_recording","args":{"args":{"savePath":""}})"),
            error(5, errors::invalid_argument("args", "stop_recording", "missing field `save_path`")));
  EXPECT_EQ(s.request(6, R"("cmd":"Is_recording")"), error(6, errors::not_found("Is_recording")));
  EXPECT_EQ(s.request(7, R"("cmd":"is_recording ")"), error(7, errors::not_found("is_recording ")));
  // A null key and an unknown nested argument are both accepted, and the answer is still a list
  // with one model.
  EXPECT_EQ(s.request(8, R"("cmd":"get_groq_models","args":{"apiKey":null,"extra":{"x":1}})"),
            ok(8, R"([{"id":"llama-3.3-70b-versatile","owned_by":null}])"));
  EXPECT_EQ(s.request(9, R"("cmd":"open_system_settings","args":{"preferencePane":"privacy_microphone"})"),
            error(9, "Unknown settings pane: privacy_microphone"));
  // The empty text is stored as sent; the log check at the end of this test looks for its line,
  // which therefore ends in a space.
  EXPECT_EQ(s.request(10, R"("cmd":"set_language_preference","args":{"language":""})"), ok(10, "null"));
  // True while no notebook exists; the next test sees it turn false once one has been created.
  EXPECT_EQ(s.request(11, R"("cmd":"check_first_launch")"), ok(11, "true"));
  EXPECT_EQ(s.request(12, R"("cmd":"get_database_directory")"),
            ok(12, common::dump_compact(ordered_json((dir / "data").string()))));

  // The main window's close button keeps the application: with no tray icon
  // to bring a hidden window back, it is minimised.
  EXPECT_EQ(s.request(13, R"("shell":"close_window","args":{"label":"main"})"), ok(13, R"({"prevented":true})"));
  // Parsed instead of compared as text, because three fields of the window matter here and the
  // others should be free to change.
  auto window = common::parse_strict(s.request(14, R"("shell":"window")"));
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)["result"]["exists"], true);
  EXPECT_EQ((*window)["result"]["visible"], true);
  EXPECT_EQ((*window)["result"]["minimized"], true);

  // Must come before finish(). A start-up task that ends late could otherwise log between or after
  // the exit's lines and break the comparison of the log's tail below.
  s.await_start_up();
  int status = 0;
  // The exit record has to be the one line left to read, so a stray answer or event after the last
  // request fails here.
  EXPECT_EQ(s.finish(status), std::vector<std::string>{R"({"exit":0})"});
  // WEXITSTATUS has a meaning only if the process exited by itself, so that is asserted first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto log = s.log("app_lib");
  auto exiting = std::ranges::find(log, "Application exiting, cleaning up resources...");
  ASSERT_NE(exiting, log.end());
  // Compares everything from the first exit line to the end of the log, so an extra line fails as
  // surely as a missing one.
  EXPECT_EQ(std::vector<std::string>(exiting, log.end()),
            (std::vector<std::string>{"Application exiting, cleaning up resources...",
                                      "AppState not available for database cleanup (likely first launch)",
                                      "Application cleanup complete"}));
  EXPECT_NE(std::ranges::find(log, "Application setup complete"), log.end());
  EXPECT_NE(std::ranges::find(log, "Main window minimized on close request (no tray icon is shown)"), log.end());
  // The two ways of handling a close exclude each other: the minimise line above must be there and
  // this one must not.
  EXPECT_EQ(std::ranges::find(log, "Main window hidden to tray on close request"), log.end());
  EXPECT_NE(std::ranges::find(log, "Setting language preference to: "), log.end());
}

// The ids run 0, 1, 4, 2, 3, 5: they need not rise, since an answer is matched by the id it
// repeats.
TEST(ApplicationHarnessTest, TheExitClosesANotebookOpenedDuringTheSession) {
  app_test::TempDir dir;
  Session s(dir.path());
  // Creating the notebook before the vault is unlocked is refused. The same command succeeds
  // below, after the passphrase has been given.
  EXPECT_EQ(s.request(0, R"("cmd":"initialize_fresh_database")"),
            error(0, "Failed to initialize database: encountered unexpected or invalid data: Unlock your notebook first."));
  EXPECT_EQ(s.request(1, R"("cmd":"confidential_unlock_vault","args":{"passphrase":"correct horse battery staple"})"),
            ok(1, "null"));
  EXPECT_EQ(s.request(4, R"("cmd":"initialize_fresh_database")"), ok(4, "null"));
  // The list holds exactly one event, so the refused first attempt announced nothing.
  EXPECT_EQ(s.events(), std::vector<std::string>{R"({"event":"database-initialized","payload":null})"});
  // The notebook's state is there now: the command runs on the empty notebook.
  EXPECT_EQ(s.request(2, R"("cmd":"api_get_meetings","args":{})"), ok(2, "[]"));
  EXPECT_EQ(s.request(3, R"("cmd":"check_first_launch")"), ok(3, "false"));
  // The new notebook's notes model is the one this machine's memory calls for.
  auto config = common::parse_strict(s.request(5, R"("cmd":"api_get_model_config","args":{})"));
  ASSERT_TRUE(config);
  namespace models = summary::summary_engine::commands;
  // The expected model is computed from the memory of the machine running the test, as a fixed
  // name would hold on some machines and not on others.
  EXPECT_EQ((*config)["result"]["model"],
            models::recommended_summary_model_for_memory(models::total_physical_memory_bytes()));

  s.await_start_up();
  int status = 0;
  EXPECT_EQ(s.finish(status), std::vector<std::string>{R"({"exit":0})"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto log = s.log("app_lib");
  auto exiting = std::ranges::find(log, "Application exiting, cleaning up resources...");
  ASSERT_NE(exiting, log.end());
  // With a notebook open, the two database lines stand where the first test has its "not
  // available" line.
  EXPECT_EQ(std::vector<std::string>(exiting, log.end()),
            (std::vector<std::string>{"Application exiting, cleaning up resources...", "Starting database cleanup...",
                                      "Database cleanup completed successfully", "Application cleanup complete"}));
  // The pool's closing is logged under another target, so it does not show in the list compared
  // above.
  auto manager = s.log("app_lib::database::manager");
  EXPECT_NE(std::ranges::find(manager, "Database connection pool closed"), manager.end());
  const fs::path wal = dir / "data" / "confidential-vault.sqlite-wal";
  std::error_code ec;
  // An absent or empty write-ahead log means nothing is left waiting to be copied into the main
  // file. If the size cannot be read, file_size returns the largest value instead of throwing, and
  // the check fails.
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal, ec) == 0);
}

}  // namespace
}  // namespace app_lib

namespace app_lib {
namespace {

// What an outside tester tried: a NUL byte after a request, names and
// arguments of many megabytes. Each is refused or answered without losing
// the next request, and no answer or log line carries the input back whole.
TEST(ApplicationHarnessTest, BadInputIsRefusedWithoutEcho) {
  app_test::TempDir dir;
  Session s(dir.path());
  using namespace std::string_literals;
  // Asked for again after the bad input, to show that the process still reads and answers the next
  // line.
  const std::string status = R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})";

  // The whole line is read: a second request after a NUL is no request.
  EXPECT_EQ(s.raw("{\"id\":1,\"cmd\":\"get_transcription_status\"}\0{\"id\":2,\"cmd\":\"get_transcription_status\"}"s),
            app_test::answers::error_without_id("invalid request: syntax error while parsing value - unexpected NUL byte; "
                                      "expected end of input at line 1 column 42"));
  // The `s` suffix keeps the NUL in the string; a plain literal would end before it. The column
  // tells where reading stopped: 1 here, and 42 above, because the first request object takes 41
  // characters.
  EXPECT_EQ(s.raw("\0"s), app_test::answers::error_without_id("invalid request: syntax error while parsing value - unexpected "
                                                    "NUL byte; expected '[', '{', or a literal at line 1 column 1"));
  EXPECT_EQ(s.request(3, R"("cmd":"get_transcription_status")"), ok(3, status));

  // 20 << 20 is 20971520 bytes. The refusal shows the first 200 and gives the full size in their
  // place.
  const std::string name(20 << 20, 'c');
  EXPECT_EQ(s.request(4, R"("cmd":")" + name + R"(")"),
            error(4, "command `" + std::string(200, 'c') + "… (20971520 bytes)` not found"));
  const std::string mib(1 << 20, 'q');
  // The shortened form expected of a 1 MiB text, used for both the settings pane and the shell
  // request name.
  const std::string shown = std::string(200, 'q') + "… (1048576 bytes)";
  EXPECT_EQ(s.request(5, R"("cmd":"open_system_settings","args":{"preferencePane":")" + mib + R"("})"),
            error(5, "Unknown settings pane: " + shown));
  EXPECT_EQ(s.request(6, R"("shell":")" + mib + R"(")"), error(6, "unknown shell request `" + shown + "`"));
  // The question mark counts towards the 200 characters shown, leaving 199 of the letter, and
  // towards the size: 1048576 + 1 = 1048577.
  EXPECT_EQ(s.request(7, R"("shell":"emit","args":{"event":"?)" + mib + R"("})"),
            error(7, "invalid event name `?" + std::string(199, 'q') + "… (1048577 bytes)`"));
  EXPECT_EQ(s.request(8, R"("cmd":"get_transcription_status")"), ok(8, status));

  int exit_status = 0;
  // The log is measured after the run has ended, when it is complete. Its limit of 262144 bytes is
  // a quarter of the smallest big input, so even one of them written out whole would exceed it.
  EXPECT_EQ(s.finish(exit_status), std::vector<std::string>{R"({"exit":0})"});
  // Some lines name what was refused; none carries it whole.
  EXPECT_LT(s.log_size(), 256u * 1024);
}

}  // namespace
}  // namespace app_lib
