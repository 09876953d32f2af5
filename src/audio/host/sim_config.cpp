// The JSON form of the simulated host's configuration.
#include <initializer_list>
#include <utility>

#include "audio/host/sim_host.h"
#include "common/json.h"

namespace app_lib::audio::host {

namespace {

using nlohmann::ordered_json;
using common::get_bool;
using common::get_f32;
using common::get_f64;
using common::get_string;
using common::get_u32;

// Fails on a non-object or on the first member outside `allowed`, so a misspelt key is reported
// instead of leaving a default in force. {"chanels": 2} in a device gives "unknown member
// `chanels` in device". Callers run this first because their later contains() and at() calls rely
// on having an object.
std::expected<void, std::string> only_keys(const ordered_json& object, std::string_view where,
                                           std::initializer_list<std::string_view> allowed) {
  if (!object.is_object()) return std::unexpected(std::string(where) + " must be an object");
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view name : allowed) known = known || key == name;
    if (!known) return std::unexpected("unknown member `" + key + "` in " + std::string(where));
  }
  return {};
}

// `out` carries the default: an absent key leaves it untouched, and a failed getter returns before
// the assignment. The key is put in front of the getter's message, since the getter sees only the
// value and can't say which member was bad.
template <class T, class Getter>
std::expected<void, std::string> read(const ordered_json& object, const char* key, T& out, Getter get) {
  if (!object.contains(key)) return {};
  auto value = get(object.at(key));
  if (!value) return std::unexpected(std::string(key) + ": " + value.error());
  out = std::move(*value);
  return {};
}

// Counterpart of read() for members where absence has a meaning of its own. A present key engages
// the optional, and for the *_error members an engaged optional is what makes the simulated call
// fail.
std::expected<void, std::string> read_text(const ordered_json& object, const char* key,
                                           std::optional<std::string>& out) {
  if (!object.contains(key)) return {};
  auto value = get_string(object.at(key));
  if (!value) return std::unexpected(std::string(key) + ": " + value.error());
  out = std::move(*value);
  return {};
}

// Compares against sample_format_name() rather than a second table of spellings, so both
// directions agree. A format added to the enum is accepted here only once it is also added to this
// list. The match is exact, including case.
std::expected<SampleFormat, std::string> parse_format(std::string_view text) {
  for (auto format : {SampleFormat::I8, SampleFormat::I16, SampleFormat::I32, SampleFormat::I64, SampleFormat::U8,
                      SampleFormat::U16, SampleFormat::U32, SampleFormat::U64, SampleFormat::F32, SampleFormat::F64}) {
    if (sample_format_name(format) == text) return format;
  }
  return std::unexpected("unknown sample format `" + std::string(text) + "`");
}

// Can't fail: text that matches no known kind becomes Kind::other. The original text is kept next
// to the kind in each case, so an unusual transport name is still available to the caller.
Transport parse_transport(const std::string& text) {
  if (text == "usb") return {Transport::Kind::usb, text};
  if (text == "bluetooth") return {Transport::Kind::bluetooth, text};
  if (text == "bluetooth_le") return {Transport::Kind::bluetooth_le, text};
  if (text == "built_in") return {Transport::Kind::built_in, text};
  return {Transport::Kind::other, text};
}

