// The profile commands, connection checks and link opening through the real
// harness executable, against a stand-in profile service on a port of its
// own, named by the harness's test configuration: the service's fixed port
// would be shared by every run on the machine. (The fixed address itself is
// checked in profile_test.)
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "profile/stand_in_portal.h"
#include "profile/support.h"
#include "shell/desktop_portal.h"
#include "support/harness_client.h"
#include "support/temp_dir.h"

namespace app_lib::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using profile_testing::LoopbackServer;
using profile_testing::RefusingPort;

const std::string kHarness = HARNESS_PATH;
constexpr char kEmail[] = "grace@example.org";

using TempDir = fennelstow_test::TempDir;

struct HarnessRun {
  std::vector<ordered_json> answers;  // by request id, in id order
  std::string log;                    // everything the harness wrote on stderr
  // A raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS; -1 until the harness has
  // finished.
  int status = -1;
};

// Runs the harness over the requests (ids 1..n) with PATH starting at
// `path_prefix` when given and the profile service at `service` (an origin)
// when given, and collects its answers and log.
HarnessRun run_harness(const std::vector<std::string>& requests, const std::optional<fs::path>& path_prefix = {},
                       const std::optional<std::string>& service = {}, std::vector<std::string> env = {}) {
  // Declared before the harness client, so it is destroyed after it and the folder outlives the
  // client that uses it.
  TempDir data;
  const char* path = std::getenv("PATH");
  std::vector<std::string> args;
  if (service) {
    const fs::path config = data.path() / "test-config.json";
    // The temporary stream closes at the end of this statement, so the configuration is completely
    // written before the harness starts and reads it.
    std::ofstream(config) << ordered_json{{"profile_service", *service}}.dump();
    args = {"--test-config", config.string()};
  }
  // The prefix goes first so that its programs win the lookup: prefix /t/bin with PATH /usr/bin
  // gives /t/bin:/usr/bin. Without a prefix no colon is added, since an empty PATH entry would
  // mean the current directory.
  env.push_back("PATH=" + (path_prefix ? path_prefix->string() + ":" : std::string()) +
                (path != nullptr ? path : "/usr/bin:/bin"));
  fennelstow_test::HarnessClient harness(kHarness, data.path(), data.path() / "stderr.log",
                                         {.args = args, .env = std::move(env)});
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Strips the outer braces, so {"cmd":"x","args":{}} is passed on as "cmd":"x","args":{} with
    // the id given separately. A request must therefore begin and end with its braces, with no
    // blanks around them.
    EXPECT_TRUE(harness.send(static_cast<int>(i + 1), requests[i].substr(1, requests[i].size() - 2)));
  }
  HarnessRun run;
  run.status = harness.finish();

  // Commands may be answered out of order; the map sorts the answers by id, so answers[i] belongs
  // to requests[i]. That holds only if every request was answered, as a missing answer shifts the
  // later ones down. Callers therefore check the count before indexing.
  std::map<std::int64_t, ordered_json> by_id;
  for (const auto& line : harness.rest_lines()) {
    // Each remaining line has to be JSON; lines that are JSON but no answer are skipped.
    EXPECT_FALSE(line.json.is_null()) << line.text;
    if (line.is_answer()) by_id[line.id()] = line.json;
  }
  for (auto& [id, answer] : by_id) run.answers.push_back(std::move(answer));
  run.log = harness.log();
  return run;
}

// Key order matters when ordered_json objects are compared, so these two spell the keys in the
// order the harness writes them.
ordered_json ok(const ordered_json& result) { return {{"ok", true}, {"result", result}}; }
ordered_json failed(const std::string& error) { return {{"ok", false}, {"error", error}}; }

// Takes a copy, so the caller's answer keeps its id. The id was already used to sort the answers
// and would otherwise have to be part of every expected value.
ordered_json without_id(ordered_json answer) {
  answer.erase("id");
  return answer;
}

