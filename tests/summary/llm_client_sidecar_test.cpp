// The built-in path end to end: the language-model client, the sidecar
// client and the real llama-helper on a tiny random-weight model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../app/support.h"
#include "runtime/runtime.h"
#include "summary/llm_client.h"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::summary::llm_client;

// Gives each test its own directory tree: the helper is linked under bin and a freshly generated
// model sits under data, so the client finds both through options_ and app_data_dir.
class BuiltinClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "data" / "models" / "summary");
    fs::create_symlink(LLAMA_HELPER, dir_ / "bin" / "llama-helper");
    // generate() passes a model name and a data directory but no path, so this file name and
    // folder must match what the client looks up for qwen3.5:2b.
    const std::string command = std::string(PYTHON3) + " " + TINY_GGUF_SCRIPT + " " +
                                (dir_ / "data" / "models" / "summary" / "Qwen3.5-2B-Q4_K_M.gguf").string();
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // missing model.
    ASSERT_EQ(std::system(command.c_str()), 0);
    options_.helper_dir = dir_ / "bin";
    options_.request_limit = std::chrono::seconds(300);
    options_.finish_limit = std::chrono::seconds(30);
  }

  std::expected<LlmCompletion, std::string> generate(std::optional<app_lib::runtime::CancellationToken> token) {
    GenerateRequest r;
    r.provider = LLMProvider::BuiltInAI;
    r.model_name = "qwen3.5:2b";
    r.system_prompt = "You write meeting notes.";
    r.user_prompt = "Summarise: the team agreed to ship on Friday.";
    r.app_data_dir = dir_ / "data";
    r.token = std::move(token);
    auto runtime = app_lib::runtime::Runtime::current_thread();
    // The temporary back ends live until this full expression ends, so they outlast the coroutine
    // that block_on drives.
    return runtime.block_on(generate_summary(std::move(r), default_backends(options_)));
  }

  app_test::TempDir dir_;
  app_lib::summary::summary_engine::client::ClientOptions options_;
};

TEST_F(BuiltinClientTest, CompletesThroughTheRealSidecar) {
  auto first = generate(std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->had_reasoning);
  // Random weights give nonsense, but the same nonsense every time.
  auto second = generate(app_lib::runtime::CancellationToken{});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(first->text, second->text);
}

// The error must come through word for word, with no prefix added on its way up through
// generate_summary.
TEST_F(BuiltinClientTest, UnknownModelIsTheSidecarClientsError) {
  GenerateRequest r;
  r.provider = LLMProvider::BuiltInAI;
  r.model_name = "no-such-model";
  r.app_data_dir = dir_ / "data";
  auto runtime = app_lib::runtime::Runtime::current_thread();
  auto out = runtime.block_on(generate_summary(std::move(r), default_backends(options_)));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "Unknown model: no-such-model");
}

}  // namespace