// Members are checked one by one, not against the kind: a sine may carry a path, which is parsed
// and stored all the same. The one cross-check is that a wav signal must have a path. `base` is
// the directory against which relative wav paths are resolved.
std::expected<SimSignal, std::string> parse_signal(const ordered_json& object, const std::filesystem::path& base) {
  if (auto ok = only_keys(object, "signal", {"kind", "frequency", "amplitude", "samples", "path", "at_end"}); !ok) {
    return std::unexpected(ok.error());
  }
  SimSignal signal;
  // An absent kind goes through the same table lookup as a given one, so this text must stay one
  // of the table's names.
  std::string kind = "silence";
  if (auto ok = read(object, "kind", kind, [](const ordered_json& v) { return get_string(v); }); !ok) {
    return std::unexpected(ok.error());
  }
  static constexpr std::pair<std::string_view, SimSignal::Kind> kinds[] = {
      {"silence", SimSignal::Kind::silence}, {"sine", SimSignal::Kind::sine}, {"square", SimSignal::Kind::square},
      {"samples", SimSignal::Kind::samples}, {"wav", SimSignal::Kind::wav},   {"never", SimSignal::Kind::never}};
  bool known = false;
  for (const auto& [name, value] : kinds) {
    if (name == kind) {
      signal.kind = value;
      known = true;
    }
  }
  if (!known) return std::unexpected("unknown signal kind `" + kind + "`");
  if (auto ok = read(object, "frequency", signal.frequency, [](const ordered_json& v) { return get_f64(v); }); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = read(object, "amplitude", signal.amplitude, [](const ordered_json& v) { return get_f32(v); }); !ok) {
    return std::unexpected(ok.error());
  }
  if (object.contains("samples")) {
    const ordered_json& list = object.at("samples");
    if (!list.is_array()) return std::unexpected("samples must be an array");
    for (const ordered_json& item : list) {
      // One bad element rejects the whole signal. The message names the list but not the position
      // of the element.
      auto value = get_f32(item);
      if (!value) return std::unexpected("samples: " + value.error());
      signal.samples.push_back(*value);
    }
  }
  if (object.contains("path")) {
    auto path = get_string(object.at("path"));
    if (!path) return std::unexpected("path: " + path.error());
    // With base "/cfg", the path "tone.wav" becomes "/cfg/tone.wav", while "/data/tone.wav" is
    // kept as it is. Whether the file exists isn't checked here.
    signal.wav = std::filesystem::path(*path).is_absolute() ? std::filesystem::path(*path) : base / *path;
  }
  // Has to come after both kind and path have been read, because the two members may appear in
  // either order in the JSON.
  if (signal.kind == SimSignal::Kind::wav && signal.wav.empty()) return std::unexpected("a wav signal needs a path");
  if (object.contains("at_end")) {
    auto end = get_string(object.at("at_end"));
    if (!end) return std::unexpected("at_end: " + end.error());
    if (*end == "stop") {
      signal.at_end = SimSignal::End::stop;
    } else if (*end == "silence") {
      signal.at_end = SimSignal::End::silence;
    } else if (*end == "loop") {
      signal.at_end = SimSignal::End::loop;
    } else {
      return std::unexpected("unknown at_end `" + *end + "`");
    }
  }
  return signal;
}

