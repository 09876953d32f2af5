/*
 * Runs the notes client against a helper process and checks its answers, its errors and what it
 * leaves behind. The first fixture links a fake helper into a temporary folder; a scenario file
 * tells that helper how to behave, and it writes its pid, arguments and request into a record
 * folder that the tests read back. A second fixture keeps the same client calls but links the real
 * helper and a small generated model. Both share one single-threaded runtime per test, so a
 * cancelling task runs while the client waits. Teardown requires that no child process is left.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "confidential_security/worker.h"
#include "runtime/runtime.h"
#include "summary/summary_engine/client.h"
#include "summary/summary_engine/models.h"
#include "summary/summary_engine/sidecar.h"
#include "support/notes_model_file.h"
#include "support/temp_dir.h"

namespace app_lib::summary::summary_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using Result = std::expected<std::string, std::string>;

// A write to a pipe whose reader has gone raises SIGPIPE, which by default ends the whole test
// program. With the signal ignored, the write fails with EPIPE instead and a helper that exits
// early becomes an ordinary error result.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};
// Registered during static initialization, so it is in place before the first test runs.
// GoogleTest owns and deletes the environment; the pointer exists only to make the call happen.
[[maybe_unused]] ::testing::Environment* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

// With WNOHANG, waitpid gives 0 while a child still runs and a pid when it collects an exited one.
// Only -1 with ECHILD means there was no child at all, so an exited helper that nobody waited for
// also makes this false.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// A missing file reads as an empty string, not as an error. Tests that expect an empty "request"
// therefore also pass when the helper never created the file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

using TempDir = fennelstow_test::TempDir;

// Each test gets its own folder tree, options and runtime. A test that uses the fake helper calls
// scenario() first, then generate(), then looks at the record folder.
class SidecarClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache lives outside the fixture, so it is emptied here; otherwise entries from an
    // earlier test in the same process could remain.
    client::testing::clear_model_path_cache();
    helper_dir_ = dir_.path() / "bin";
    app_dir_ = dir_.path() / "data";
    record_ = dir_.path() / "record";
    fs::create_directories(helper_dir_);
    fs::create_directories(app_dir_ / "models" / "summary");
    fs::create_directories(record_);
    fs::create_symlink(FAKE_LLAMA_HELPER, helper_dir_ / "llama-helper");
    // The smallest file the client's GGUF check passes (the fake sidecar
    // never reads it).
    std::ofstream(app_dir_ / "models" / "summary" / "Qwen3.5-2B-Q4_K_M.gguf")
        << fennelstow_test::smallest_notes_model();
    // Only the path is set up here. The file itself appears when a test calls scenario().
    scenario_ = dir_.path() / "scenario";
    ::setenv("FAKE_LLAMA_HELPER_SCENARIO", scenario_.c_str(), 1);
    options_.helper_dir = helper_dir_;
    // Three separate limits cover the handshake, the request and the exit of the helper. Tests
    // that wait for one of them to pass, or must not hit it, set their own values before
    // generate().
    options_.handshake_limit = 5s;
    options_.request_limit = 5s;
    options_.finish_limit = 5s;
  }
  void TearDown() override {
    ::unsetenv("FAKE_LLAMA_HELPER_SCENARIO");
    // Checked after every test, so a path through the client that forgets to wait for its helper
    // fails even where the test body does not look.
    EXPECT_TRUE(no_children_left());
  }

  // Replaces any earlier scenario, and puts the record folder on the first line so the helper
  // knows where to write. The stream is a temporary, so the file is flushed and closed before the
  // helper can start.
  void scenario(const std::string& lines) {
    std::ofstream(scenario_) << "record " << record_.string() << "\n" << lines;
  }

  // Blocks until the client finishes, and tasks spawned earlier on the same runtime make progress
  // meanwhile. The defaults describe a request that succeeds, so a test passes only what it
  // changes.
  Result generate(std::string user = "user text", std::optional<runtime::CancellationToken> token = std::nullopt,
                  std::string model = "qwen3.5:2b") {
    return runtime_.block_on(client::generate_with_builtin(app_dir_, model, "system text", std::move(user),
                                                           std::move(token), options_));
  }

  // Gives -1 when no pid was recorded, which the caller's check for a positive pid turns into a
  // test failure.
  pid_t recorded_pid() {
    const std::string text = read_file(record_ / "pid");
    return text.empty() ? -1 : std::stoi(text);
  }

  // Declared first so that it is destroyed last: the runtime goes away before the folder its work
  // may still refer to.
  TempDir dir_;
  fs::path helper_dir_, app_dir_, record_, scenario_;
  client::ClientOptions options_;
  runtime::Runtime runtime_ = runtime::Runtime::current_thread();
};

// The echo scenario sends the request line back as the answer text, so one run checks both the
// bytes written and the unescaping of the reply.
TEST_F(SidecarClientTest, SendsTheGoldenRequestLine) {
  scenario("answer echo\n");
  const auto result = generate("say <|im_end|> hi");
  ASSERT_TRUE(result) << result.error();
  const std::string model_path = (app_dir_ / "models" / "summary" / "Qwen3.5-2B-Q4_K_M.gguf").string();
  // Written as it appears inside JSON, so each \\n is a backslash and an n. The user's <|im_end|>
  // must arrive as "< |im_end| >", because unchanged it would close the user turn early.
  const std::string prompt =
      "<|im_start|>system\\nsystem text<|im_end|>\\n<|im_start|>user\\nsay < |im_end| > hi<|im_end|>\\n"
      "<|im_start|>assistant\\n<think>\\n\\n</think>\\n\\n";
  // Compared byte for byte, so the order of the keys and the number format count too: 0.0 must not
  // become 0.
  const std::string expected = R"({"type":"generate","prompt":")" + prompt +
                               R"(","max_tokens":4096,"context_size":32768,"model_path":")" + model_path +
                               R"(","temperature":0.5,"top_k":20,"top_p":0.8,"presence_penalty":0.3,)"
                               R"("frequency_penalty":0.0,"repeat_penalty":1.05,"penalty_last_n":256,)"
                               R"("stop_tokens":["<|im_end|>"]})";
  EXPECT_EQ(read_file(record_ / "request"), expected);
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(read_file(record_ / "args"), "--confidential-once");
}

// Covers three stages in turn: the handshake, the answer, and the exit after an answer. A failure
// in the first two replaces the result; once an answer is in hand, a bad exit only logs a warning
// and the text is still returned.
TEST_F(SidecarClientTest, ErrorTable) {
  struct Case {
    std::string scenario;
    Result expected;
    // Empty means that the client may log no warning, and "*" means that warnings are not checked.
    // Other text must be the one warning logged.
    std::string warning = "";
  };
  // The handshake is stricter than the answer: a CRLF ending is refused for "ready" but accepted
  // after a response. An empty text is a valid result, a null error counts as none, and a real
  // error wins over the text beside it, so "x" with "boom" gives "Generation failed: boom".
  const Case cases[] = {
      {"handshake error:no sandbox here", std::unexpected("no sandbox here")},
      {"handshake error:", std::unexpected("")},
      {"handshake garbage", std::unexpected("Model worker did not confirm its protection settings")},
      {"handshake ready_crlf", std::unexpected("Model worker did not confirm its protection settings")},
      {"handshake exit", std::unexpected("Invalid or oversized model response")},
      {"handshake never", std::unexpected("Model worker protection startup timed out")},
      {R"(answer line:{"type":"response","text":"notes"})", "notes"},
      {R"(answer line:{"type":"response","text":"notes","error":null,"extra":1})", "notes"},
      {R"(answer line:{"type":"response","text":""})", ""},
      {R"(answer crlf:{"type":"response","text":"crlf"})", "crlf"},
      {R"(answer line:{"type":"response","text":"x","error":"boom"})", std::unexpected("Generation failed: boom")},
      {R"(answer line:{"type":"error","message":"too long"})", std::unexpected("Sidecar error: too long")},
      {R"(answer line:{"type":"other","text":"x"})", std::unexpected("Failed to parse model response")},
      {R"(answer line:{"type":"response"})", std::unexpected("Failed to parse model response")},
      {R"(answer line:{"type":"response","text":"a"} x)", std::unexpected("Failed to parse model response")},
      {"answer oversized", std::unexpected("Invalid or oversized model response"), "*"},
      {"answer invalid_utf8", std::unexpected("Invalid model response encoding")},
      {"answer exit", std::unexpected("Invalid or oversized model response")},
      {"answer never", std::unexpected("Model processing timed out"),
       "Notes worker did not exit cleanly: Model worker required forced termination"},
      {"answer line:{\"type\":\"response\",\"text\":\"kept\"}\nafter ignore_eof", "kept",
       "Notes worker did not exit cleanly: Model worker required forced termination"},
      {"answer line:{\"type\":\"response\",\"text\":\"kept\"}\nafter exit:3", "kept",
       "Notes worker did not exit cleanly: Model worker exited unsuccessfully"},
  };
  for (const Case& c : cases) {
    // Short limits only where a case waits for one to pass; the others get
    // room for slow (sanitizer) builds.
    options_.handshake_limit = c.scenario == "handshake never" ? 300ms : 60s;
    options_.request_limit = c.scenario == "answer never" ? 300ms : 60s;
    // "answer never" needs a short finish limit as well: after the request times out, the helper
    // still does not exit by itself, and the expected warning comes only after forced termination.
    options_.finish_limit =
        c.scenario == "answer never" || c.scenario.find("ignore_eof") != std::string::npos ? 300ms : 60s;
    SCOPED_TRACE(c.scenario);
    scenario(c.scenario + "\n");
    // Created anew for each case, so warnings from an earlier case cannot satisfy or spoil this
    // one.
    common::log::CaptureSink capture(common::log::Level::warn);
    EXPECT_EQ(generate(), c.expected);
    const auto warnings = capture.messages("app_lib::summary::summary_engine::client");
    if (c.warning == "*") {
      // The sidecar may still be blocked writing the rest: killed or not.
    } else if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
    // Repeated inside the loop so that a leftover process is reported under the case that caused
    // it.
    EXPECT_TRUE(no_children_left());
  }
}

// Breaks one thing after another and checks which error wins. The order is cancellation, unknown
// model, missing model file, then missing helper.
TEST_F(SidecarClientTest, OrderOfEarlyFailures) {
  scenario("answer echo\n");
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(generate("u", cancelled), std::unexpected(std::string("Generation cancelled before starting")));
  // The helper writes its pid when it runs, so a missing file shows that a token cancelled
  // beforehand prevents the start.
  EXPECT_FALSE(fs::exists(record_ / "pid"));

  // The helper stays missing from here on, yet the next two calls must still report the model
  // problem, which proves that the model is checked first.
  fs::remove(helper_dir_ / "llama-helper");
  EXPECT_EQ(generate("u", std::nullopt, "llama:7b"), std::unexpected(std::string("Unknown model: llama:7b")));
  const fs::path gemma = app_dir_ / "models" / "summary" / "gemma-3-1b-it-Q8_0.gguf";
  EXPECT_EQ(generate("u", std::nullopt, "gemma3:1b"),
            std::unexpected("Model file not found: " + gemma.string() +
                            ". Please download the model 'gemma3:1b' first."));
  // The default model's file still exists here, so the call gets past the model checks and fails
  // on the helper.
  EXPECT_EQ(generate(), std::unexpected(std::string(sidecar::kHelperMissingError)));

  // A cached path is checked again on every call.
  fs::remove(app_dir_ / "models" / "summary" / "Qwen3.5-2B-Q4_K_M.gguf");
  const fs::path qwen = app_dir_ / "models" / "summary" / "Qwen3.5-2B-Q4_K_M.gguf";
  EXPECT_EQ(generate(), std::unexpected("Model file not found: " + qwen.string() +
                                        ". Please download the model 'qwen3.5:2b' first."));
}

// The name with the platform suffix is preferred over the plain one, and the plain one is the
// fallback. The files are empty and not executable, so the lookup does not test the execute
// permission.
TEST_F(SidecarClientTest, HelperLookup) {
  EXPECT_EQ(sidecar::resolve_helper_binary_in(helper_dir_).value(), helper_dir_ / "llama-helper");
  std::ofstream(helper_dir_ / sidecar::suffixed_helper_name()) << "";
  EXPECT_EQ(sidecar::resolve_helper_binary_in(helper_dir_).value(), helper_dir_ / sidecar::suffixed_helper_name());
  EXPECT_NE(sidecar::suffixed_helper_name().find("linux"), std::string::npos);

  const fs::path other = dir_.path() / "other";
  // A directory with the right name must not count as a helper.
  fs::create_directories(other / "llama-helper");
  EXPECT_EQ(sidecar::resolve_helper_binary_in(other).error(), std::string(sidecar::kHelperMissingError));
  fs::create_directories(other / sidecar::suffixed_helper_name());
  std::ofstream(other / "real") << "";
  fs::remove(other / "llama-helper");
  fs::create_symlink(other / "real", other / "llama-helper");
  // The suffixed name is still a directory, so it is passed over. The link is followed to check
  // the file, but the path returned is the link itself.
  EXPECT_EQ(sidecar::resolve_helper_binary_in(other).value(), other / "llama-helper");
}

// The token is taken by value because the coroutine outlives the call that creates it, and a
// reference could dangle. Copies share their state, so cancelling this one also cancels the copy
// given to generate().
awaitable<void> cancel_after(runtime::CancellationToken token, std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  token.cancel();
}

TEST_F(SidecarClientTest, CancelDuringTheExchangeKillsAndReapsTheSidecar) {
  scenario("answer never\n");
  // Set far beyond the 60 seconds allowed below, so a quick return can only come from the
  // cancellation and not from the request limit.
  options_.request_limit = 600s;
  runtime::CancellationToken token;
  runtime_.spawn(cancel_after(token, 100ms));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(generate("u", token), std::unexpected(std::string("Generation cancelled")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  const pid_t pid = recorded_pid();
  ASSERT_GT(pid, 0);
  // An exited process keeps its /proc entry until its parent waits for it. A missing entry
  // therefore shows that the helper was both stopped and reaped.
  EXPECT_NE(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
}

TEST_F(SidecarClientTest, CancelDuringTheHandshakeStopsBeforeTheRequest) {
  // The token fires after 20 ms, well inside the 300 ms handshake delay, so the client is still
  // waiting for the helper and has sent no request.
  scenario("handshake_delay 300\nanswer echo\n");
  runtime::CancellationToken token;
  runtime_.spawn(cancel_after(token, 20ms));
  EXPECT_EQ(generate("u", token), std::unexpected(std::string("Generation cancelled")));
  EXPECT_EQ(read_file(record_ / "request"), "");
}

TEST_F(SidecarClientTest, OversizedRequestWritesNothing) {
  scenario("answer echo\n");
  // The user text alone is 16 MiB (16,777,216 bytes), and the template and JSON add more. The
  // refusal has to come before the first byte is written, not halfway through.
  const auto result = generate(std::string(16u << 20, 'a'));
  EXPECT_EQ(result, std::unexpected(std::string("Model input exceeds the protected request limit")));
  EXPECT_EQ(read_file(record_ / "request"), "");
}

// Because the helper echoes the request, the secret words are in the answer as well as in the
// prompt. The last loop looks at records from all sources, not only the client's three.
TEST_F(SidecarClientTest, NoPromptOrAnswerInTheLog) {
  scenario("answer echo\n");
  common::log::CaptureSink capture(common::log::Level::trace);
  ASSERT_TRUE(generate("secret transcript words"));
  const auto messages = capture.messages("app_lib::summary::summary_engine::client");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Built-in AI generation request");
  EXPECT_EQ(messages[1], "Model: qwen3.5:2b");
  EXPECT_TRUE(messages[2].starts_with("Generation completed: "));
  for (const auto& record : capture.records()) EXPECT_EQ(record.message.find("secret"), std::string::npos);
}

// All sixteen calls must succeed while the path is worked out once, so threads that arrive during
// the first computation must share its result. The joins come first so that both counters are
// final when read.
TEST_F(SidecarClientTest, ModelPathCacheComputesOnceUnderContention) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] { ok += client::get_cached_model_path(app_dir_, "qwen3.5:2b").has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(client::testing::model_path_computations(), 1u);
}

// The real sidecar on a tiny random-weight model generated here.
class LlamaHelperTest : public SidecarClientTest {
 protected:
  // The model is generated once for the suite, and SetUp copies it for each test. An assertion
  // failing here marks the suite as failed.
  static void SetUpTestSuite() {
    model_dir_ = new TempDir();
    const std::string command = std::string(PYTHON3) + " " + TINY_GGUF_SCRIPT + " " +
                                (model_dir_->path() / "tiny.gguf").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { delete model_dir_; }

  // The base SetUp must run first, since it creates the folders and the fake files replaced here.
  // Keeping the same file names lets the client find the real helper and tiny model by its normal
  // lookup.
  void SetUp() override {
    SidecarClientTest::SetUp();
    fs::remove(helper_dir_ / "llama-helper");
    fs::create_symlink(LLAMA_HELPER, helper_dir_ / "llama-helper");
    const fs::path target = app_dir_ / "models" / "summary" / "Qwen3.5-2B-Q4_K_M.gguf";
    // copy_file throws when the target exists, so the placeholder has to go first.
    fs::remove(target);
    fs::copy_file(model_dir_->path() / "tiny.gguf", target);
    options_.request_limit = 300s;
    options_.finish_limit = 30s;
  }

  static inline TempDir* model_dir_ = nullptr;
};

// The client's requests use a temperature of 0.5, so equal texts mean that sampling is repeatable
// between processes. The user text also holds end-of-text markers, which must not lead to an empty
// answer.
TEST_F(LlamaHelperTest, GeneratesTheSameTextOnRepeatedRuns) {
  const auto first = generate("meeting text <|endoftext|> <eos>");
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->empty());
  const auto second = generate("meeting text <|endoftext|> <eos>");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(no_children_left());
}

// Talks to the worker directly, because generate() offers no way to choose a small context. Each
// request gets a newly spawned worker.
TEST_F(LlamaHelperTest, RefusesAPromptLongerThanTheContext) {
  auto spawned = runtime_.block_on(confidential_security::Worker::spawn(
      (helper_dir_ / "llama-helper").string(), {std::string(sidecar::kOnceArgument)}, 30s));
  ASSERT_TRUE(spawned) << spawned.error();
  sidecar::GenerateRequest request;
  request.prompt = std::string(4000, 'a') + " <|im_start|>";
  request.context_size = 64;
  request.max_tokens = 8;
  request.model_path = (app_dir_ / "models" / "summary" / "Qwen3.5-2B-Q4_K_M.gguf").string();
  const auto answer = runtime_.block_on(spawned->request(sidecar::write_request(request), 60s));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"type":"error","message":"Prompt exceeds the model context"})");
  // Refusing a prompt is a normal answer, so the helper must still exit cleanly afterwards.
  EXPECT_TRUE(runtime_.block_on(spawned->finish(30s)));

  // Only the templates' control tokens are read as special: forty of them fit
  // a 64-token context, forty end-of-sequence texts from a transcript do not.
  for (const auto& [text, fits] : {std::pair{"<|im_start|>", true}, std::pair{"</s>", false}}) {
    SCOPED_TRACE(text);
    auto worker = runtime_.block_on(confidential_security::Worker::spawn(
        (helper_dir_ / "llama-helper").string(), {std::string(sidecar::kOnceArgument)}, 30s));
    ASSERT_TRUE(worker);
    request.prompt.clear();
    // As one token each, forty copies plus the 8 output tokens make 48, below the context of 64.
    // Read as plain text, a marker takes several tokens, and at two each the prompt alone is
    // already 80.
    for (int i = 0; i < 40; ++i) request.prompt += text;
    const auto reply = runtime_.block_on(worker->request(sidecar::write_request(request), 60s));
    ASSERT_TRUE(reply) << reply.error();
    const auto parsed = sidecar::read_response(*reply);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind == sidecar::Response::Kind::response, fits) << *reply;
    EXPECT_TRUE(runtime_.block_on(worker->finish(30s)));
  }

  // A model path that is not a model gives an error answer, not a crash.
  auto again = runtime_.block_on(confidential_security::Worker::spawn(
      (helper_dir_ / "llama-helper").string(), {std::string(sidecar::kOnceArgument)}, 30s));
  ASSERT_TRUE(again);
  request.model_path = (dir_.path() / "scenario").string();
  // Overwrites the scenario path with plain text; the real helper receives it only as a model
  // path.
  std::ofstream(dir_.path() / "scenario") << "not a model";
  const auto bad = runtime_.block_on(again->request(sidecar::write_request(request), 60s));
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, R"({"type":"error","message":"Could not load the model"})");
  EXPECT_TRUE(runtime_.block_on(again->finish(30s)));
}

// The refusal must come during the handshake, so spawn itself fails and there is no worker to
// finish. Teardown still checks that the process was collected.
TEST_F(LlamaHelperTest, WrongCommandLineIsRefused) {
  auto spawned = runtime_.block_on(
      confidential_security::Worker::spawn((helper_dir_ / "llama-helper").string(), {"--other"}, 30s));
  EXPECT_FALSE(spawned);
}

}  // namespace
}  // namespace app_lib::summary::summary_engine
