// The local model server's list, its address rule, the size texts and the
// command-line fallback (a stand-in `ollama` script written by the test).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "catalogue/support.h"
#include "ollama/ollama.h"
#include "support/loopback.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace app_lib::ollama::ollama {
namespace {

namespace fs = std::filesystem;
using catalogue_test::loopback_config;
using catalogue_test::run;
using test_support::ScriptedServer;

const char kTags[] = R"({"models":[
  {"name":"llama3.2:3b","model":"llama3.2:3b","modified_at":"2025-01-02T03:04:05Z","size":2019393189,"digest":"a"},
  {"name":"tiny:latest","model":"tiny:latest","modified_at":"2024-12-01T00:00:00Z","size":1536}]})";

// A refusing port whose number has no "404" in it (kept with those passed
// over, so the kernel hands out another): an attempt's text quotes the port,
// and a "404" anywhere in it ends the retries.
std::vector<std::unique_ptr<test_support::RefusingPort>> refusing_port_without_404() {
  std::vector<std::unique_ptr<test_support::RefusingPort>> kept;
  do {
    kept.push_back(std::make_unique<test_support::RefusingPort>());
  } while (kept.back()->base().find("404") != std::string::npos);
  return kept;
}

// A stand-in program in a folder of its own: prints `out`, `err` and exits
// with `status`.
struct FakeCli {
  fennelstow_test::TempDir dir{"fennelstow-ollama-cli"};
  fs::path calls = dir / "calls";
  explicit FakeCli(const std::string& body) {
    const fs::path script = dir / "ollama";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << calls.string() << "'\n" << body;
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string folder() const { return dir.path().string(); }
  int call_count() const {
    std::ifstream in(calls);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == "list" ? 1 : 100;
    return n;
  }
};

TEST(OllamaListingTest, ListsTheServersModels) {
  ScriptedServer server;
  server.reply("/api/tags", 200, kTags, "application/json");
  server.reply("//api/tags", 200, kTags, "application/json");
  auto models = run(get_ollama_models(loopback_config(server.base()), std::nullopt));
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(common::dump_compact(to_json(*models)),
            R"([{"name":"llama3.2:3b","id":"llama3.2:3b","size":"1.9 GB","modified":"2025-01-02T03:04:05Z"},)"
            R"({"name":"tiny:latest","id":"tiny:latest","size":"1.5 KB","modified":"2024-12-01T00:00:00Z"}])");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");

  // A given address is used as typed: a trailing slash stays.
  auto slashed = run(get_ollama_models(loopback_config("http://unused.invalid"), server.base() + "/"));
  ASSERT_TRUE(slashed) << slashed.error();
  EXPECT_EQ(server.requests().back().path, "//api/tags");
}

TEST(OllamaListingTest, OnlyAnAddressOfAnotherSchemeIsRefusedWithoutARequest) {
  FakeCli cli("echo 'NAME ID SIZE MODIFIED'\n");
  auto config = loopback_config("http://127.0.0.1:9");
  config.cli_search_path = cli.folder();
  for (const char* endpoint : {"localhost:11434", "HTTP://localhost:11434", "ftp://x", "file:///x"}) {
    auto models = run(get_ollama_models(config, std::string(endpoint)));
    ASSERT_FALSE(models) << endpoint;
    EXPECT_EQ(models.error(), "Invalid endpoint: URL must start with http:// or https://. Please check the URL format.")
        << endpoint;
  }
  EXPECT_EQ(cli.call_count(), 0);

  // An http(s) address of any other form is asked (and fails in the client);
  // none of these is local, so the command line is not tried.
  for (const char* endpoint : {"http://", "https:///x", "http://:11434", "http://user@/x", "http://a b"}) {
    auto models = run(get_ollama_models(config, std::string(endpoint)));
    ASSERT_FALSE(models) << endpoint;
    EXPECT_TRUE(models.error().starts_with("Failed after 2 retries: Network error: ")) << endpoint << ": "
                                                                                        << models.error();
  }
  EXPECT_EQ(cli.call_count(), 0);
}

// An empty address passes the check but is no request address: the three
// attempts fail in the client, and as an empty address counts as local the
// command line answers.
TEST(OllamaListingTest, AnEmptyAddressFailsEveryAttemptAndFallsBackToTheProgram) {
  FakeCli cli("echo 'NAME ID SIZE MODIFIED'\necho 'cli:1 abc 1 GB 2 days ago'\n");
  auto config = loopback_config("http://127.0.0.1:9");
  config.cli_search_path = cli.folder();
  auto models = run(get_ollama_models(config, std::string()));
  ASSERT_TRUE(models) << models.error() << " (" << cli.call_count() << " calls)";
  EXPECT_EQ(common::dump_compact(to_json(*models)),
            R"([{"name":"cli:1","id":"abc","size":"1 GB","modified":"2 days ago"}])");
  EXPECT_EQ(cli.call_count(), 1);

  auto attempt = run(get_models_via_http_with_retry(config, ""));
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error(), "Failed after 2 retries: Network error: invalid URL: not an http:// or https:// "
                             "address. Please check your connection and endpoint URL.");
}

