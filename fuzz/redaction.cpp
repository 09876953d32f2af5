// Personal-data redaction: scrubbing and counting under every choice of
// categories.
#include "confidential/redaction.h"
#include "fuzz_support.h"

namespace confidential = app_lib::confidential;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [control, text] = fuzz::steer(data, size);
  confidential::ScrubOptions options;
  options.emails = control & 1;
  options.phones = control & 2;
  options.urls = control & 4;
  options.numbers = control & 8;
  // Tight limits reach the fail-closed path.
  confidential::MatchLimits limits;
  if (control & 0x10) limits = {.match_limit = 2000, .depth_limit = 200, .heap_limit_kib = 64};
  auto scrubbed = confidential::scrub_pii_with(text, options, limits);
  if (!scrubbed) {
    fuzz::require(scrubbed.error() == confidential::kRedactionFailed, "a failure other than the fixed text");
    return 0;
  }
  // The shortest match a rule takes is six bytes ("a@b.cc") and its token is
  // seven ("[EMAIL]"), so nothing grows by more than a seventh plus one token.
  fuzz::require(scrubbed->size() <= text.size() + text.size() / 6 + 8, "redaction grew the text beyond its bound");
  if (!options.emails && !options.phones && !options.urls && !options.numbers) {
    fuzz::require(*scrubbed == text, "nothing enabled, yet the text changed");
  }
  if (options.emails && options.phones && options.urls && options.numbers) {
    if (auto counts = confidential::count_pii(text, limits)) {
      const bool none = counts->emails + counts->phones + counts->urls + counts->numbers == 0;
      fuzz::require(none == (*scrubbed == text), "counting and scrubbing disagree about whether anything matched");
    }
  }
  return 0;
}
