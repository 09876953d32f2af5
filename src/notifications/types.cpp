/*
 * Turns JSON into notifications and settings, and settings back into JSON text. The decoders check
 * an object and its keys, then hand the values to helpers: tagged splits enum values, read_flags
 * fills runs of booleans, and the common getters read scalars. The first error travels straight up
 * as text, and no partly decoded record reaches a caller. Declaration order matters throughout:
 * kVariants and type_switch follow the alternatives of NotificationType, while kPriorities and
 * kActionTypes follow their enums.
 */
#include "notifications/types.h"

#include <array>
#include <format>
#include <span>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace app_lib::notifications {

using nlohmann::ordered_json;

namespace {

// The eight names in declaration order.
constexpr std::array<std::string_view, 8> kVariants = {"RecordingStarted",      "RecordingStopped", "RecordingPaused",
                                                       "RecordingResumed",      "TranscriptionComplete",
                                                       "MeetingReminder",       "SystemError",      "Test"};

// For kPriorities the result reads Low, Normal, High or Critical, each name in backquotes. The
// separator is written before every name but the first, and becomes " or " when that name is the
// last. A single name gets no separator, and an empty list gives an empty string.
std::string list_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += std::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  return std::format("unknown variant `{}`, expected one of {}", found, list_names(names));
}