TEST(OllamaListingTest, ServerAnswers) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"empty list", 200, R"({"models":[]})",
       "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.", 1},
      {"404 asked once", 404, "nope", "Ollama server error: HTTP 404 Not Found: Server returned an error", 1},
      {"500 retried", 500, "x",
       "Failed after 2 retries: Ollama server error: HTTP 500 Internal Server Error: Server returned an error", 3},
      {"no modified_at", 200, R"({"models":[{"name":"a","model":"a","size":1}]})",
       "Failed after 2 retries: Failed to parse server response: missing field `modified_at`", 3},
  };
  for (const Case& c : cases) {
    // 127.1 is the loopback address written with none of the local texts:
    // a remote address, so no command-line fallback.
    ScriptedServer server;
    server.reply("/api/tags", c.status, c.body, "application/json");
    auto models = run(get_ollama_models(loopback_config("http://unused.invalid"),
                                        "http://127.1:" + std::to_string(server.port())));
    ASSERT_FALSE(models) << c.what;
    EXPECT_EQ(models.error(), c.error) << c.what;
    EXPECT_EQ(server.request_count(), c.requests) << c.what;
  }
  for (const Case& c : cases) {
    ScriptedServer server;
    server.reply("/api/tags", c.status, c.body, "application/json");
    // 127.0.0.1 counts as local, so a stand-in program that fails shows both texts.
    FakeCli cli("echo 'boom' >&2\nexit 3\n");
    auto config = loopback_config(server.base());
    config.cli_search_path = cli.folder();
    auto models = run(get_ollama_models(config, std::nullopt));
    ASSERT_FALSE(models) << c.what;
    if (c.status == 200 && c.body == R"({"models":[]})") {
      EXPECT_EQ(models.error(), c.error);
      EXPECT_EQ(cli.call_count(), 0);
    } else {
      EXPECT_EQ(models.error(), c.error + "\n\nAlso tried CLI: Ollama server error: Ollama CLI error: boom\n") << c.what;
      EXPECT_EQ(cli.call_count(), 1) << c.what;
    }
    EXPECT_EQ(server.request_count(), c.requests) << c.what;
  }
}

