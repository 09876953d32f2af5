// The harness driven against loopback servers through --test-config, and
// the application, which has no such option and reads no such variable.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <format>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "profile/support.h"
#include "support/harness_client.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using app_lib::profile_testing::LoopbackServer;

const std::string kHarness = HARNESS_PATH;
// Kept from every child: a display, proxies, and the variable the
// application must never read.
constexpr std::string_view kDropped[] = {"DISPLAY",   "WAYLAND_DISPLAY", "http_proxy",  "https_proxy",           "all_proxy",
                                         "HTTP_PROXY", "HTTPS_PROXY",    "ALL_PROXY",   "FENNELSTOW_TEST_CONFIG"};
const std::string kApplication = FENNELSTOW_EXE;

struct Run {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  std::map<std::int64_t, ordered_json> answers;  // by request id
};

std::string read_file(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// The environment of every child: without a display or proxies.
fennelstow_test::ChildOptions without_display(const std::vector<std::string>& extra_env) {
  return {.env = extra_env, .unset_env = {std::begin(kDropped), std::end(kDropped)}};
}

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Runs the harness on `data_dir` with `args` after it to its end, with
// `input` on stdin, without a display, with the proxy variables cleared and
// `extra_env` added. A `then` line is sent only once every line of `input`
// (requests numbered from 1) has its answer.
Run run_harness(const fs::path& data_dir, const std::vector<std::string>& args, const std::string& input = {},
                const std::vector<std::string>& extra_env = {}, const std::string& then = {}) {
  fennelstow_test::TempDir io("harness-config-io");
  const auto options = without_display(extra_env);
  fennelstow_test::HarnessClient harness(kHarness, data_dir, io / "err",
                                         {.args = args, .env = options.env, .unset_env = options.unset_env});
  std::istringstream lines(input);
  int sent = 0;
  for (std::string line; std::getline(lines, line) && harness.send_line(line);) ++sent;
  Run result;
  const auto keep = [&result](const fennelstow_test::HarnessLine& line) {
    result.out += line.text + "\n";
    EXPECT_FALSE(line.json.is_null()) << line.text;
    if (line.is_answer()) result.answers[line.id()] = line.json;
  };
  if (!then.empty()) {
    // The answers waited for here are taken from the output: keep them.
    for (int id = 1; id <= sent; ++id) keep(harness.answer(id));
    harness.send_line(then);
  }
  result.status = exit_status(harness.finish());
  for (const auto& line : harness.rest_lines()) keep(line);
  result.err = harness.log();
  return result;
}

// Runs a program to its end with nothing on stdin, without a display, with
// the proxy variables cleared and `extra_env` added.
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  fennelstow_test::TempDir io("harness-config-io");
  auto options = without_display(extra_env);
  options.stderr_to = fennelstow_test::Stderr::to_file(io / "err");
  fennelstow_test::ChildProcess child(argv, options);
  child.close_stdin();
  Run result;
  result.out = child.read_rest();
  result.status = exit_status(child.wait());
  result.err = read_file(io / "err");
  return result;
}

std::string requests(const std::vector<std::string>& lines) {
  std::string input;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    input += std::format(R"({{"id":{},{}}})", i + 1, lines[i].substr(1, lines[i].size() - 2)) + "\n";
  }
  return input;
}

// Answers the profile look-up; everything else is not there.
LoopbackServer stand_in() {
  return LoopbackServer([](const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/get-profile") {
      response.set_content(R"({"id":"p-1","email":"ada@example.org","created_at":"c","updated_at":"u"})",
                           "application/json");
    } else {
      response.status = 404;
      response.set_content("not here", "text/plain");
    }
  });
}

fs::path write_config(const fennelstow_test::TempDir& dir, const std::string& base) {
  const fs::path file = dir / "test-config.json";
  std::ofstream(file) << std::format(
      R"({{"profile_service":"{0}","summary_model_hub":"{0}","parakeet_model_hub":"{0}"}})", base);
  return file;
}

bool saw_path(const LoopbackServer& server, std::string_view path) {
  for (const auto& request : server.requests()) {
    if (request.path == path) return true;
  }
  return false;
}

