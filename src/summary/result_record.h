#pragma once
// The result record a finished note run stores in summary_processes.result,
// with the English notes of the run and fingerprints of the inputs that made
// them, so that a later run in another language can reuse them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "summary/templates/types.h"

namespace app_lib::summary::service {

// FNV-1a 64 of the bytes as 16 lower-case hex digits, ":", the byte count.
std::string text_fingerprint(std::string_view text);

struct SummaryCacheSource {
  std::string transcript_fingerprint;
  std::string custom_prompt_fingerprint;
  std::string privacy_rules_fingerprint;
  std::string template_id;
  std::string template_fingerprint;
  std::uint64_t token_threshold = 0;
  std::string model_provider;
  std::string model_name;
  std::optional<std::string> ollama_endpoint;
  std::optional<std::string> custom_openai_endpoint;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;

  bool operator==(const SummaryCacheSource&) const = default;

  nlohmann::ordered_json to_json() const;
  // Nothing when the value is not a readable source.
  static std::optional<SummaryCacheSource> from_json(const nlohmann::ordered_json& value);
};

struct EnglishSummaryCache {
  std::string markdown;
  SummaryCacheSource source;
  std::optional<std::string> output_language;

  nlohmann::ordered_json to_json() const;
  static std::optional<EnglishSummaryCache> from_json(const nlohmann::ordered_json& value);
};

std::string template_cache_fingerprint(const templates::types::Template& tpl);

SummaryCacheSource build_summary_cache_source(std::string_view transcript, std::string_view custom_prompt,
                                              std::string_view privacy_rules, std::string template_fingerprint,
                                              std::string model_provider, std::string model_name,
                                              std::optional<std::string> ollama_endpoint,
                                              std::optional<std::string> custom_openai_endpoint,
                                              std::optional<std::uint32_t> max_tokens,
                                              std::optional<float> temperature, std::optional<float> top_p,
                                              std::uint64_t token_threshold);

// The record, or the error of the visibility checks.
std::expected<nlohmann::ordered_json, std::string> build_summary_result_json(
    std::string_view final_markdown, std::string_view english_markdown, SummaryCacheSource source,
    std::optional<std::string_view> summary_language, bool reasoning_stripped, bool normalization_fallback);

// Reusable English notes (as stored), nothing, or the parse error of a
// stored text that is not JSON.
std::expected<std::optional<std::string>, std::string> extract_cached_english_markdown(
    std::string_view stored_result, const SummaryCacheSource& expected,
    std::optional<std::string_view> summary_language);

}  // namespace app_lib::summary::service
