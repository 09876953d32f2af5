#pragma once
// The fixed catalogue of built-in GGUF models: display texts, file names,
// download locations, sizes, context sizes, prompt templates and sampling
// parameters, plus the prompt formatting and the sampling clamp applied
// before parameters reach the llama-helper sidecar.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::summary::summary_engine::models {

struct SamplingParams {
  std::vector<std::string> stop_tokens;
  float temperature = 0.0f;
  std::int32_t top_k = 0;
  float top_p = 1.0f;
  float presence_penalty = 0.0f;
  float frequency_penalty = 0.0f;
  float repeat_penalty = 1.0f;
  std::int32_t penalty_last_n = 0;

  // A copy whose every value the sidecar can use: non-finite or negative
  // temperatures and penalties become 0, top_p outside (0, 1] and a
  // repeat_penalty that is not positive become 1, negative counts become 0.
  SamplingParams sanitize_for_llama_helper() const;

  bool operator==(const SamplingParams&) const = default;
};

struct ModelDef {
  std::string name;          // identifier, e.g. "qwen3.5:4b"
  std::string display_name;  // shown to the user
  std::string gguf_file;     // file name in <app data>/models/summary
  std::string prompt_template;
  std::string download_url;
  SamplingParams sampling;
  std::string description;
  std::uint64_t size_mb = 0;  // MB of 2^20 bytes
  std::uint32_t context_size = 0;

  bool operator==(const ModelDef&) const = default;
};

// Where downloads come from: <base_url>/<owner>/<repository>/resolve/main/<file>.
struct HubConfig {
  std::string base_url = "https://huggingface.co";
  std::string qwen_owner = "unsloth";
  std::string gemma_owner = "bartowski";
};

inline constexpr std::string_view kQwenNonThinkingTemplateName = "qwen3.5_nonthinking";
inline constexpr std::string_view kGemmaTemplateName = "gemma3";

inline constexpr std::string_view kQwenNonThinkingTemplate =
    "<|im_start|>system\n{system_prompt}<|im_end|>\n<|im_start|>user\n{user_prompt}<|im_end|>\n"
    "<|im_start|>assistant\n<think>\n\n</think>\n\n";
inline constexpr std::string_view kGemmaTemplate =
    "<start_of_turn>user\n{system_prompt}<end_of_turn>\n<start_of_turn>user\n{user_prompt}<end_of_turn>\n"
    "<start_of_turn>model\n";

// The control tokens the two templates use; the sidecar reads only these as
// special tokens, and format_prompt defuses them in user text.
inline constexpr std::string_view kTemplateControlTokens[] = {
    "<|im_start|>", "<|im_end|>", "<start_of_turn>", "<end_of_turn>", "<think>", "</think>"};

// The four catalogue models in catalogue order, built fresh on every call.
std::vector<ModelDef> get_available_models();
std::vector<ModelDef> get_available_models(const HubConfig& hub);

// Exact, case-sensitive match on `name`.
std::optional<ModelDef> get_model_by_name(std::string_view name);

// base/models/summary/<gguf_file>; "Unknown model: {name}" outside the
// catalogue. Does not look at the file system.
std::expected<std::filesystem::path, std::string> get_model_path(const std::filesystem::path& base_dir,
                                                                 std::string_view name);

// The folder that holds the built-in model files: base/models/summary.
std::filesystem::path models_dir(const std::filesystem::path& base_dir);

// Fills a template by name; "Unknown template: {name}" for any other name.
// Control tokens in the user prompt are defused; the system prompt, which is
// the application's own text, is not.
std::expected<std::string, std::string> format_prompt(std::string_view template_name,
                                                      std::string_view system_prompt,
                                                      std::string_view user_prompt);

}  // namespace app_lib::summary::summary_engine::models
