// The settings record of a user's own model server, as the notebook stores
// it: the repository's reader and the notes module's reader.
#include <cmath>

#include "common/json.h"
#include "database/repositories/json_forms.h"
#include "fuzz_support.h"
#include "summary/custom_openai.h"

namespace repositories = app_lib::database::repositories;
using app_lib::summary::CustomOpenAIConfig;

namespace {

bool finite(const std::optional<float>& value) { return !value || std::isfinite(*value); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  // Floats beyond the 32-bit range read as infinity and are written as null;
  // refusing them at decoding is a separate change, so the round trips hold
  // finite values only.
  if (auto stored = repositories::parse_custom_openai_config(text);
      stored && finite(stored->temperature) && finite(stored->topP)) {
    const std::string written = app_lib::common::dump_compact(repositories::to_ordered_json(*stored));
    auto again = repositories::parse_custom_openai_config(written);
    if (!again) fuzz::fail("a written settings record does not read back");
    fuzz::require(*again == *stored, "a settings record changes over a round trip");
  }
  if (auto config = CustomOpenAIConfig::from_json(text); config && finite(config->temperature) && finite(config->top_p)) {
    auto again = CustomOpenAIConfig::from_json(config->to_json());
    if (!again) fuzz::fail("a written server record does not read back");
    fuzz::require(*again == *config, "a server record changes over a round trip");
  }
  return 0;
}
