/*
 * Holds the fixed catalogue of local summary models and turns a system and a user prompt into the
 * text a model expects. Lookups by name and by path both go through the catalogue, which is built
 * afresh on each call, so the code keeps no state and needs no order of calls. A catalogue entry
 * names its prompt template, and format_prompt accepts that name and fills the template in.
 * Sampling presets travel with the entry, and a separate step clamps them to usable ranges.
 */
#include "summary/summary_engine/models.h"

#include <cmath>
#include <format>

namespace app_lib::summary::summary_engine::models {

namespace {

SamplingParams qwen_sampling() {
  return SamplingParams{.stop_tokens = {"<|im_end|>"},
                        .temperature = 0.5f,
                        .top_k = 20,
                        .top_p = 0.8f,
                        .presence_penalty = 0.3f,
                        .frequency_penalty = 0.0f,
                        .repeat_penalty = 1.05f,
                        .penalty_last_n = 256};
}

// With a repeat penalty of 1.0, the other two penalties at 0 and a window of 0 tokens, repetition
// is not penalised at all here, unlike in the Qwen preset.
SamplingParams gemma_sampling() {
  return SamplingParams{.stop_tokens = {"<end_of_turn>"},
                        .temperature = 1.0f,
                        .top_k = 64,
                        .top_p = 0.95f,
                        .presence_penalty = 0.0f,
                        .frequency_penalty = 0.0f,
                        .repeat_penalty = 1.0f,
                        .penalty_last_n = 0};
}

// The parts are joined with single slashes and no escaping, so base_url must come without a
// trailing slash and the names must already be fit for a URL.
std::string hub_url(const HubConfig& hub, std::string_view owner, std::string_view repository,
                    std::string_view file) {
  return std::format("{}/{}/{}/resolve/main/{}", hub.base_url, owner, repository, file);
}

// Works in one pass from left to right and never rescans inserted text, so a replacement that
// contains the search text cannot loop. For "a<think>b" the hit is at 1, "a" and the new text are
// copied, pos becomes 8 and the tail "b" follows.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text would match at every position without moving pos, and the loop would
  // never end.
  if (from.empty()) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // A hit always moves pos past at least one character, so 0 here means nothing was found and the
  // text can stay untouched.
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

float non_negative_or_zero(float value) {
  // NaN and both infinities must be caught first, since positive infinity would pass the
  // comparison below.
  if (!std::isfinite(value)) return 0.0f;
  return value > 0.0f ? value : 0.0f;
}

}  // namespace

// Returns a cleaned copy and leaves this object unchanged. Unusable values fall back to the
// neutral one for their field: 0 for most, but 1.0 for top_p and repeat_penalty, where 1.0 means
// no effect. A top_p of 0 or 1.2 therefore becomes 1.0.
SamplingParams SamplingParams::sanitize_for_llama_helper() const {
  SamplingParams out;
  out.stop_tokens = stop_tokens;
  out.temperature = non_negative_or_zero(temperature);
  out.top_k = top_k > 0 ? top_k : 0;
  out.top_p = (std::isfinite(top_p) && top_p > 0.0f && top_p <= 1.0f) ? top_p : 1.0f;
  out.presence_penalty = non_negative_or_zero(presence_penalty);
  out.frequency_penalty = non_negative_or_zero(frequency_penalty);
  out.repeat_penalty = (std::isfinite(repeat_penalty) && repeat_penalty > 0.0f) ? repeat_penalty : 1.0f;
  out.penalty_last_n = penalty_last_n > 0 ? penalty_last_n : 0;
  return out;
}

std::vector<ModelDef> get_available_models(const HubConfig& hub) {
  std::vector<ModelDef> models;
  models.reserve(4);
  models.push_back(ModelDef{
      .name = "qwen3.5:2b",
      .display_name = "Qwen 3.5 2B (Balanced)",
      .gguf_file = "Qwen3.5-2B-Q4_K_M.gguf",
      .prompt_template = std::string(kQwenNonThinkingTemplateName),
      .download_url = hub_url(hub, hub.qwen_owner, "Qwen3.5-2B-GGUF", "Qwen3.5-2B-Q4_K_M.gguf"),
      .sampling = qwen_sampling(),
      .description = "Balanced Qwen 3.5 model for local summaries. Higher quality with modest local requirements.",
      .size_mb = 1221,
      .context_size = 32768,
  });
  models.push_back(ModelDef{
      .name = "qwen3.5:4b",
      .display_name = "Qwen 3.5 4B (High Quality)",
      .gguf_file = "Qwen3.5-4B-Q4_K_M.gguf",
      .prompt_template = std::string(kQwenNonThinkingTemplateName),
      .download_url = hub_url(hub, hub.qwen_owner, "Qwen3.5-4B-GGUF", "Qwen3.5-4B-Q4_K_M.gguf"),
      .sampling = qwen_sampling(),
      .description =
          "High-quality Qwen 3.5 model for local summaries. Best local Qwen option in the current lineup.",
      .size_mb = 2614,
      .context_size = 32768,
  });
  // The Gemma entries are stored under a local file name that differs from the one on the hub,
  // which starts with "google_", so the two must not be derived from each other.
  models.push_back(ModelDef{
      .name = "gemma3:4b",
      .display_name = "Gemma 3 4B (Balanced)",
      .gguf_file = "gemma-3-4b-it-Q4_K_M.gguf",
      .prompt_template = std::string(kGemmaTemplateName),
      .download_url =
          hub_url(hub, hub.gemma_owner, "google_gemma-3-4b-it-GGUF", "google_gemma-3-4b-it-Q4_K_M.gguf"),
      .sampling = gemma_sampling(),
      .description = "Balanced model. Great quality/speed trade-off. Requires ~3.5GB RAM.",
      .size_mb = 2374,
      .context_size = 32768,
  });
  models.push_back(ModelDef{
      .name = "gemma3:1b",
      .display_name = "Gemma 3 1B (Fast)",
      .gguf_file = "gemma-3-1b-it-Q8_0.gguf",
      .prompt_template = std::string(kGemmaTemplateName),
      .download_url =
          hub_url(hub, hub.gemma_owner, "google_gemma-3-1b-it-GGUF", "google_gemma-3-1b-it-Q8_0.gguf"),
      .sampling = gemma_sampling(),
      .description = "Fastest model. Runs on any hardware with ~1GB RAM. Good for quick summaries.",
      .size_mb = 1019,
      .context_size = 32768,
  });
  return models;
}

std::vector<ModelDef> get_available_models() { return get_available_models(HubConfig{}); }

// Matches the exact, case-sensitive name against the default hub's catalogue, so download_url
// never reflects a custom HubConfig. Moving the entry out is fine because the list is a temporary.
std::optional<ModelDef> get_model_by_name(std::string_view name) {
  for (auto& model : get_available_models()) {
    if (model.name == name) return std::move(model);
  }
  return std::nullopt;
}

std::filesystem::path models_dir(const std::filesystem::path& base_dir) {
  return base_dir / "models" / "summary";
}

std::expected<std::filesystem::path, std::string> get_model_path(const std::filesystem::path& base_dir,
                                                                 std::string_view name) {
  const auto model = get_model_by_name(name);
  // Only catalogue names get a path, and the file name comes from the entry, so the caller's text
  // never becomes part of it. Whether the file exists is not checked.
  if (!model) return std::unexpected(std::format("Unknown model: {}", name));
  return models_dir(base_dir) / model->gguf_file;
}

std::expected<std::string, std::string> format_prompt(std::string_view template_name,
                                                      std::string_view system_prompt,
                                                      std::string_view user_prompt) {
  std::string_view tpl;
  if (template_name == kGemmaTemplateName) {
    tpl = kGemmaTemplate;
  } else if (template_name == kQwenNonThinkingTemplateName) {
    tpl = kQwenNonThinkingTemplate;
  } else {
    return std::unexpected(std::format("Unknown template: {}", template_name));
  }

  // Chat markers in the user's text are broken up with spaces, so that the model does not read
  // them as the end of a turn or the start of a new one. This happens on a copy before insertion,
  // as the template's own markers must stay intact.
  std::string user(user_prompt);
  replace_all(user, "<|im_start|>", "< |im_start| >");
  replace_all(user, "<|im_end|>", "< |im_end| >");
  replace_all(user, "<start_of_turn>", "< start_of_turn >");
  replace_all(user, "<end_of_turn>", "< end_of_turn >");
  replace_all(user, "<think>", "< think >");
  replace_all(user, "</think>", "< /think >");

  std::string prompt(tpl);
  // The system prompt goes in first, so a literal "{system_prompt}" inside the user's text is left
  // as it is.
  replace_all(prompt, "{system_prompt}", system_prompt);
  replace_all(prompt, "{user_prompt}", user);
  return prompt;
}

}  // namespace app_lib::summary::summary_engine::models