TEST(OllamaListingTest, RemoteAddressFailsWithoutTheProgramLocalOneFallsBackToIt) {
  auto kept = refusing_port_without_404();
  const auto& refusing = *kept.back();
  FakeCli cli(
      "echo 'NAME                ID              SIZE      MODIFIED'\r\n"
      "printf 'llama3.2:3b         a80c4f17acd5    2.0 GB    3 weeks ago\\r\\n'\n"
      "echo 'short line'\n"
      "printf 'bare:1  abc  7 MB'\n");
  auto config = loopback_config(refusing.base());
  config.cli_search_path = cli.folder();

  // "127.0.0.1" makes the address local (a substring test).
  auto local = run(get_ollama_models(config, std::nullopt));
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(common::dump_compact(to_json(*local)),
            R"([{"name":"llama3.2:3b","id":"a80c4f17acd5","size":"2.0 GB","modified":"3 weeks ago"},)"
            R"({"name":"bare:1","id":"abc","size":"7 MB","modified":""}])");
  EXPECT_EQ(cli.call_count(), 1);

  // The same refusing port under a name with none of the local texts.
  auto remote_config = config;
  std::string remote = refusing.base();
  remote.replace(remote.find("127.0.0.1"), 9, "127.1");
  auto failed = run(get_ollama_models(remote_config, remote));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed after 2 retries: Network error: ")) << failed.error();
  EXPECT_EQ(cli.call_count(), 1);

  // Header only: an empty list is a success from the program.
  FakeCli header_only("echo 'NAME ID SIZE MODIFIED'\n");
  config.cli_search_path = header_only.folder();
  auto empty = run(get_ollama_models(config, std::nullopt));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST(OllamaListingTest, RefusedConnectionTextsAndAMissingProgram) {
  auto kept = refusing_port_without_404();
  const auto& refusing = *kept.back();
  auto config = loopback_config(refusing.base());
  config.cli_search_path = "/nonexistent-folder";
  auto models = run(get_ollama_models(config, std::nullopt));
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error(),
            "Failed after 2 retries: Network error: Cannot connect to " + refusing.base() +
                ". Please check if the server is running.. Please check your connection and endpoint URL."
                "\n\nAlso tried CLI: Network error: Ollama CLI not found or not in PATH: No such file or directory "
                "(os error 2). Please check your connection and endpoint URL.");

  // The text quotes scheme, host and port only: a "404" in the path is not
  // in it, so the refused connection is retried.
  auto quoted = run(get_ollama_models(config, refusing.base() + "/404"));
  ASSERT_FALSE(quoted);
  // The text names the address by scheme, host and port only.
  EXPECT_TRUE(quoted.error().starts_with("Failed after 2 retries: Network error: Cannot connect to " +
                                         refusing.base() + ". Please check if the server is running."))
      << quoted.error();
}

TEST(OllamaListingTest, ASilentServerEndsAtTheOverallLimitAndAHungProgramIsKilled) {
  test_support::SilentServer silent;
  auto config = loopback_config(silent.base());
  config.ollama_attempt = std::chrono::milliseconds(300);
  config.ollama_backoff = std::chrono::milliseconds(100);
  config.ollama_overall = std::chrono::milliseconds(500);
  auto models = run(get_ollama_models(config, std::nullopt));
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error(), "Request timed out after 5 seconds. Please check if the Ollama server is running.");

  FakeCli hung("echo 'NAME ID SIZE MODIFIED'\nexec sleep 600\n");
  auto cli_config = loopback_config(silent.base());
  cli_config.cli_search_path = hung.folder();
  cli_config.cli_timeout = std::chrono::milliseconds(300);
  auto outcome = get_models_via_cli(cli_config);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Ollama server error: Ollama CLI error: the program did not finish within 0 s");

  // Output past the limit is dropped, not held.
  FakeCli chatty("echo 'NAME ID SIZE MODIFIED'\nyes 'm:1 id 1 GB now' | head -c 3000000\n");
  cli_config.cli_search_path = chatty.folder();
  cli_config.cli_timeout = std::chrono::seconds(30);
  cli_config.cli_output_limit = 4096;
  auto bounded = get_models_via_cli(cli_config);
  ASSERT_TRUE(bounded);
  EXPECT_LE(bounded->size(), 4096u / 16);
  EXPECT_GT(bounded->size(), 100u);
}

TEST(OllamaListingTest, TheProgramInheritsNoDescriptorOfTheApplication) {
  const int open_fd = ::dup(2);  // without close-on-exec
  ASSERT_GE(open_fd, 3);
  FakeCli cli("echo 'NAME ID SIZE MODIFIED'\nif [ -e /proc/$$/fd/" + std::to_string(open_fd) +
              " ]; then echo 'leaked x 1 B'; else echo 'clean x 1 B'; fi\n");
  auto config = loopback_config("http://127.0.0.1:9");
  config.cli_search_path = cli.folder();
  auto models = get_models_via_cli(config);
  ::close(open_fd);
  ASSERT_TRUE(models) << models.error().message();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].name, "clean");
}

TEST(OllamaListingTest, FormatSize) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {-5, "-5 B"},         {1024, "1.0 KB"},
      {1536, "1.5 KB"},    {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},  {static_cast<std::int64_t>(4.34 * 1073741824.0), "4.3 GB"},
      {1073741824, "1.0 GB"}, {INT64_MAX, "8589934592.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace app_lib::ollama::ollama
