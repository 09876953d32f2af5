// The scrub options record: an object of five flags or an array of them.
#include "common/json.h"
#include "confidential/redaction.h"
#include "fuzz_support.h"

namespace confidential = app_lib::confidential;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto options = confidential::parse_scrub_options(fuzz::text(data, size));
  if (!options) {
    fuzz::require(!options.error().empty(), "an empty reader error");
    return 0;
  }
  // Built by hand from the five flags, so the member names the reader expects are spelled out here
  // and must be kept in step with it.
  const nlohmann::ordered_json object = {{"emails", options->emails},   {"phones", options->phones},
                                         {"urls", options->urls},       {"numbers", options->numbers},
                                         {"names", options->names}};
  auto again = confidential::parse_scrub_options(app_lib::common::dump_compact(object));
  if (!again) fuzz::fail("written options do not read back");
  fuzz::require(*again == *options, "options change over a round trip");
  // Position alone carries the meaning in this form: true, false, false, false, true turns on
  // emails and names. Booleans in the braces make an array, where the name and value pairs above
  // make an object.
  const nlohmann::ordered_json array = {options->emails, options->phones, options->urls, options->numbers,
                                        options->names};
  // Takes the JSON value directly, while parse_scrub_options starts from text; both must arrive at
  // the same options.
  auto from_array = confidential::read_scrub_options(array);
  fuzz::require(from_array && *from_array == *options, "the array form reads differently");
  return 0;
}