// Starts from a default SimDevice and overwrites what the JSON gives. Members whose JSON form
// differs from their field type (channels, format, transport, pacing) are first read into locals
// and then checked and converted. Any error discards the partly filled device.
std::expected<SimDevice, std::string> parse_device(const ordered_json& object, const std::filesystem::path& base) {
  if (auto ok = only_keys(object, "device",
                          {"name", "input", "output", "sample_rate", "channels", "format", "transport", "signal",
                           "pacing", "callback_frames", "running", "name_error", "input_config_error",
                           "output_config_error", "build_error", "play_error", "pause_error"});
      !ok) {
    return std::unexpected(ok.error());
  }
  SimDevice device;
  auto text = [](const ordered_json& v) { return get_string(v); };
  auto flag = [](const ordered_json& v) { return get_bool(v); };
  auto u32 = [](const ordered_json& v) { return get_u32(v); };
  // Read as 32 bits and narrowed only after the range check. Casting first would let 65537 wrap to
  // 1 and pass as a valid channel count.
  std::uint32_t channels = device.config.channels;
  // Seeded with the name of the default format, so an absent key passes through parse_format() and
  // comes back as that same default.
  std::string format(sample_format_name(device.config.sample_format));
  std::optional<std::string> transport;
  std::string pacing = "real_time";
  // The braced list runs all the reads, left to right, before the loop looks at the first result.
  // With several bad members, the one earliest in this list is reported, not the one earliest in
  // the JSON.
  for (auto ok : {read(object, "name", device.name, text), read(object, "input", device.input, flag),
                  read(object, "output", device.output, flag),
                  read(object, "sample_rate", device.config.sample_rate, u32), read(object, "channels", channels, u32),
                  read(object, "format", format, text), read_text(object, "transport", transport),
                  read(object, "pacing", pacing, text), read(object, "callback_frames", device.callback_frames, u32),
                  read(object, "running", device.running, flag), read_text(object, "name_error", device.name_error),
                  read_text(object, "input_config_error", device.input_config_error),
                  read_text(object, "output_config_error", device.output_config_error),
                  read_text(object, "build_error", device.build_error),
                  read_text(object, "play_error", device.play_error),
                  read_text(object, "pause_error", device.pause_error)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  if (channels == 0 || channels > 64) return std::unexpected("channels must be between 1 and 64");
  device.config.channels = static_cast<std::uint16_t>(channels);
  if (device.config.sample_rate == 0) return std::unexpected("sample_rate must not be 0");
  auto parsed = parse_format(format);
  if (!parsed) return std::unexpected(parsed.error());
  device.config.sample_format = *parsed;
  // Without the key the device keeps its default transport, which differs from naming an unknown
  // one: that yields Kind::other.
  if (transport) device.transport = parse_transport(*transport);
  if (pacing == "real_time") {
    device.pacing = SimPacing::real_time;
  } else if (pacing == "as_fast_as_consumed") {
    device.pacing = SimPacing::as_fast_as_consumed;
  } else if (pacing == "manual") {
    device.pacing = SimPacing::manual;
  } else {
    return std::unexpected("unknown pacing `" + pacing + "`");
  }
  if (object.contains("signal")) {
    auto signal = parse_signal(object.at("signal"), base);
    if (!signal) return std::unexpected(signal.error());
    device.signal = std::move(*signal);
  }
  return device;
}

}  // namespace

// Stops at the first error and returns no partial configuration. The default device names aren't
// compared with the device list, so a name that matches nothing is accepted and the host then
// reports no default device. Playback clients have no JSON member and keep the value SimConfig
// gives them.
std::expected<SimConfig, std::string> parse_sim_config(std::string_view json, const std::filesystem::path& base) {
  auto root = common::parse_strict(json);
  if (!root) return std::unexpected(root.error());
  if (auto ok = only_keys(*root, "configuration",
                          {"devices", "default_input", "default_output", "microphone_permission",
                           "microphone_permission_error", "grant_on_request"});
      !ok) {
    return std::unexpected(ok.error());
  }
  SimConfig config;
  if (root->contains("devices")) {
    const ordered_json& devices = root->at("devices");
    if (!devices.is_array()) return std::unexpected("devices must be an array");
    // Order is kept, and it matters: when two devices share a name, the host's default lookup
    // takes the first one that has the needed direction.
    for (const ordered_json& item : devices) {
      auto device = parse_device(item, base);
      if (!device) return std::unexpected(device.error());
      config.devices.push_back(std::move(*device));
    }
  }
  if (auto ok = read_text(*root, "default_input", config.default_input); !ok) return std::unexpected(ok.error());
  if (auto ok = read_text(*root, "default_output", config.default_output); !ok) return std::unexpected(ok.error());
  if (auto ok = read_text(*root, "microphone_permission_error", config.microphone_permission_error); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = read(*root, "grant_on_request", config.grant_on_request,
                     [](const ordered_json& v) { return get_bool(v); });
      !ok) {
    return std::unexpected(ok.error());
  }
  if (root->contains("microphone_permission")) {
    // Read by hand rather than through read(), because the text must be mapped to an enum. An
    // unknown word is an error, so a typo can't quietly leave the default permission in place.
    auto status = get_string(root->at("microphone_permission"));
    if (!status) return std::unexpected("microphone_permission: " + status.error());
    if (*status == "authorized") {
      config.microphone_permission = PermissionStatus::authorized;
    } else if (*status == "denied") {
      config.microphone_permission = PermissionStatus::denied;
    } else if (*status == "not_determined") {
      config.microphone_permission = PermissionStatus::not_determined;
    } else if (*status == "restricted") {
      config.microphone_permission = PermissionStatus::restricted;
    } else {
      return std::unexpected("unknown microphone_permission `" + *status + "`");
    }
  }
  return config;
}

}  // namespace app_lib::audio::host
