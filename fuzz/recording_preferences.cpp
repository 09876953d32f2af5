// The recording preferences as the store file "recording_preferences.json"
// keeps them: the file's object, then the record under "preferences".
#include "audio/recording/preferences.h"
#include "common/json.h"
#include "fuzz_support.h"

namespace recording = app_lib::audio::recording;
namespace common = app_lib::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = common::parse_strict(fuzz::text(data, size));
  if (!file) return 0;
  // Without the key, the whole document is taken as the record, so a bare record reaches the
  // reader too. The contains test comes before the lookup because operator[] on a mutable object
  // would insert a missing key.
  const auto* record = file->is_object() && file->contains(recording::kPreferencesKey)
                           ? &(*file)[std::string(recording::kPreferencesKey)]
                           : &*file;
  auto preferences = recording::RecordingPreferences::from_json(*record);
  if (!preferences) {
    fuzz::require(!preferences.error().empty(), "an empty reader error");
    return 0;
  }
  // to_json gives the record alone, not wrapped in the file's object, so the second reading goes
  // straight to from_json.
  auto reread = common::parse_strict(common::dump_compact(recording::to_json(*preferences)));
  if (!reread) fuzz::fail("written preferences are not JSON");
  auto again = recording::RecordingPreferences::from_json(*reread);
  if (!again) fuzz::fail("written preferences do not read back");
  // Compares the decoded preferences, so anything the reader ignored in the input plays no part.
  fuzz::require(*again == *preferences, "preferences change over a round trip");
  return 0;
}
