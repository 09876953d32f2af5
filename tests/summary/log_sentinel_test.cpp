// Transcript text, prompts, API keys and model answers pass through the
// summary code; none of it may reach the log, at any level.
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "confidential/session_store.h"
#include "runtime/runtime.h"
#include "summary/language_commands.h"
#include "summary/llm_client.h"
#include "summary/scrub_approval.h"
#include "summary/service.h"

namespace {

using app_lib::common::log::CaptureSink;
using app_lib::common::log::Level;

// One marker per kind of input, so a failing check tells which kind leaked. They hold letters
// only, which lets the answer marker be spliced into JSON below without escaping.
constexpr std::string_view kTranscriptMarker = "zqxTRANSCRIPTSENTINELzqx";
constexpr std::string_view kPromptMarker = "zqxCUSTOMPROMPTSENTINELzqx";
constexpr std::string_view kKeyMarker = "zqxAPIKEYSENTINELzqx";
constexpr std::string_view kAnswerMarker = "zqxMODELANSWERSENTINELzqx";

TEST(LogSentinel, NoTranscriptOrPromptTextIsLogged) {
  // Must stand before the first call under test, since the final scan covers only what this sink
  // has captured.
  CaptureSink sink(Level::trace);
  const std::string line = "The quarterly review covered the " + std::string(kTranscriptMarker) +
                           " budget and the hiring plan for the spring in some detail.";
  // The transcript has to be recorded in an open session and then finalized under sentinel-1,
  // because the detection call below gets nothing but that id. The store is reached through free
  // functions and is not owned by this test, hence the discard once the calls are done.
  ASSERT_TRUE(app_lib::confidential::begin_session().has_value());
  ASSERT_TRUE(app_lib::confidential::record_segment({line, 0, 0.0, 2.0}).has_value());
  app_lib::confidential::finalize_active_session("sentinel-1");
  (void)app_lib::summary::commands::api_detect_transcript_summary_language("sentinel-1");
  (void)app_lib::summary::service::SummaryService::detect_summary_language_from_text(line);
  (void)app_lib::summary::commands::scrubbed_custom_prompt(" Focus on " + std::string(kPromptMarker),
                                                           app_lib::confidential::ScrubOptions{});
  app_lib::confidential::discard_transcript("sentinel-1");

  namespace llm = app_lib::summary::llm_client;
  // One model call each way: key, prompts and answer carry markers.
  llm::LlmBackends backends;
  backends.builtin = [](std::filesystem::path, std::string, std::string, std::string,
                        std::optional<app_lib::runtime::CancellationToken>)
      -> boost::asio::awaitable<llm::TextResult> { co_return std::string(kAnswerMarker); };
  backends.chat_completion = [](std::string, std::string, std::string, std::optional<app_lib::runtime::CancellationToken>)
      -> boost::asio::awaitable<llm::TextResult> {
    co_return R"({"choices":[{"message":{"content":")" + std::string(kAnswerMarker) + R"("}}]})";
  };
  // NearAI takes the chat_completion path and BuiltInAI the builtin one, so the loop runs both
  // fakes.
  for (auto provider : {llm::LLMProvider::NearAI, llm::LLMProvider::BuiltInAI}) {
    llm::GenerateRequest request;
    request.provider = provider;
    request.model_name = "m";
    request.api_key = std::string(kKeyMarker);
    request.system_prompt = "Rules " + std::string(kPromptMarker);
    request.user_prompt = line;
    // The built-in provider refuses a request without a directory; the fake ignores the path, so
    // it need not exist.
    request.app_data_dir = "/nonexistent";
    auto runtime = app_lib::runtime::Runtime::current_thread();
    auto out = runtime.block_on(llm::generate_summary(std::move(request), backends));
    ASSERT_TRUE(out.has_value()) << out.error();
    // Shows that the marked answer really went through the client, without which its absence from
    // the log would prove nothing.
    EXPECT_EQ(out->text, kAnswerMarker);
  }
  // The capture works: the client logged its request line.
  EXPECT_TRUE(sink.contains(Level::info, llm::kLlmTarget, "🐞 LLM Request to Private cloud (verified enclave): model=m"));
  // The scan covers records from all the calls above, the language detection and prompt scrubbing
  // included.
  for (const auto& record : sink.records()) {
    EXPECT_EQ(record.message.find(kTranscriptMarker), std::string::npos) << record.target << ": " << record.message;
    for (std::string_view marker : {kPromptMarker, kKeyMarker, kAnswerMarker}) {
      EXPECT_EQ(record.message.find(marker), std::string::npos) << record.target << ": " << record.message;
    }
  }
}

}  // namespace
