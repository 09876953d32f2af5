/*
 * Converts the onboarding record to and from JSON. decode looks up each needed key through
 * required, which hands the value to a getter, and the first missing or unfit one ends the read
 * with its error text. to_json writes the same keys, so the two must change together: a required
 * key renamed in the writer alone would make newly saved records fail to decode.
 */
#include "onboarding/status.h"

// The record's reader and writer, apart from the store and command code so
// that they build on their own (the fuzz tree reads with them alone).
#include <string_view>
#include <utility>

#include "common/json.h"

namespace app_lib::onboarding {

using nlohmann::ordered_json;

namespace {

// The pointer leads into object and is good only while that lives unchanged. Null means the key is
// absent; a key holding JSON null gives a valid pointer, so callers must tell the two apart.
const ordered_json* field(const ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// T has to be named by the caller, since it appears only in the return type. The getter's own
// error passes through as it is, which lets decode_model_status serve as the getter for the nested
// object.
template <class T, class Get>
std::expected<T, std::string> required(const ordered_json& object, std::string_view key, Get get) {
  const ordered_json* value = field(object, key);
  if (value == nullptr) return std::unexpected(common::missing_field(key));
  return get(*value);
}

std::expected<ModelStatus, std::string> decode_model_status(const ordered_json& json) {
  // Checked before any lookup, so that a value of the wrong type is reported as such and not as a
  // missing field.
  if (!json.is_object()) return std::unexpected(common::invalid_type(json, "struct ModelStatus"));
  ModelStatus out;
  auto get_text = [](const ordered_json& v) { return common::get_string(v); };
  auto parakeet = required<std::string>(json, "parakeet", get_text);
  if (!parakeet) return std::unexpected(std::move(parakeet.error()));
  auto summary = required<std::string>(json, "summary", get_text);
  if (!summary) return std::unexpected(std::move(summary.error()));
  out.parakeet = std::move(*parakeet);
  out.summary = std::move(*summary);
  // Absent and null both leave the name empty of a value. Any other value must pass get_string, or
  // the whole record is refused.
  if (const ordered_json* selected = field(json, "selected_summary_model"); selected && !selected->is_null()) {
    auto name = common::get_string(*selected);
    if (!name) return std::unexpected(std::move(name.error()));
    out.selected_summary_model = std::move(*name);
  }
  return out;
}

}  // namespace

// Everything but the time comes from the field initialisers: version "1.0", step 1, not completed,
// both models "not_downloaded".
OnboardingStatus OnboardingStatus::make_default(common::DateTimeUtc now) {
  OnboardingStatus status;
  status.last_updated = common::format_rfc3339(now);
  return status;
}

// The order of the checks decides which error is seen: a record lacking both "version" and
// "last_updated" is reported for "version".
std::expected<OnboardingStatus, std::string> OnboardingStatus::decode(const ordered_json& json) {
  if (!json.is_object()) return std::unexpected(common::invalid_type(json, "struct OnboardingStatus"));
  OnboardingStatus out;
  auto text = [](const ordered_json& v) { return common::get_string(v); };
  auto flag = [](const ordered_json& v) { return common::get_bool(v); };

  auto version = required<std::string>(json, "version", text);
  if (!version) return std::unexpected(std::move(version.error()));
  auto completed = required<bool>(json, "completed", flag);
  if (!completed) return std::unexpected(std::move(completed.error()));
  auto step = required<std::uint8_t>(json, "current_step", [](const ordered_json& v) { return common::get_u8(v); });
  if (!step) return std::unexpected(std::move(step.error()));
  auto models = required<ModelStatus>(json, "model_status", decode_model_status);
  if (!models) return std::unexpected(std::move(models.error()));
  auto updated = required<std::string>(json, "last_updated", text);
  if (!updated) return std::unexpected(std::move(updated.error()));
  // A record without this key loads with the initial false. Unlike the model name above, null gets
  // no exemption here and goes to get_bool like any other value.
  if (const ordered_json* skipped = field(json, "system_audio_skipped")) {
    auto value = common::get_bool(*skipped);
    if (!value) return std::unexpected(std::move(value.error()));
    out.system_audio_skipped = *value;
  }
  out.version = std::move(*version);
  out.completed = *completed;
  out.current_step = *step;
  out.model_status = std::move(*models);
  out.last_updated = std::move(*updated);
  return out;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output. An omitted model name is read back by decode as none.
ordered_json OnboardingStatus::to_json() const {
  ordered_json models = ordered_json::object();
  models["parakeet"] = model_status.parakeet;
  models["summary"] = model_status.summary;
  if (model_status.selected_summary_model) models["selected_summary_model"] = *model_status.selected_summary_model;
  ordered_json out = ordered_json::object();
  out["version"] = version;
  out["completed"] = completed;
  out["current_step"] = current_step;
  out["model_status"] = std::move(models);
  out["last_updated"] = last_updated;
  out["system_audio_skipped"] = system_audio_skipped;
  return out;
}

}  // namespace app_lib::onboarding