TEST(HarnessTestConfig, OutsideRequestsLandOnTheConfiguredServer) {
  auto server = stand_in();
  ASSERT_TRUE(server.bound());
  fennelstow_test::TempDir data;
  const fs::path config = write_config(data, server.base());

  // Requests run side by side; the page asks for the speech engine and has
  // its answer before it downloads a model, and so does this.
  auto result = run_harness(data / "app", {"--test-config", config.string()},
                    requests({
                        R"({"cmd":"api_get_profile","args":{"email":"ada@example.org","authToken":"tok-7"}})",
                        R"({"cmd":"debug_backend_connection","args":{}})",
                        R"({"cmd":"builtin_ai_download_model","args":{"modelName":"gemma3:1b"}})",
                        R"({"cmd":"parakeet_init","args":{}})",
                    }),
                    {}, R"({"id":5,"cmd":"parakeet_download_model","args":{"modelName":"parakeet-tdt-0.6b-v2-int8"}})");
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(result.answers.size(), 5u) << result.out << result.err;
  EXPECT_EQ(result.answers[4]["ok"], true) << result.answers[4];

  EXPECT_EQ(result.answers[1]["ok"], true) << result.answers[1];
  EXPECT_EQ(result.answers[1]["result"]["id"], "p-1");
  EXPECT_EQ(result.answers[2]["result"],
            std::format("Backend connection successful! Status: 404 Not Found, URL: {}", server.base()));
  // The downloads fail on the stand-in's 404, after asking it for the files.
  EXPECT_EQ(result.answers[3]["ok"], false) << result.answers[3];
  EXPECT_EQ(result.answers[5]["ok"], false) << result.answers[5];

  bool profile = false;
  for (const auto& request : server.requests()) {
    if (request.path == "/get-profile") {
      profile = true;
      EXPECT_EQ(request.header("Authorization"), "Bearer tok-7");
    }
  }
  EXPECT_TRUE(profile);
  EXPECT_TRUE(saw_path(server, "/bartowski/google_gemma-3-1b-it-GGUF/resolve/main/google_gemma-3-1b-it-Q8_0.gguf"));
  EXPECT_EQ(result.answers[3]["error"], "Download failed with status: 404 Not Found");
  EXPECT_TRUE(saw_path(
      server, "/istupakov/parakeet-tdt-0.6b-v2-onnx/resolve/0bbb45a3365852604aef28b538a8f066f4ccaa85/encoder-model.int8.onnx"))
      << result.answers[5];
}

TEST(HarnessTestConfig, ABadConfigurationStopsTheHarnessBeforeItStarts) {
  fennelstow_test::TempDir data;
  const fs::path config = data / "test-config.json";
  std::ofstream(config) << R"({"profile_service":"http://127.0.0.1:1","trust_everything":"yes"})";

  auto result = run_harness(data / "app", {"--test-config", config.string()},
                    requests({R"({"cmd":"debug_backend_connection","args":{}})"}));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            std::format("fennelstow-harness: test configuration {}: unknown key `trust_everything`\n", config.string()));

  auto missing = run_harness(data / "app", {"--test-config"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("usage:"), std::string::npos);
}

// Only the option counts: the variable of the same name is not read, even by
// the harness.
TEST(HarnessTestConfig, TheHarnessIgnoresTheEnvironmentVariable) {
  auto server = stand_in();
  ASSERT_TRUE(server.bound());
  fennelstow_test::TempDir data;
  const fs::path config = write_config(data, server.base());

  auto result = run_harness(data / "app", {},
                    // The release hub would be asked through a proxy that refuses,
                    // so nothing leaves the machine. (No profile request: the
                    // release profile port may be another test's server.)
                    requests({R"({"cmd":"builtin_ai_download_model","args":{"modelName":"gemma3:1b"}})"}),
                    {"FENNELSTOW_TEST_CONFIG=" + config.string(), "HTTPS_PROXY=http://127.0.0.1:1",
                     "https_proxy=http://127.0.0.1:1"});
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(result.answers.size(), 1u) << result.out << result.err;
  EXPECT_EQ(result.answers[1]["ok"], false) << result.answers[1];
  EXPECT_TRUE(server.requests().empty());
}

// A named pipe as the configuration: opening it for reading would block, so
// a program that ends has not read it.
fs::path make_fifo(const fennelstow_test::TempDir& dir) {
  const fs::path fifo = dir / "test-config.json";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  return fifo;
}

TEST(ApplicationTestConfig, TheApplicationRefusesTheOption) {
  fennelstow_test::TempDir dir;
  const fs::path fifo = make_fifo(dir);
  const std::vector<std::string> env = {"FENNELSTOW_LOG=off", "XDG_STATE_HOME=" + (dir / "state").string()};
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {kApplication, "--test-config", fifo.string()},
           {kApplication, "--test-config=" + fifo.string()},
           {kApplication, "other", "--test-config", fifo.string()},
       }) {
    auto result = run(argv, env);
    EXPECT_EQ(result.status, 2) << argv.back();
    EXPECT_EQ(result.err, "fennelstow: unknown option --test-config\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST(ApplicationTestConfig, TheApplicationIgnoresTheEnvironmentVariable) {
  fennelstow_test::TempDir dir;
  const fs::path fifo = make_fifo(dir);
  const std::vector<std::string> env = {"FENNELSTOW_LOG=off", "XDG_STATE_HOME=" + (dir / "state").string()};
  auto plain = run({kApplication}, env);
  auto with_variable = run({kApplication}, [&] {
    auto more = env;
    more.push_back("FENNELSTOW_TEST_CONFIG=" + fifo.string());
    return more;
  }());
  // Without a display it starts, logs and stops for want of a window, the
  // same with the variable as without, and never opens the pipe.
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(with_variable.status, plain.status);
  EXPECT_NE(with_variable.err.find("Fennelstow writes its log to "), std::string::npos) << with_variable.err;

  // Nor is there any reader of a test configuration in the executable.
  const std::string application = read_file(kApplication);
  const std::string harness = read_file(kHarness);
  for (std::string_view marker : {"parakeet_model_mirror", "summary_model_hub", "test configuration "}) {
    EXPECT_NE(harness.find(marker), std::string::npos) << marker;
    EXPECT_EQ(application.find(marker), std::string::npos) << marker;
  }
  EXPECT_EQ(application.find("FENNELSTOW_TEST_CONFIG"), std::string::npos);
}

}  // namespace
