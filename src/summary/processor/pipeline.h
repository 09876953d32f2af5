#pragma once
// The note pipeline: one meeting's scrubbed transcript becomes Markdown notes
// through a fixed, strictly sequential series of model passes (chunk
// summaries, combine, final template pass, then translation or English
// normalisation). Every call goes through llm_client::generate_summary and
// every answer through the clean-up. Nothing here logs a prompt, a transcript
// or an answer.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "summary/llm_client.h"
#include "summary/templates/types.h"

namespace app_lib::summary::processor {

inline constexpr std::string_view kPipelineTarget = "app_lib::summary::processor";

inline constexpr double kTokensPerChar = 0.35;
inline constexpr std::uint64_t kPromptReserveTokens = 300;
inline constexpr std::uint64_t kChunkOverlapTokens = 100;
inline constexpr int kMaxChunkAttempts = 2;
inline constexpr std::string_view kChunkSeparator = "\n---\n";
inline constexpr std::string_view kTemplateId = "confidential_meeting";
inline constexpr std::string_view kEnglishOutputRule =
    "**Write the summary/report in English regardless of transcript language; non-English prose is invalid.**";
inline constexpr std::string_view kCancelledError = "Summary generation was cancelled";
inline constexpr std::string_view kNoChunksError =
    "Multi-level summarization failed: No chunks were processed successfully.";

// What every model call of one run shares.
struct CallSettings {
  llm_client::LLMProvider provider = llm_client::LLMProvider::BuiltInAI;
  std::string model_name;
  std::string api_key;  // empty for the built-in model
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<runtime::CancellationToken> token;
  // The model back ends; null means llm_client::default_backends().
  std::shared_ptr<const llm_client::LlmBackends> backends;
};

// The rest of one run's inputs.
struct MeetingSummaryInputs {
  std::string transcript;     // already scrubbed
  std::string custom_prompt;  // user context for the final pass; may be empty
  templates::types::Template template_;
  std::string privacy_rules;         // processor::privacy_rules of the run's scrub choices
  std::uint64_t token_threshold = 0; // estimated tokens from which the transcript is chunked
  std::optional<std::string> summary_language;
  std::optional<std::string> detected_language;
  std::optional<std::string> cached_english_markdown;
};

struct GeneratedMeetingSummary {
  std::string markdown;          // the notes to show
  std::string english_markdown;  // the notes before translation (the English cache)
  std::uint64_t chunk_count = 1;
  bool reasoning_stripped = false;
  bool normalization_fallback = false;
  bool operator==(const GeneratedMeetingSummary&) const = default;
};

// A cleaned answer and whether it carried reasoning.
struct TransformedMarkdown {
  std::string text;
  bool had_reasoning = false;
  bool operator==(const TransformedMarkdown&) const = default;
};

// The English notes after the normalisation step.
struct NormalizedEnglish {
  std::string text;
  bool had_reasoning = false;
  bool fallback = false;
  bool operator==(const NormalizedEnglish&) const = default;
};

using SummaryResult = std::expected<GeneratedMeetingSummary, std::string>;
using TransformResult = std::expected<TransformedMarkdown, std::string>;

boost::asio::awaitable<SummaryResult> generate_meeting_summary(CallSettings settings, MeetingSummaryInputs inputs);

// The prompts of the passes, exactly as sent.
std::string build_chunk_summary_user_prompt(std::string_view chunk, std::string_view privacy_rules);
std::string build_combine_summary_user_prompt(std::string_view joined_summaries, std::string_view privacy_rules);
std::string build_final_system_prompt(const templates::types::Template& template_, std::string_view privacy_rules);
std::string build_final_user_prompt(std::string_view source, std::string_view custom_prompt);

// One model call and clean-up (no visibility check); a client error becomes
// "{label} failed: {error}".
boost::asio::awaitable<TransformResult> run_markdown_transform(CallSettings settings, std::string system_prompt,
                                                               std::string user_prompt, std::string label);
boost::asio::awaitable<TransformResult> translate_markdown(CallSettings settings, std::string markdown,
                                                           std::string language_name);
boost::asio::awaitable<TransformResult> normalize_markdown_to_english(CallSettings settings, std::string markdown);

std::expected<NormalizedEnglish, std::string> english_markdown_after_normalization_result(
    std::string_view pass1_markdown, const TransformResult& outcome,
    const std::optional<runtime::CancellationToken>& token);

}  // namespace app_lib::summary::processor
