// The clean-up of model answers: reasoning envelopes, trimming, one code
// fence; and the title taken from finished notes.
#include <string>

#include "fuzz_support.h"
#include "summary/processor/cleanup.h"

namespace processor = app_lib::summary::processor;

namespace {

// An answer wrapped in two fences loses one per pass by design.
bool fenced(std::string_view text) {
  return text.starts_with("```") && text.ends_with("```") && text.size() >= 6;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::text(data, size);
  const auto cleaned = processor::clean_llm_markdown_detailed(raw);
  fuzz::require(cleaned.text.size() <= raw.size(), "clean-up grew the text");
  // The linear scanners accept exactly what the reference patterns do.
  for (const auto* pattern : {&processor::THINK_ENVELOPE_REGEX, &processor::THINK_MARKER_REGEX}) {
    if (auto reference = pattern->reference_is_match(raw)) {
      fuzz::require(pattern->is_match(raw) == *reference, "a scanner and its reference pattern disagree");
    }
  }
  // Whatever passes the visibility check comes out of a second clean-up
  // unchanged.
  if (!processor::require_visible_markdown("Notes", cleaned.text) && !fenced(cleaned.text)) {
    const auto twice = processor::clean_llm_markdown_detailed(cleaned.text);
    fuzz::require(twice.text == cleaned.text && !twice.reasoning_removed, "clean-up is not idempotent");
  }
  if (auto title = processor::extract_meeting_name_from_markdown(cleaned.text)) {
    fuzz::require(title->size() <= cleaned.text.size(), "a title longer than its notes");
  }
  return 0;
}
