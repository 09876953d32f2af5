// The result record of a note run as stored in the notebook: the reader of
// its English cache, and the look-up that decides whether a later run may
// reuse it.
#include <cmath>

#include "common/json.h"
#include "fuzz_support.h"
#include "summary/result_record.h"

namespace service = app_lib::summary::service;
namespace common = app_lib::common;

namespace {

bool finite(const std::optional<float>& value) { return !value || std::isfinite(*value); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [control, stored] = fuzz::steer(data, size);
  if (auto doc = common::parse_strict(stored)) {
    const nlohmann::ordered_json* member = doc->is_object() && doc->contains("english_cache") ? &(*doc)["english_cache"]
                                                                                              : &*doc;
    if (auto cache = service::EnglishSummaryCache::from_json(*member)) {
      // Floats beyond the 32-bit range are refused at decoding by a separate
      // change; until then they read as infinity and write as null.
      if (finite(cache->source.temperature) && finite(cache->source.top_p)) {
        auto reread = common::parse_strict(common::dump_compact(cache->to_json()));
        if (!reread) fuzz::fail("a written cache is not JSON");
        auto again = service::EnglishSummaryCache::from_json(*reread);
        if (!again) fuzz::fail("a written cache does not read back");
        fuzz::require(again->markdown == cache->markdown && again->source == cache->source &&
                          again->output_language == cache->output_language,
                      "a cache changes over a round trip");
      }
      // The record's own source always matches itself.
      const std::string_view languages[] = {"fr", "de", "en", "xx"};
      (void)service::extract_cached_english_markdown(stored, cache->source, languages[control % 4]);
    }
  }
  service::SummaryCacheSource expected;
  (void)service::extract_cached_english_markdown(stored, expected, control & 1 ? "fr" : "en");
  return 0;
}