// The result points into the caller's object and is null when the key is absent. A key whose value
// is JSON null gives a non-null pointer, so callers can tell the two cases apart.
const ordered_json* field(const ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An externally tagged enum value: a bare name, or a one-key object.
struct Tagged {
  std::string name;
  // Null for a bare name; otherwise it points into the JSON being decoded, which must outlive this
  // record.
  const ordered_json* payload = nullptr;
};

// The string "Low" gives the name Low without a payload; {"Seconds": 5} gives the name Seconds
// with a payload pointing at the 5. An empty object, an object with two keys and any other JSON
// type are errors that mention the enum. Whether the name is known, and whether it may carry a
// payload, is left to the caller.
std::expected<Tagged, std::string> tagged(const ordered_json& json, std::string_view what) {
  if (json.is_string()) return Tagged{json.get<std::string>(), nullptr};
  if (json.is_object() && json.size() == 1) return Tagged{json.begin().key(), &json.begin().value()};
  return std::unexpected(common::invalid_type(json, std::format("enum {}", what)));
}

// The position of the matching name becomes the enum value, so names must list the enumerators in
// declaration order, starting from zero: "High" is at index 2 of kPriorities, and
// NotificationPriority::High is 2. A known name in object form is refused even as {"High": null},
// because the payload pointer is set whatever the value is.
template <class E, std::size_t N>
std::expected<E, std::string> unit_enum(const ordered_json& json, std::string_view what,
                                        const std::array<std::string_view, N>& names) {
  auto tag = tagged(json, what);
  if (!tag) return std::unexpected(std::move(tag.error()));
  for (std::size_t i = 0; i < N; ++i) {
    if (tag->name == names[i]) {
      if (tag->payload != nullptr) return std::unexpected(common::invalid_type(json, "unit variant"));
      return static_cast<E>(i);
    }
  }
  return std::unexpected(unknown_variant(tag->name, names));
}

constexpr std::array<std::string_view, 4> kPriorities = {"Low", "Normal", "High", "Critical"};
// Used for the unknown-variant message alone; decode_timeout compares the names itself, so the
// order here does not affect decoding.
constexpr std::array<std::string_view, 3> kTimeouts = {"Never", "Seconds", "Default"};
constexpr std::array<std::string_view, 2> kActionTypes = {"Button", "Reply"};

// The accepted forms are "Never", "Default" and an object such as {"Seconds": 5}. Each kind
// insists on its own shape, so a bare "Seconds" and {"Never": 1} both fail. For Never and Default
// the seconds member stays 0.
std::expected<NotificationTimeout, std::string> decode_timeout(const ordered_json& json) {
  auto tag = tagged(json, "NotificationTimeout");
  if (!tag) return std::unexpected(std::move(tag.error()));
  NotificationTimeout out;
  if (tag->name == "Seconds") {
    if (tag->payload == nullptr) return std::unexpected(common::invalid_type(json, "newtype variant"));
    auto seconds = common::get_u64(*tag->payload);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    out.kind = NotificationTimeout::Kind::Seconds;
    out.seconds = *seconds;
    return out;
  }
  if (tag->name == "Never" || tag->name == "Default") {
    if (tag->payload != nullptr) return std::unexpected(common::invalid_type(json, "unit variant"));
    out.kind = tag->name == "Never" ? NotificationTimeout::Kind::Never : NotificationTimeout::Kind::Default;
    return out;
  }
  return std::unexpected(unknown_variant(tag->name, kTimeouts));
}

// All three keys are looked up before any value is read, so a missing action_type is reported
// ahead of an id of the wrong type. Keys other than these three are ignored.
std::expected<NotificationAction, std::string> decode_action(const ordered_json& json) {
  if (!json.is_object()) return std::unexpected(common::invalid_type(json, "struct NotificationAction"));
  NotificationAction out;
  const ordered_json* id = field(json, "id");
  if (id == nullptr) return std::unexpected(common::missing_field("id"));
  const ordered_json* title = field(json, "title");
  if (title == nullptr) return std::unexpected(common::missing_field("title"));
  const ordered_json* type = field(json, "action_type");
  if (type == nullptr) return std::unexpected(common::missing_field("action_type"));
  auto id_text = common::get_string(*id);
  if (!id_text) return std::unexpected(std::move(id_text.error()));
  auto title_text = common::get_string(*title);
  if (!title_text) return std::unexpected(std::move(title_text.error()));
  auto action_type = unit_enum<NotificationActionType>(*type, "NotificationActionType", kActionTypes);
  if (!action_type) return std::unexpected(std::move(action_type.error()));
  out.id = std::move(*id_text);
  out.title = std::move(*title_text);
  out.action_type = *action_type;
  return out;
}

// An absent key and an explicit null both give an empty optional, while a value that is not text
// is an error. The outer expected carries the failure and the inner optional carries the absence.
std::expected<std::optional<std::string>, std::string> optional_text(const ordered_json& object,
                                                                     std::string_view key) {
  const ordered_json* value = field(object, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto text = common::get_string(*value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Reads the named booleans of `json` into the members, in order; the first
// missing or mistyped one fails the read.
template <class Record>
std::expected<void, std::string> read_flags(const ordered_json& json,
                                            std::initializer_list<std::pair<std::string_view, bool Record::*>> flags,
                                            Record& out) {
  // Each key travels with a pointer to its member, which lets one loop serve both the preferences
  // and the settings. Members ahead of the failing key have already been written by then, so the
  // callers discard the record on an error.
  for (const auto& [key, member] : flags) {
    const ordered_json* value = field(json, key);
    if (value == nullptr) return std::unexpected(common::missing_field(key));
    auto flag = common::get_bool(*value);
    if (!flag) return std::unexpected(std::move(flag.error()));
    out.*member = *flag;
  }
  return {};
}

std::expected<NotificationPreferences, std::string> decode_preferences(const ordered_json& json) {
  if (!json.is_object()) return std::unexpected(common::invalid_type(json, "struct NotificationPreferences"));
  using P = NotificationPreferences;
  P out;
  auto flags = read_flags<P>(json,
                             {{"show_recording_started", &P::show_recording_started},
                              {"show_recording_stopped", &P::show_recording_stopped},
                              {"show_recording_paused", &P::show_recording_paused},
                              {"show_recording_resumed", &P::show_recording_resumed},
                              {"show_transcription_complete", &P::show_transcription_complete},
                              {"show_meeting_reminders", &P::show_meeting_reminders},
                              {"show_system_errors", &P::show_system_errors}},
                             out);
  if (!flags) return std::unexpected(std::move(flags.error()));
  const ordered_json* minutes = field(json, "meeting_reminder_minutes");
  if (minutes == nullptr) return std::unexpected(common::missing_field("meeting_reminder_minutes"));
  if (!minutes->is_array()) return std::unexpected(common::invalid_type(*minutes, "a sequence"));
  // The member starts as {15, 5}, so without this clear a file holding [10] would decode to 15, 5,
  // 10. An empty array is accepted and leaves the list empty.
  out.meeting_reminder_minutes.clear();
  for (const ordered_json& item : *minutes) {
    auto value = common::get_u64(item);
    if (!value) return std::unexpected(std::move(value.error()));
    out.meeting_reminder_minutes.push_back(*value);
  }
  return out;
}

}  // namespace

std::string debug_form(const NotificationType& type) {
  const std::string_view name = kVariants[type.index()];
  if (const auto* reminder = std::get_if<MeetingReminder>(&type)) return std::format("{}({})", name, reminder->minutes);
  // The {:?} format quotes and escapes the message, so a line feed inside it is printed as an
  // escape sequence and the text stays on one line.
  if (const auto* error = std::get_if<SystemError>(&type)) return std::format("{}({:?})", name, error->message);
  return std::string(name);
}

// The name decides which shape is allowed. The six types without data go through unit, which
// refuses a payload, while MeetingReminder and SystemError demand one: {"MeetingReminder": 15}
// gives MeetingReminder{15}, and the bare string "MeetingReminder" is an error.
std::expected<NotificationType, std::string> decode_type(const ordered_json& json) {
  auto tag = tagged(json, "NotificationType");
  if (!tag) return std::unexpected(std::move(tag.error()));
  const auto unit = [&](NotificationType value) -> std::expected<NotificationType, std::string> {
    if (tag->payload != nullptr) return std::unexpected(common::invalid_type(json, "unit variant"));
    return value;
  };
  const std::string& n = tag->name;
  if (n == "RecordingStarted") return unit(RecordingStarted{});
  if (n == "RecordingStopped") return unit(RecordingStopped{});
  if (n == "RecordingPaused") return unit(RecordingPaused{});
  if (n == "RecordingResumed") return unit(RecordingResumed{});
  if (n == "TranscriptionComplete") return unit(TranscriptionComplete{});
  if (n == "Test") return unit(Test{});
  if (n == "MeetingReminder") {
    if (tag->payload == nullptr) return std::unexpected(common::invalid_type(json, "newtype variant"));
    auto minutes = common::get_u64(*tag->payload);
    if (!minutes) return std::unexpected(std::move(minutes.error()));
    return NotificationType(MeetingReminder{*minutes});
  }
  if (n == "SystemError") {
    if (tag->payload == nullptr) return std::unexpected(common::invalid_type(json, "newtype variant"));
    auto text = common::get_string(*tag->payload);
    if (!text) return std::unexpected(std::move(text.error()));
    return NotificationType(SystemError{std::move(*text)});
  }
  return std::unexpected(unknown_variant(n, kVariants));
}

Notification Notification::make(std::string title, std::string body, NotificationType type) {
  Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  n.notification_type = std::move(type);
  return n;
}

Notification Notification::recording_started(const std::optional<std::string>& meeting_name) {
  std::string body =
      meeting_name ? std::format("Session started: {}. Let others know the meeting is being transcribed.", *meeting_name)
                   : std::string("A session has started. Let others in the meeting know it is being transcribed for notes.");
  Notification n = make(kTitle, std::move(body), RecordingStarted{});
  // The system handler passes on just the title and body, so the priority and timeout travel with
  // the record without changing the popup it shows.
  n.priority = NotificationPriority::High;
  n.timeout = {NotificationTimeout::Kind::Seconds, 5};
  return n;
}

Notification Notification::recording_stopped() {
  Notification n = make(kTitle, "Session ended. Preparing your notes.", RecordingStopped{});
  n.timeout = {NotificationTimeout::Kind::Seconds, 3};
  return n;
}

Notification Notification::test() {
  Notification n = make(kTitle, "This is a test notification to verify the system is working correctly", Test{});
  n.timeout = {NotificationTimeout::Kind::Seconds, 5};
  return n;
}

std::expected<Notification, std::string> Notification::decode(const ordered_json& json) {
  if (!json.is_object()) return std::unexpected(common::invalid_type(json, "struct Notification"));
  // Presence is checked for the whole list before any value is decoded, so a missing "actions" is
  // reported even when "title" has the wrong type. It also means the at() calls below find their
  // keys and do not throw. The keys id and icon are left out because optional_text accepts their
  // absence.
  for (std::string_view key : {"title", "body", "notification_type", "priority", "timeout", "sound", "actions"}) {
    if (field(json, key) == nullptr) return std::unexpected(common::missing_field(key));
  }
  Notification out;
  auto id = optional_text(json, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto title = common::get_string(json.at("title"));
  if (!title) return std::unexpected(std::move(title.error()));
  auto body = common::get_string(json.at("body"));
  if (!body) return std::unexpected(std::move(body.error()));
  auto type = decode_type(json.at("notification_type"));
  if (!type) return std::unexpected(std::move(type.error()));
  auto priority = unit_enum<NotificationPriority>(json.at("priority"), "NotificationPriority", kPriorities);
  if (!priority) return std::unexpected(std::move(priority.error()));
  auto timeout = decode_timeout(json.at("timeout"));
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  auto icon = optional_text(json, "icon");
  if (!icon) return std::unexpected(std::move(icon.error()));
  auto sound = common::get_bool(json.at("sound"));
  if (!sound) return std::unexpected(std::move(sound.error()));
  const ordered_json& actions = json.at("actions");
  if (!actions.is_array()) return std::unexpected(common::invalid_type(actions, "a sequence"));
  // Actions go straight into out while the other values wait in locals. Since out is itself local,
  // a bad third action discards the two already added along with everything else.
  for (const ordered_json& item : actions) {
    auto action = decode_action(item);
    if (!action) return std::unexpected(std::move(action.error()));
    out.actions.push_back(std::move(*action));
  }
  out.id = std::move(*id);
  out.title = std::move(*title);
  out.body = std::move(*body);
  out.notification_type = std::move(*type);
  out.priority = *priority;
  out.timeout = *timeout;
  out.icon = std::move(*icon);
  out.sound = *sound;
  return out;
}

// A missing key is an error and does not fall back to the member's default, so a document without
// consent_given is refused as a whole instead of being read as consent withheld. The switches are
// checked before the preferences, which settles the error reported when both have a problem.
std::expected<NotificationSettings, std::string> NotificationSettings::decode(const ordered_json& json) {
  if (!json.is_object()) return std::unexpected(common::invalid_type(json, "struct NotificationSettings"));
  using S = NotificationSettings;
  S out;
  auto flags = read_flags<S>(json,
                             {{"recording_notifications", &S::recording_notifications},
                              {"time_based_reminders", &S::time_based_reminders},
                              {"meeting_reminders", &S::meeting_reminders},
                              {"respect_do_not_disturb", &S::respect_do_not_disturb},
                              {"notification_sound", &S::notification_sound},
                              {"system_permission_granted", &S::system_permission_granted},
                              {"consent_given", &S::consent_given},
                              {"manual_dnd_mode", &S::manual_dnd_mode}},
                             out);
  if (!flags) return std::unexpected(std::move(flags.error()));
  const ordered_json* preferences = field(json, "notification_preferences");
  if (preferences == nullptr) return std::unexpected(common::missing_field("notification_preferences"));
  auto decoded = decode_preferences(*preferences);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  out.notification_preferences = std::move(*decoded);
  return out;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// file. Every key written here is also required by decode, so a key renamed on one side alone
// makes saved settings fail to decode. Adding a required key has the same effect on files saved
// before it existed.
ordered_json NotificationSettings::to_json() const {
  const NotificationPreferences& p = notification_preferences;
  // Must start as an array: a default-constructed JSON value is null, so an empty list of minutes
  // would be written as null, which decode_preferences refuses.
  ordered_json minutes = ordered_json::array();
  for (std::uint64_t m : p.meeting_reminder_minutes) minutes.push_back(m);
  ordered_json prefs = ordered_json::object();
  prefs["show_recording_started"] = p.show_recording_started;
  prefs["show_recording_stopped"] = p.show_recording_stopped;
  prefs["show_recording_paused"] = p.show_recording_paused;
  prefs["show_recording_resumed"] = p.show_recording_resumed;
  prefs["show_transcription_complete"] = p.show_transcription_complete;
  prefs["show_meeting_reminders"] = p.show_meeting_reminders;
  prefs["show_system_errors"] = p.show_system_errors;
  prefs["meeting_reminder_minutes"] = std::move(minutes);
  ordered_json out = ordered_json::object();
  out["recording_notifications"] = recording_notifications;
  out["time_based_reminders"] = time_based_reminders;
  out["meeting_reminders"] = meeting_reminders;
  out["respect_do_not_disturb"] = respect_do_not_disturb;
  out["notification_sound"] = notification_sound;
  out["system_permission_granted"] = system_permission_granted;
  out["consent_given"] = consent_given;
  out["manual_dnd_mode"] = manual_dnd_mode;
  out["notification_preferences"] = std::move(prefs);
  return out;
}

std::expected<NotificationSettings, std::string> parse_settings_file(std::string_view text) {
  common::StrictOptions options;
  // The file holds a few flags; anything near this size is not ours.
  options.max_bytes = 1u << 20;
  // Our own document is three containers deep (the settings, the preferences, the list of
  // minutes), so 16 leaves room for ignored extra keys while still bounding the nesting.
  options.max_depth = 16;
  auto document = common::parse_strict(text, options);
  if (!document) return std::unexpected(std::move(document.error()));
  return NotificationSettings::decode(*document);
}

std::string settings_file_text(const NotificationSettings& settings) { return settings.to_json().dump(2); }

// The case numbers are positions in NotificationType, counted from zero: MeetingReminder is the
// sixth alternative, hence 5. Inserting an alternative in the middle shifts the later ones without
// a compile error, and one appended at the end falls into the default and has no switch until it
// gets a case here.
std::optional<bool> type_switch(const NotificationPreferences& p, const NotificationType& type) {
  switch (type.index()) {
    case 0: return p.show_recording_started;
    case 1: return p.show_recording_stopped;
    case 2: return p.show_recording_paused;
    case 3: return p.show_recording_resumed;
    case 4: return p.show_transcription_complete;
    case 5: return p.show_meeting_reminders;
    case 6: return p.show_system_errors;
    default: return std::nullopt;
  }
}

}  // namespace app_lib::notifications
