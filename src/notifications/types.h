#pragma once
// The notification vocabulary: the record the back end builds or the page
// sends, and the user's settings with their consent record, read strictly
// and written in their fixed key order.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::notifications {

struct RecordingStarted {};
struct RecordingStopped {};
struct RecordingPaused {};
struct RecordingResumed {};
struct TranscriptionComplete {};
struct MeetingReminder { std::uint64_t minutes = 0; };
struct SystemError { std::string message; };
struct Test {};

using NotificationType = std::variant<RecordingStarted, RecordingStopped, RecordingPaused, RecordingResumed,
                                      TranscriptionComplete, MeetingReminder, SystemError, Test>;

enum class NotificationPriority { Low, Normal, High, Critical };

struct NotificationTimeout {
  enum class Kind { Never, Seconds, Default } kind = Kind::Default;
  std::uint64_t seconds = 0;
};

enum class NotificationActionType { Button, Reply };

struct NotificationAction {
  std::string id;
  std::string title;
  NotificationActionType action_type = NotificationActionType::Button;
};

struct Notification {
  std::optional<std::string> id;
  std::string title;
  std::string body;
  NotificationType notification_type;
  NotificationPriority priority = NotificationPriority::Normal;
  NotificationTimeout timeout;
  std::optional<std::string> icon;
  bool sound = true;
  std::vector<NotificationAction> actions;

  // id, icon none; no actions; sound on; Normal; Default timeout.
  static Notification make(std::string title, std::string body, NotificationType type);
  // The session-started notice; the meeting name goes into the body as is
  // (the desktop layer escapes it for markup).
  static Notification recording_started(const std::optional<std::string>& meeting_name);
  static Notification recording_stopped();
  static Notification test();

  // Unknown keys ignored; required keys checked in a fixed order, so the
  // first missing one is named.
  static std::expected<Notification, std::string> decode(const nlohmann::ordered_json& json);
};

inline constexpr char kTitle[] = "Fennelstow";

// "RecordingStarted", "MeetingReminder(15)", "SystemError(\"disk full\")".
std::string debug_form(const NotificationType& type);

std::expected<NotificationType, std::string> decode_type(const nlohmann::ordered_json& json);

struct NotificationPreferences {
  bool show_recording_started = false;
  bool show_recording_stopped = false;
  bool show_recording_paused = true;
  bool show_recording_resumed = true;
  bool show_transcription_complete = true;
  bool show_meeting_reminders = true;
  bool show_system_errors = true;
  std::vector<std::uint64_t> meeting_reminder_minutes{15, 5};
  bool operator==(const NotificationPreferences&) const = default;
};

struct NotificationSettings {
  bool recording_notifications = true;
  bool time_based_reminders = true;
  bool meeting_reminders = true;
  bool respect_do_not_disturb = true;
  bool notification_sound = true;
  bool system_permission_granted = false;
  bool consent_given = false;
  bool manual_dnd_mode = false;
  NotificationPreferences notification_preferences;
  bool operator==(const NotificationSettings&) const = default;

  // Every field required, any layout and key order, extra keys ignored.
  static std::expected<NotificationSettings, std::string> decode(const nlohmann::ordered_json& json);
  nlohmann::ordered_json to_json() const;
};

// The settings file's text: the whole document strictly parsed, then decoded.
std::expected<NotificationSettings, std::string> parse_settings_file(std::string_view text);
// Two-space indentation, fixed key order, one list element a line, no
// final line feed.
std::string settings_file_text(const NotificationSettings& settings);

// The per-type switch that governs `type`; none for Test (always allowed).
std::optional<bool> type_switch(const NotificationPreferences& preferences, const NotificationType& type);

}  // namespace app_lib::notifications
