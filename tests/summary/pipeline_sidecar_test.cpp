// The note pipeline over the real built-in path: language-model client,
// sidecar client and one scripted helper process per model call.
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "summary/processor/chunker.h"
#include "summary/processor/pipeline.h"
#include "summary/summary_engine/client.h"
#include "summary/templates/defaults.h"
#include "support/notes_model_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace app_lib::summary::processor;
namespace llm = app_lib::summary::llm_client;
namespace client = app_lib::summary::summary_engine::client;

bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class PipelineSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    client::testing::clear_model_path_cache();
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "data" / "models" / "summary");
    fs::create_symlink(FAKE_LLAMA_HELPER, dir_ / "bin" / "llama-helper");
    // The smallest file the client's GGUF check passes; the stand-in
    // helper never reads it.
    std::ofstream(dir_ / "data" / "models" / "summary" / "Qwen3.5-2B-Q4_K_M.gguf")
        << fennelstow_test::smallest_notes_model();
    ::setenv("FAKE_LLAMA_HELPER_SCENARIO", (dir_ / "scenario").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FAKE_LLAMA_HELPER_SCENARIO");
    EXPECT_TRUE(no_children_left());
  }

  SummaryResult generate(std::string transcript, std::string scenario) {
    std::ofstream(dir_ / "scenario") << scenario;
    client::ClientOptions options;
    options.helper_dir = dir_ / "bin";
    options.handshake_limit = 10s;
    options.request_limit = 10s;
    options.finish_limit = 10s;
    CallSettings settings;
    settings.provider = llm::LLMProvider::BuiltInAI;
    settings.model_name = "qwen3.5:2b";
    settings.app_data_dir = dir_ / "data";
    settings.token = app_lib::runtime::CancellationToken{};
    settings.backends = std::make_shared<const llm::LlmBackends>(llm::default_backends(options));
    MeetingSummaryInputs in;
    in.transcript = std::move(transcript);
    in.template_ = *app_lib::summary::templates::default_template();
    in.privacy_rules = privacy_rules(app_lib::confidential::ScrubOptions{});
    in.token_threshold = 1300;
    in.detected_language = "en";
    auto runtime = app_lib::runtime::Runtime::current_thread();
    return runtime.block_on(generate_meeting_summary(std::move(settings), std::move(in)));
  }

  fennelstow_test::TempDir dir_{"pipeline-sidecar"};
};

TEST_F(PipelineSidecarTest, ChunkedRunThroughHelperProcesses) {
  std::string transcript;
  while (transcript.size() < 4000) transcript += "The team reviewed the zqxbudgetzqx and the hiring plan. ";
  // The helper answers every request with the request itself: visible text.
  auto out = generate(transcript, "answer echo\n");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->chunk_count, chunk_text(transcript, 1000, 100).size());
  EXPECT_EQ(out->chunk_count, 2u);
  EXPECT_NE(out->markdown.find("transcript_chunks"), std::string::npos);
  EXPECT_EQ(out->markdown, out->english_markdown);
  // The echoed non-thinking chat format carries an empty think envelope,
  // which the clean-up removes and reports.
  EXPECT_TRUE(out->reasoning_stripped);
  EXPECT_EQ(out->markdown.find("<think>"), std::string::npos);
}

TEST_F(PipelineSidecarTest, HelperErrorsFailTheSectionAfterTwoAttempts) {
  std::string transcript;
  while (transcript.size() < 4000) transcript += "The team reviewed the budget and the hiring plan. ";
  auto out = generate(transcript, "answer line:{\"type\":\"response\",\"error\":\"model overloaded\"}\n");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with(
      "Summary generation could not complete because transcript section 1 of 2 failed after 2 attempts: "))
      << out.error();
  EXPECT_TRUE(out.error().ends_with(". Please retry.")) << out.error();
}

}  // namespace