// A stand-in profile service on a free port.
LoopbackServer profile_service() {
  // The address in the body selects the reply, and the two special addresses must be tested before
  // the general /get-profile branch, which would otherwise take them. A request for /docs has no
  // branch and ends in the 404 at the bottom.
  return LoopbackServer(
      [](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/get-profile" && request.body.find("unknown@") != std::string::npos) {
          response.status = 404;
          response.set_content("no such profile", "text/plain");
        } else if (request.path == "/get-profile" && request.body.find("broken@") != std::string::npos) {
          // Sent with a success status but cut off after the first key, so the command gets past
          // the status check and fails in parsing.
          response.set_content("{\"id\":", "application/json");
        } else if (request.path == "/get-profile") {
          response.set_content(
              R"({"id":"p-9","email":"grace@example.org","created_at":"c","updated_at":"u","team":"x"})",
              "application/json");
        } else if (request.path == "/save-profile") {
          response.set_content(R"("stored-7f3a")", "application/json");
        } else if (request.path == "/update-profile") {
          response.set_content(R"({"updated":true})", "application/json");
        } else {
          response.status = 404;
          response.set_content("not here", "text/plain");
        }
      });
}

TEST(ProfileThroughHarness, CommandsReachTheLocalServiceWithoutANotebook) {
  auto service = profile_service();
  ASSERT_TRUE(service.bound());
  const std::string origin = "http://127.0.0.1:" + std::to_string(service.port());

  auto run = run_harness({
      R"({"cmd":"api_get_profile","args":{"email":"grace@example.org","authToken":"tok-1"}})",
      R"({"cmd":"api_save_profile","args":{"id":"p-9","email":"grace@example.org"}})",
      R"({"cmd":"api_update_profile","args":{"email":"grace@example.org","company":"Navy","position":"Admiral","authToken":null}})",
      R"({"cmd":"api_get_profile","args":{"email":"unknown@example.org"}})",
      R"({"cmd":"api_get_profile","args":{"email":"broken@example.org"}})",
      R"({"cmd":"api_get_profile","args":{"authToken":"tok-2"}})",
      R"({"cmd":"test_backend_connection","args":{"authToken":"tok-3"}})",
      R"({"cmd":"debug_backend_connection","args":{}})",
  }, {}, origin);
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  ASSERT_EQ(run.answers.size(), 8u) << run.log;

  // The service sent an extra "team" and left out name, company and position: the unknown key is
  // dropped and the absent ones come back as null.
  EXPECT_EQ(without_id(run.answers[0]),
            ok({{"id", "p-9"}, {"name", nullptr}, {"email", kEmail}, {"company", nullptr}, {"position", nullptr},
                {"created_at", "c"}, {"updated_at", "u"}}));
  EXPECT_EQ(without_id(run.answers[1]), ok("stored-7f3a"));
  EXPECT_EQ(without_id(run.answers[2]), ok({{"updated", true}}));
  EXPECT_EQ(without_id(run.answers[3]), failed("HTTP 404 Not Found: no such profile"));
  ASSERT_EQ(run.answers[4]["ok"], false);
  EXPECT_TRUE(run.answers[4]["error"].get<std::string>().starts_with("Failed to parse JSON: ")) << run.answers[4];
  EXPECT_EQ(without_id(run.answers[5]),
            failed("command `api_get_profile` is missing its required argument `email`"));
  // The service has no /docs page, yet its 404 counts as a successful check.
  EXPECT_EQ(without_id(run.answers[6]), ok("Backend is reachable. Status: 404 Not Found"));
  EXPECT_EQ(without_id(run.answers[7]),
            ok("Backend connection successful! Status: 404 Not Found, URL: " + origin));

  // The commands run concurrently: match requests by path and body.
  auto seen = service.requests();
  // Eight commands make seven requests: the one without an email is refused before anything is
  // sent.
  ASSERT_EQ(seen.size(), 7u);
  // Returns a copy of the first match; an empty body_part matches any body. A lambda that returns
  // a value cannot use ASSERT macros, so a miss records a failure and hands back an empty request.
  auto find = [&seen](std::string_view path, std::string_view body_part) {
    for (const auto& request : seen) {
      if (request.path == path && request.body.find(body_part) != std::string::npos) return request;
    }
    ADD_FAILURE() << "no request to " << path << " with " << body_part;
    return profile_testing::Recorded{};
  };
  EXPECT_EQ(find("/get-profile", kEmail).header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(find("/get-profile", kEmail).body, R"({"email":"grace@example.org"})");
  EXPECT_EQ(find("/save-profile", "").body, R"({"id":"p-9","email":"grace@example.org"})");
  EXPECT_FALSE(find("/save-profile", "").has_header("Authorization"));
  // The null authToken of this command acts like an absent one: it adds no header, and the body
  // holds just the profile fields.
  EXPECT_EQ(find("/update-profile", "").body, R"({"email":"grace@example.org","company":"Navy","position":"Admiral"})");
  EXPECT_FALSE(find("/update-profile", "").has_header("Authorization"));
  int docs = 0;
  for (const auto& request : seen) {
    if (request.path != "/docs") continue;
    ++docs;
    EXPECT_EQ(request.method, "GET");
    // Only the test sends the token.
    if (request.has_header("Authorization")) {
      EXPECT_EQ(request.header("Authorization"), "Bearer tok-3");
    }
  }
  EXPECT_EQ(docs, 2);

  // Neither addresses, tokens nor replies reach the log.
  EXPECT_NE(run.log.find("api_get_profile called for email: [redacted], auth_token: true"), std::string::npos)
      << run.log;
  // The redacted line found above shows that the log was really captured, so not finding these
  // strings means something. Fragments such as "grace@" also catch an address that was only partly
  // hidden.
  for (const char* secret : {"grace@", "unknown@", "tok-1", "tok-3", "no such profile", "stored-7f3a", "Admiral"}) {
    EXPECT_EQ(run.log.find(secret), std::string::npos) << secret;
  }
}

TEST(ProfileThroughHarness, WithNoServiceEveryRequestFails) {
  // Bound but not listening for the whole run: nothing can answer there.
  const RefusingPort service;
  auto run = run_harness({
      R"({"cmd":"api_get_profile","args":{"email":"grace@example.org"}})",
      R"({"cmd":"api_save_profile","args":{"id":"p","email":"grace@example.org"}})",
      R"({"cmd":"test_backend_connection","args":{}})",
      R"({"cmd":"debug_backend_connection","args":{}})",
  }, {}, service.base());
  ASSERT_EQ(run.answers.size(), 4u) << run.log;
  // Indexed like the requests: both profile commands share a prefix, while each connection check
  // has its own.
  const char* prefixes[] = {"Request failed: ", "Request failed: ", "Failed to connect to backend: ",
                            "Backend connection failed: "};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(run.answers[i]["ok"], false) << run.answers[i];
    const auto error = run.answers[i]["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(prefixes[i])) << error;
    EXPECT_GT(error.size(), std::string_view(prefixes[i]).size());
  }
}

// A stand-in xdg-open first on PATH records any start: none may come, the
// programs beside the application are not the person's desktop.
fs::path recording_xdg_open(const fs::path& dir) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // The script appends its arguments to xdg-open-calls, which first appears when the script runs,
  // so a missing file proves it never started. The stream closes with this statement; a script
  // still open for writing could not be executed.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (dir / "xdg-open-calls").string()
                                  << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  return bin;
}

