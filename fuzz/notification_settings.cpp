// The notification settings file "notifications.json" and the notification
// record the page sends.
#include "common/json.h"
#include "fuzz_support.h"
#include "notifications/types.h"

namespace n = app_lib::notifications;

// Tries the same text as a settings file and then as a notification; a refusal by the first reader
// does not end the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  auto settings = n::parse_settings_file(text);
  if (settings) {
    // Settings are compared as parsed values, so the written text may differ from the input.
    auto again = n::parse_settings_file(n::settings_file_text(*settings));
    if (!again) fuzz::fail("a written settings file does not read back");
    fuzz::require(*again == *settings, "settings change over a round trip");
  } else {
    fuzz::require(!settings.error().empty(), "an empty reader error");
  }
  auto json = app_lib::common::parse_strict(text);
  // Notification::decode takes parsed JSON, so text that is not JSON has nothing left to test.
  if (!json) return 0;
  auto notification = n::Notification::decode(*json);
  if (notification) {
    // Whatever type the decoder lets through must have a printable name.
    fuzz::require(!n::debug_form(notification->notification_type).empty(), "an empty type name");
  } else {
    fuzz::require(!notification.error().empty(), "an empty reader error");
  }
  return 0;
}
