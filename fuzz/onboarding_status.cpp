// The first-run progress record of "onboarding-status.json".
#include "common/json.h"
#include "fuzz_support.h"
#include "onboarding/status.h"

using app_lib::onboarding::OnboardingStatus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = app_lib::common::parse_strict(fuzz::text(data, size));
  // Only the record decoder is under test, so text that is not JSON ends the run without a check.
  if (!json) return 0;
  auto status = OnboardingStatus::decode(*json);
  if (!status) {
    fuzz::require(!status.error().empty(), "an empty reader error");
    return 0;
  }
  // Through text, as the store keeps it.
  auto reread = app_lib::common::parse_strict(app_lib::common::dump_compact(status->to_json()));
  // fail() does not return, so each result is known to hold a value before it is dereferenced.
  if (!reread) fuzz::fail("a written status record is not JSON");
  auto again = OnboardingStatus::decode(*reread);
  if (!again) fuzz::fail("a written status record does not read back");
  // Records are compared, not texts, so the input's spacing does not matter.
  fuzz::require(*again == *status, "a status record changes over a round trip");
  return 0;
}
