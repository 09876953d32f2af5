#pragma once
// Structured command arguments decoded by the table. RecordingArgs and
// ScrubOptions follow their final field rules; the others keep their JSON
// object as it came until their modules define their fields.
#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"
#include "confidential/redaction.h"
#include "notifications/types.h"
#include "onboarding/status.h"

namespace app_lib::commands {

// The argument of stop_recording: {"save_path": text}; other keys ignored.
struct RecordingArgs {
  std::string save_path;
  static std::expected<RecordingArgs, std::string> decode(const nlohmann::ordered_json& value);
};

// The categories to scrub before text leaves the session store: the
// session store's own flags (a ScrubOptions is one), read by its reader,
// except that as a command argument only the object form is accepted.
struct ScrubOptions : confidential::ScrubOptions {
  static std::expected<ScrubOptions, std::string> decode(const nlohmann::ordered_json& value);
  bool operator==(const ScrubOptions&) const = default;
};

// A JSON object kept whole; Name is the record's name in error texts.
template <class Tag>
struct JsonRecord {
  nlohmann::ordered_json value;
  static std::expected<JsonRecord, std::string> decode(const nlohmann::ordered_json& json) {
    if (!json.is_object()) return std::unexpected(common::invalid_type(json, std::string("struct ") + Tag::name));
    return JsonRecord{json};
  }
};

struct RecordingPreferencesTag { static constexpr const char* name = "RecordingPreferences"; };
struct OnboardingStatusTag { static constexpr const char* name = "OnboardingStatus"; };

using RecordingPreferences = JsonRecord<RecordingPreferencesTag>;
// Read strictly by its module, so a bad record fails in argument reading.
using OnboardingStatus = onboarding::OnboardingStatus;
using Notification = notifications::Notification;
using NotificationSettings = notifications::NotificationSettings;

// The feedback purpose: any JSON value; no field of the feedback form carries it.
struct Purpose {
  nlohmann::ordered_json value;
  static std::expected<Purpose, std::string> decode(const nlohmann::ordered_json& json) { return Purpose{json}; }
};

}  // namespace app_lib::commands