TEST(ProfileThroughHarness, LinksAndFoldersGoToTheDesktopPortalOnly) {
  TempDir dir;
  const fs::path bin = recording_xdg_open(dir.path());
  portal_test::PrivateBus bus;
  // Declared after the bus it connects to, so it is destroyed first.
  portal_test::StandInPortal portal(bus.address());

  auto run = run_harness(
      {
          R"({"cmd":"open_external_url","args":{"url":"https://Example.COM/docs?q=a b"}})",
          R"x({"cmd":"open_external_url","args":{"url":"javascript:alert(1)"}})x",
          R"({"cmd":"open_external_url","args":{"url":"https://user:pw@example.com/"}})",
          R"({"cmd":"open_external_url","args":{"url":"https://"}})",
          R"({"cmd":"open_external_url","args":{"url":42}})",
          R"({"cmd":"get_database_directory","args":{}})",
          R"({"cmd":"open_database_folder","args":{}})",
          R"({"cmd":"open_models_folder","args":{}})",
      },
      bin, {}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_EQ(run.answers.size(), 8u) << run.log;
  EXPECT_EQ(without_id(run.answers[0]), ok(nullptr));
  EXPECT_EQ(without_id(run.answers[1]), failed("Only https links can be opened"));
  EXPECT_EQ(without_id(run.answers[2]), failed("Links with credentials cannot be opened"));
  EXPECT_EQ(without_id(run.answers[3]), failed("Invalid URL"));
  // The url is a number, not a string; the refusal counts here, not its wording.
  EXPECT_EQ(run.answers[4]["ok"], false);
  ASSERT_EQ(run.answers[5]["ok"], true) << run.answers[5];
  EXPECT_EQ(without_id(run.answers[6]), ok(nullptr));
  EXPECT_EQ(without_id(run.answers[7]), ok(nullptr));

  // The commands run at once, so the calls come in any order.
  std::vector<std::string> links;
  std::set<std::string> folders;
  for (const auto& call : portal.calls()) {
    if (call.method == "OpenURI") {
      links.push_back(call.target);
    } else {
      EXPECT_EQ(call.method, "OpenFile");
      EXPECT_TRUE(call.target_is_directory) << call.target;
      folders.insert(call.target);
    }
  }
  // One link out of five gets through, in normalized form: the host Example.COM is lowercased and
  // the blank in the query becomes %20.
  EXPECT_EQ(links, std::vector<std::string>{"https://example.com/docs?q=a%20b"});
  // The expected folders are built from the directory the harness itself reported, since
  // run_harness picks its data folder afresh on each run.
  const fs::path notebook = run.answers[5]["result"].get<std::string>();
  EXPECT_EQ(folders, (std::set<std::string>{notebook.string(), (notebook / "models").string()})) << run.log;
  EXPECT_FALSE(fs::exists(dir.path() / "xdg-open-calls"));
}

TEST(ProfileThroughHarness, WithoutADesktopPortalThePersonIsToldAndNothingStarts) {
  TempDir dir;
  const fs::path bin = recording_xdg_open(dir.path());
  // The bus is running but no portal is on it, so the failure comes from the missing portal and
  // not from an unreachable bus.
  portal_test::PrivateBus bus;
  auto run = run_harness(
      {
          R"({"cmd":"open_external_url","args":{"url":"https://example.com/"}})",
          R"({"cmd":"open_database_folder","args":{}})",
          R"({"cmd":"open_models_folder","args":{}})",
      },
      bin, {}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_EQ(run.answers.size(), 3u) << run.log;
  const std::string reason(shell::opener::kNoPortal);
  EXPECT_EQ(without_id(run.answers[0]), failed("Failed to open URL: " + reason));
  EXPECT_EQ(without_id(run.answers[1]), failed("Failed to open folder: " + reason));
  EXPECT_EQ(without_id(run.answers[2]), failed("Failed to open folder: " + reason));
  // The script was first on PATH and still did not run: a missing portal leads to an error, not to
  // a fallback program.
  EXPECT_FALSE(fs::exists(dir.path() / "xdg-open-calls"));
}

}  // namespace
}  // namespace app_lib::api
