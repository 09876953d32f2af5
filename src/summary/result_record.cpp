/*
 * Builds the JSON record of a finished note run, and later decides whether its English notes can
 * serve a run in another language. Writing cleans both Markdown texts, checks that something
 * visible remains, and stores the English one beside a snapshot of the inputs: fingerprints of the
 * texts and the model settings as they are. Reading rebuilds that snapshot and compares it with
 * one made for the new run, so a difference in any member means no reuse. The to_json and
 * from_json pairs must therefore agree on keys and carry values through exactly.
 */
#include "summary/result_record.h"

#include <format>

#include "common/json.h"
#include "summary/processor/chunker.h"
#include "summary/processor/cleanup.h"
#include "summary/processor/text_utils.h"
#include "summary/templates/defaults.h"

namespace app_lib::summary::service {

namespace {

using nlohmann::ordered_json;

// Writes an absent value as null instead of leaving the key out; read_optional turns null back
// into absent.
ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Reads one object's members with every key counted once (the strict parser
// already refuses repeated keys); false on a wrong type or missing member.
bool read_text(const ordered_json& object, const char* key, std::string& out, bool required = true) {
  const auto it = object.find(key);
  // A missing optional key leaves out as it was. A key that is present must be a string even when
  // not required, so null is refused.
  if (it == object.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Missing and null both succeed and leave out untouched. A present value for which get answers
// nothing fails the whole read, so a malformed setting is never mistaken for an unset one.
template <class T, class Get>
bool read_optional(const ordered_json& object, const char* key, std::optional<T>& out, Get get) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  auto value = get(*it);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

// Both the stored record and the reuse check pass through here, so languages are compared by name,
// and spaces around a code make no difference.
std::optional<std::string> output_language_name(std::optional<std::string_view> language) {
  if (!language) return std::nullopt;
  return processor::language_name_from_code(processor::trim_unicode(*language));
}

}  // namespace

std::string text_fingerprint(std::string_view text) {
  // The XOR comes before the multiplication, which is what makes this FNV-1a, and the product is
  // meant to wrap modulo 2^64. Empty text skips the loop and gives "cbf29ce484222325:0".
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The byte must be unsigned: as a signed char, 0xC3 would widen to 0xFFFFFFFFFFFFFFC3 before the
  // XOR and change the hash.
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  // The byte count keeps texts of different lengths apart even if their hashes are equal. These
  // strings are stored, so a change of format makes existing caches miss.
  return std::format("{:016x}:{}", hash, text.size());
}

// A member added to the struct must be added here and in from_json too. Otherwise it reads back as
// its default and the comparison fails whenever the real value differs.
ordered_json SummaryCacheSource::to_json() const {
  ordered_json object = ordered_json::object();
  object["transcript_fingerprint"] = transcript_fingerprint;
  object["custom_prompt_fingerprint"] = custom_prompt_fingerprint;
  object["privacy_rules_fingerprint"] = privacy_rules_fingerprint;
  object["template_id"] = template_id;
  object["template_fingerprint"] = template_fingerprint;
  object["token_threshold"] = token_threshold;
  object["model_provider"] = model_provider;
  object["model_name"] = model_name;
  object["ollama_endpoint"] = optional_text(ollama_endpoint);
  object["custom_openai_endpoint"] = optional_text(custom_openai_endpoint);
  object["max_tokens"] = max_tokens ? ordered_json(*max_tokens) : ordered_json(nullptr);
  // Floats are compared exactly after the round trip, so they are written with f32_json and read
  // with get_f32; a value altered on the way would prevent reuse.
  object["temperature"] = temperature ? common::f32_json(*temperature) : ordered_json(nullptr);
  object["top_p"] = top_p ? common::f32_json(*top_p) : ordered_json(nullptr);
  return object;
}

// All or nothing: one missing required member or one wrong type rejects the source, so a partly
// filled one never reaches the comparison.
std::optional<SummaryCacheSource> SummaryCacheSource::from_json(const ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  SummaryCacheSource source;
  const auto text = [](const ordered_json& v) { return common::get_string(v); };
  const auto f32 = [](const ordered_json& v) { return common::get_f32(v); };
  const auto threshold = value.find("token_threshold");
  if (threshold == value.end()) return std::nullopt;
  auto threshold_value = common::get_u64(*threshold);
  if (!threshold_value) return std::nullopt;
  source.token_threshold = *threshold_value;
  // Of the texts, only privacy_rules_fingerprint may be missing. It then stays empty, which never
  // equals a built source, because even empty rules have a fingerprint that is not empty. Such a
  // record is readable but not reused.
  if (!read_text(value, "transcript_fingerprint", source.transcript_fingerprint) ||
      !read_text(value, "custom_prompt_fingerprint", source.custom_prompt_fingerprint) ||
      !read_text(value, "privacy_rules_fingerprint", source.privacy_rules_fingerprint, false) ||
      !read_text(value, "template_id", source.template_id) ||
      !read_text(value, "template_fingerprint", source.template_fingerprint) ||
      !read_text(value, "model_provider", source.model_provider) ||
      !read_text(value, "model_name", source.model_name) ||
      !read_optional(value, "ollama_endpoint", source.ollama_endpoint, text) ||
      !read_optional(value, "custom_openai_endpoint", source.custom_openai_endpoint, text) ||
      !read_optional(value, "max_tokens", source.max_tokens, [](const ordered_json& v) { return common::get_u32(v); }) ||
      !read_optional(value, "temperature", source.temperature, f32) ||
      !read_optional(value, "top_p", source.top_p, f32)) {
    return std::nullopt;
  }
  return source;
}

ordered_json EnglishSummaryCache::to_json() const {
  ordered_json object = ordered_json::object();
  object["markdown"] = markdown;
  object["source"] = source.to_json();
  // This is the language of the final notes made in the same run, not of the markdown member,
  // which is English.
  object["output_language"] = optional_text(output_language);
  return object;
}

std::optional<EnglishSummaryCache> EnglishSummaryCache::from_json(const ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  EnglishSummaryCache cache;
  if (!read_text(value, "markdown", cache.markdown)) return std::nullopt;
  const auto source = value.find("source");
  if (source == value.end()) return std::nullopt;
  auto parsed = SummaryCacheSource::from_json(*source);
  if (!parsed) return std::nullopt;
  cache.source = std::move(*parsed);
  // A missing or null language is accepted and stays absent; extract_cached_english_markdown then
  // skips its language comparison.
  if (!read_optional(value, "output_language", cache.output_language,
                     [](const ordered_json& v) { return common::get_string(v); })) {
    return std::nullopt;
  }
  return cache;
}

std::string template_cache_fingerprint(const templates::types::Template& tpl) {
  // The divider keeps the two parts apart. Without it, "ab" with "c" and "a" with "bc" would join
  // to the same text and share a fingerprint.
  return text_fingerprint(tpl.to_markdown_structure() + "\n---SECTION-INSTRUCTIONS---\n" +
                          tpl.to_section_instructions());
}

// Several neighbouring parameters share a type, such as the two endpoints or temperature and
// top_p, so swapped arguments compile without complaint and only show up as caches that don't
// match.
SummaryCacheSource build_summary_cache_source(std::string_view transcript, std::string_view custom_prompt,
                                              std::string_view privacy_rules, std::string template_fingerprint,
                                              std::string model_provider, std::string model_name,
                                              std::optional<std::string> ollama_endpoint,
                                              std::optional<std::string> custom_openai_endpoint,
                                              std::optional<std::uint32_t> max_tokens,
                                              std::optional<float> temperature, std::optional<float> top_p,
                                              std::uint64_t token_threshold) {
  SummaryCacheSource source;
  source.transcript_fingerprint = text_fingerprint(transcript);
  source.custom_prompt_fingerprint = text_fingerprint(custom_prompt);
  source.privacy_rules_fingerprint = text_fingerprint(privacy_rules);
  // The id is the same for each source built here; a change in the template's content shows in
  // template_fingerprint instead.
  source.template_id = std::string(templates::kDefaultTemplateId);
  source.template_fingerprint = std::move(template_fingerprint);
  source.model_provider = std::move(model_provider);
  source.model_name = std::move(model_name);
  source.ollama_endpoint = std::move(ollama_endpoint);
  source.custom_openai_endpoint = std::move(custom_openai_endpoint);
  source.max_tokens = max_tokens;
  source.temperature = temperature;
  source.top_p = top_p;
  source.token_threshold = token_threshold;
  return source;
}

// The first failed check returns its error before the record is begun, so there is no partial
// record to handle.
std::expected<ordered_json, std::string> build_summary_result_json(std::string_view final_markdown,
                                                                   std::string_view english_markdown,
                                                                   SummaryCacheSource source,
                                                                   std::optional<std::string_view> summary_language,
                                                                   bool reasoning_stripped,
                                                                   bool normalization_fallback) {
  processor::CleanedMarkdown final_clean = processor::clean_llm_markdown_detailed(final_markdown);
  if (auto error = processor::require_visible_markdown("Final summary", final_clean.text)) {
    return std::unexpected(std::move(*error));
  }

  // body and trimmed are views into final_clean.text, which must stay unchanged until body is
  // copied into the record.
  std::string_view body = final_clean.text;
  const std::string_view trimmed = processor::trim_unicode_start(final_clean.text);
  // Drops a leading level-one title; "## " does not match. For "\n# Weekly sync\n\n- Item", hash
  // is 1 and feed is 14, the rest is "\n- Item", and trimming leaves "- Item".
  if (trimmed.size() >= 2 && trimmed.starts_with("# ")) {
    const std::size_t hash = final_clean.text.find('#');
    const std::size_t feed = final_clean.text.find('\n', hash);
    // Without a line feed after the title there is no body, and the check below refuses the notes.
    body = feed == std::string::npos ? std::string_view{}
                                     : processor::trim_unicode_start(std::string_view(final_clean.text).substr(feed + 1));
  }
  // A second check is needed because "# Title" alone passes the first one, yet leaves nothing once
  // the title is gone.
  if (processor::trim_unicode(body).empty()) {
    return std::unexpected(std::string("Final summary contains no visible content after title removal"));
  }

  // The English notes are cleaned and checked in the same way but keep their title.
  processor::CleanedMarkdown english_clean = processor::clean_llm_markdown_detailed(english_markdown);
  if (auto error = processor::require_visible_markdown("English summary", english_clean.text)) {
    return std::unexpected(std::move(*error));
  }

  EnglishSummaryCache cache{std::move(english_clean.text), std::move(source), output_language_name(summary_language)};
  ordered_json record = ordered_json::object();
  record["markdown"] = std::string(body);
  record["english_cache"] = cache.to_json();
  // True when the caller already stripped reasoning or when either cleaning here removed some.
  record["reasoning_stripped"] = reasoning_stripped || final_clean.reasoning_removed || english_clean.reasoning_removed;
  record["normalization_fallback"] = normalization_fallback;
  return record;
}

std::expected<std::optional<std::string>, std::string> extract_cached_english_markdown(
    std::string_view stored_result, const SummaryCacheSource& expected,
    std::optional<std::string_view> summary_language) {
  const std::optional<std::string> none;
  if (!summary_language) return none;
  const std::optional<std::string> name = output_language_name(summary_language);
  // No language, a code without a name, and English all end here, before the stored text is
  // parsed, so a broken record raises no error for them.
  if (!name || *name == "English") return none;
  auto doc = common::parse_strict(stored_result);
  if (!doc) {
    // Valid JSON that repeats a key is an unreadable record, not a parse failure.
    if (nlohmann::json::accept(stored_result)) return none;
    return std::unexpected(std::move(doc).error());
  }
  if (!doc->is_object()) return none;
  const auto member = doc->find("english_cache");
  if (member == doc->end()) return none;
  auto cache = EnglishSummaryCache::from_json(*member);
  // An unreadable cache and a differing source are treated alike. The same transcript with
  // temperature 0.3 instead of 0.2 is already a miss.
  if (!cache || !(cache->source == expected)) return none;
  // Reuse is for a change of language only: notes stored for French serve a German run, but a
  // repeated French run gets nothing.
  if (cache->output_language && *cache->output_language == *name) return none;
  if (processor::trim_unicode(cache->markdown).empty()) return none;
  return std::optional<std::string>(std::move(cache->markdown));
}

}  // namespace app_lib::summary::service
