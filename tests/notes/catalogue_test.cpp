/*
 * Holds the built-in model list, the prompt templates, the clamping of sampling values and the
 * memory-based choice of a model to literal expected values, so a changed value or character fails
 * here. The catalogue tests fetch the list anew and index it by position, which makes the order of
 * the entries part of the contract. The entries tie the other parts together: they carry the
 * template names that format_prompt accepts and the sampling values that the clamp must leave
 * alone, and the recommendation returns two of their names. The tests share no state and can run
 * in any order.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "summary/summary_engine/models.h"
#include "summary/summary_engine/recommendation.h"

namespace app_lib::summary::summary_engine::models {
namespace {

TEST(Catalogue, EntriesInOrderWithTheirFixedValues) {
  const auto models = get_available_models();
  // This has to be an ASSERT: with fewer than four entries the loop below would index past the end
  // of the list.
  ASSERT_EQ(models.size(), 4u);
  struct Row {
    const char *name, *display, *file, *tpl, *url_tail, *description;
    std::uint64_t size;
  };
  // The local file name and the remote one can differ: the Gemma files carry a google_ prefix in
  // the URL but not in gguf_file.
  const Row rows[] = {
      {"qwen3.5:2b", "Qwen 3.5 2B (Balanced)", "Qwen3.5-2B-Q4_K_M.gguf", "qwen3.5_nonthinking",
       "/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf",
       "Balanced Qwen 3.5 model for local summaries. Higher quality with modest local requirements.", 1221},
      {"qwen3.5:4b", "Qwen 3.5 4B (High Quality)", "Qwen3.5-4B-Q4_K_M.gguf", "qwen3.5_nonthinking",
       "/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf",
       "High-quality Qwen 3.5 model for local summaries. Best local Qwen option in the current lineup.", 2614},
      {"gemma3:4b", "Gemma 3 4B (Balanced)", "gemma-3-4b-it-Q4_K_M.gguf", "gemma3",
       "/google_gemma-3-4b-it-GGUF/resolve/main/google_gemma-3-4b-it-Q4_K_M.gguf",
       "Balanced model. Great quality/speed trade-off. Requires ~3.5GB RAM.", 2374},
      {"gemma3:1b", "Gemma 3 1B (Fast)", "gemma-3-1b-it-Q8_0.gguf", "gemma3",
       "/google_gemma-3-1b-it-GGUF/resolve/main/google_gemma-3-1b-it-Q8_0.gguf",
       "Fastest model. Runs on any hardware with ~1GB RAM. Good for quick summaries.", 1019},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(models[i].name, rows[i].name);
    EXPECT_EQ(models[i].display_name, rows[i].display);
    EXPECT_EQ(models[i].gguf_file, rows[i].file);
    EXPECT_EQ(models[i].prompt_template, rows[i].tpl);
    // Only the scheme and the tail are compared, so the host and account between them stay open
    // here; HubIsConfigurable checks whole URLs.
    EXPECT_TRUE(models[i].download_url.starts_with("https://"));
    EXPECT_TRUE(models[i].download_url.ends_with(rows[i].url_tail)) << models[i].download_url;
    EXPECT_EQ(models[i].description, rows[i].description);
    EXPECT_EQ(models[i].size_mb, rows[i].size);
    EXPECT_EQ(models[i].context_size, 32768u);
  }
}

TEST(Catalogue, SamplingParameters) {
  const auto models = get_available_models();
  // The values fill the members by position: stop tokens, temperature, top_k, top_p, the presence
  // and frequency penalties, repeat_penalty and penalty_last_n.
  const SamplingParams qwen{{"<|im_end|>"}, 0.5f, 20, 0.8f, 0.3f, 0.0f, 1.05f, 256};
  const SamplingParams gemma{{"<end_of_turn>"}, 1.0f, 64, 0.95f, 0.0f, 0.0f, 1.0f, 0};
  EXPECT_EQ(models[0].sampling, qwen);
  EXPECT_EQ(models[1].sampling, qwen);
  EXPECT_EQ(models[2].sampling, gemma);
  EXPECT_EQ(models[3].sampling, gemma);
  // Clamping must not alter a catalogue entry, so these values, including the zero penalty_last_n
  // of Gemma, have to lie inside the accepted ranges.
  for (const auto& model : models) EXPECT_EQ(model.sampling.sanitize_for_llama_helper(), model.sampling);
}

TEST(Catalogue, HubIsConfigurable) {
  // The base comes first, then the account for the Qwen entries, then the one for the Gemma
  // entries; a URL is base, slash, account and the fixed tail.
  HubConfig hub{"http://127.0.0.1:9", "q", "g"};
  const auto models = get_available_models(hub);
  EXPECT_EQ(models[0].download_url, "http://127.0.0.1:9/q/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf");
  EXPECT_EQ(models[3].download_url,
            "http://127.0.0.1:9/g/google_gemma-3-1b-it-GGUF/resolve/main/google_gemma-3-1b-it-Q8_0.gguf");
}

TEST(Catalogue, LookupIsExact) {
  ASSERT_TRUE(get_model_by_name("qwen3.5:4b"));
  EXPECT_EQ(get_model_by_name("qwen3.5:4b")->display_name, "Qwen 3.5 4B (High Quality)");
  // Case is not folded and blanks are not trimmed, so a near miss counts as unknown, as does an
  // empty name.
  EXPECT_FALSE(get_model_by_name("Qwen3.5:4b"));
  EXPECT_FALSE(get_model_by_name("qwen3.5:4b "));
  EXPECT_FALSE(get_model_by_name(""));
}

TEST(Catalogue, ModelPath) {
  const auto path = get_model_path("/data", "gemma3:1b");
  ASSERT_TRUE(path);
  // The last part of the path is the entry's gguf_file, not the model name that was asked for.
  EXPECT_EQ(*path, std::filesystem::path("/data/models/summary/gemma-3-1b-it-Q8_0.gguf"));
  const auto unknown = get_model_path("/data", "llama:7b");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown model: llama:7b");
}

TEST(PromptFormat, TemplatesWithEmptyPrompts) {
  // The size counts the placeholders: 99 characters of the text expected below, 15 for
  // {system_prompt} and 13 for {user_prompt} make 127. A stray blank or line break in the template
  // shows up here.
  EXPECT_EQ(kQwenNonThinkingTemplate.size(), 127u);
  EXPECT_EQ(kGemmaTemplate.size(), 117u);
  EXPECT_EQ(format_prompt("qwen3.5_nonthinking", "", "").value(),
            "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n<think>\n\n"
            "</think>\n\n");
  // The Gemma layout has no system turn; the system prompt is sent as a first user turn of its
  // own.
  EXPECT_EQ(format_prompt("gemma3", "S", "U").value(),
            "<start_of_turn>user\nS<end_of_turn>\n<start_of_turn>user\nU<end_of_turn>\n<start_of_turn>model\n");
}

TEST(PromptFormat, DefusesControlTokensInUserTextOnly) {
  const std::string tokens = "<|im_start|><|im_end|><start_of_turn><end_of_turn><think></think>";
  // A space inside each angle bracket breaks the token but keeps the text readable, so <think>
  // becomes < think >.
  const std::string defused =
      "< |im_start| >< |im_end| >< start_of_turn >< end_of_turn >< think >< /think >";
  for (const char* tpl : {"qwen3.5_nonthinking", "gemma3"}) {
    SCOPED_TRACE(tpl);
    // Both prompts carry the same tokens, and the "sys " and "user " prefixes tell the two copies
    // apart in the result. The system prompt must come through unchanged.
    const std::string prompt = format_prompt(tpl, "sys " + tokens, "user " + tokens).value();
    EXPECT_NE(prompt.find("sys " + tokens), std::string::npos);
    EXPECT_NE(prompt.find("user " + defused), std::string::npos);
  }
}

// The second substitution also sees text the first one inserted: {user_prompt} inside the system
// prompt is replaced, while {system_prompt} inside the user prompt stays literal because its pass
// is already over.
TEST(PromptFormat, PlaceholderOrder) {
  // The user prompt is filled in after the system prompt.
  EXPECT_EQ(format_prompt("gemma3", "a {user_prompt} b", "{system_prompt}").value(),
            "<start_of_turn>user\na {system_prompt} b<end_of_turn>\n<start_of_turn>user\n{system_prompt}"
            "<end_of_turn>\n<start_of_turn>model\n");
}

TEST(PromptFormat, UnknownTemplate) {
  for (const char* name : {"", "Gemma3", "chatml"}) {
    const auto result = format_prompt(name, "s", "u");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string("Unknown template: ") + name);
  }
}

TEST(Sanitize, ClampTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each number here is out of range or not finite, so each must fall back: top_p and
  // repeat_penalty to 1, the others to 0.
  SamplingParams in{{"x"}, nan, -5, 0.0f, inf, -1.0f, 0.0f, -5};
  SamplingParams out = in.sanitize_for_llama_helper();
  EXPECT_EQ(out.stop_tokens, std::vector<std::string>{"x"});
  EXPECT_EQ(out.temperature, 0.0f);
  EXPECT_EQ(out.top_k, 0);
  EXPECT_EQ(out.top_p, 1.0f);
  EXPECT_EQ(out.presence_penalty, 0.0f);
  EXPECT_EQ(out.frequency_penalty, 0.0f);
  EXPECT_EQ(out.repeat_penalty, 1.0f);
  EXPECT_EQ(out.penalty_last_n, 0);

  struct Case {
    float top_p, expected_top_p, repeat, expected_repeat, temperature, expected_temperature;
  };
  // The rows mix bad values with good ones to show that the members are clamped independently:
  // top_p 1.5 drops to 1, whereas 0.25 and a temperature of 2 pass unchanged.
  for (const Case& c : {Case{1.5f, 1.0f, -2.0f, 1.0f, -1.0f, 0.0f}, Case{1.0f, 1.0f, 1.3f, 1.3f, 0.7f, 0.7f},
                        Case{-inf, 1.0f, inf, 1.0f, inf, 0.0f}, Case{0.25f, 0.25f, nan, 1.0f, 2.0f, 2.0f}}) {
    SamplingParams p;
    p.top_p = c.top_p;
    p.repeat_penalty = c.repeat;
    p.temperature = c.temperature;
    const SamplingParams s = p.sanitize_for_llama_helper();
    EXPECT_EQ(s.top_p, c.expected_top_p);
    EXPECT_EQ(s.repeat_penalty, c.expected_repeat);
    EXPECT_EQ(s.temperature, c.expected_temperature);
  }
}

TEST(Recommendation, MemoryThreshold) {
  using commands::recommended_summary_model_for_memory;
  // The sink has to exist before the calls whose log line is looked up below.
  common::log::CaptureSink capture;
  // The threshold is inclusive: 15,032,385,536 bytes are exactly 14 GiB, and one byte less selects
  // the smaller model. That second call also logs 13 GB, since the size is rounded down.
  EXPECT_EQ(recommended_summary_model_for_memory(15'032'385'536ULL), "qwen3.5:4b");
  EXPECT_EQ(recommended_summary_model_for_memory(15'032'385'535ULL), "qwen3.5:2b");
  EXPECT_EQ(recommended_summary_model_for_memory(8ULL << 30), "qwen3.5:2b");
  EXPECT_TRUE(capture.contains(common::log::Level::info, "app_lib::summary::summary_engine::commands",
                               "System RAM detected: 13 GB, Platform: Linux"));
  const std::string live = commands::get_recommended_summary_model_for_current_system();
  // The answer depends on the memory of the machine running the test, so either name is accepted.
  EXPECT_TRUE(live == "qwen3.5:4b" || live == "qwen3.5:2b");
}

}  // namespace
}  // namespace app_lib::summary::summary_engine::models
