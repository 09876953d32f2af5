// URL validation for links handed to the desktop.
#include "api/links.h"
#include "fuzz_support.h"

namespace api = app_lib::api;

// Validates the input once and, if it is accepted, validates the result again. A refusal ends the
// run after its error text is checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto link = api::validate_external_url(fuzz::text(data, size));
  if (!link) {
    fuzz::require(link.error() == api::kInvalidUrl || link.error() == api::kOnlyHttps ||
                      link.error() == api::kNoCredentials,
                  "an error other than the three fixed texts");
    return 0;
  }
  fuzz::require(link->starts_with("https://"), "an accepted link that is not https");
  // Both bounds are exclusive, so 0x21 to 0x7e pass while a space (0x20) and DEL (0x7f) fail. The
  // cast makes a byte such as 0xC3 compare as 195 even where char is signed.
  for (char c : *link) {
    fuzz::require(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f,
                  "an accepted link with a control, space or non-ASCII byte");
  }
  // The normalised form is a fixed point.
  auto again = api::validate_external_url(*link);
  fuzz::require(again && *again == *link, "the normalised link does not validate to itself");
  return 0;
}
