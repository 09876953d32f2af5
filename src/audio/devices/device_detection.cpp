/*
 * Classifies an input device by asking the most direct source first and falling back step by step.
 * detect() tries the reported transport, then substring tables on the lowered name, then the
 * latency computed from buffer size and sample rate; the first step that decides returns. Failed
 * lookups are not errors, they just hand over to the next step. The transport source is a
 * callable, and the shorter detect() supplies one that searches the default host.
 */
#include "audio/devices/device_detection.h"

#include <string>

#include "common/log.h"
#include "database/repositories/unicode_text.h"

namespace app_lib::audio::device_detection {

namespace log = common::log;

namespace {

constexpr std::string_view kTarget = "app_lib::audio::device_detection";

constexpr std::string_view kTier1[] = {"airpods"};
// Entries in these tables must be lower case, since they are searched for in a lowered name. Order
// within one table affects only which pattern is logged.
constexpr std::string_view kTier2[] = {"bluetooth", "wh-1000xm",  "quietcomfort", "freebuds",   "galaxy buds",
                                       "surface headphones", "beats", "jabra",        "plantronics"};
// The space keeps "bt" inside a word from matching: "BT Mic" and "Mic BT" match, "Subtle Mic" does
// not.
constexpr std::string_view kTier3[] = {"bt ", " bt", "wireless"};
constexpr std::string_view kVirtual[] = {"blackhole", "vb-audio", "virtual", "loopback", "monitor"};

// Finds a pattern anywhere in the name, in table order. The returned view points into a constant
// table and so stays valid after the call.
template <std::size_t N>
std::optional<std::string_view> first_match(const std::string& lowered, const std::string_view (&patterns)[N]) {
  for (std::string_view pattern : patterns) {
    if (lowered.find(pattern) != std::string::npos) return pattern;
  }
  return std::nullopt;
}

// An empty result means the transport does not settle the matter, and detect() goes on to the name
// patterns.
std::optional<InputDeviceKind> from_transport(std::string_view name, const host::Transport& transport) {
  using Kind = host::Transport::Kind;
  switch (transport.kind) {
    case Kind::usb:
      log::info(kTarget, "✅ PulseAudio: USB detected for '{}'", name);
      return InputDeviceKind::Wired;
    case Kind::bluetooth:
      log::info(kTarget, "✅ PulseAudio: Bluetooth detected for '{}'", name);
      return InputDeviceKind::Bluetooth;
    case Kind::bluetooth_le:
      log::info(kTarget, "✅ PulseAudio: Bluetooth LE detected for '{}'", name);
      return InputDeviceKind::Bluetooth;
    case Kind::built_in:
      log::info(kTarget, "✅ PulseAudio: Built-in detected for '{}'", name);
      return InputDeviceKind::Wired;
    case Kind::other: break;
  }
  log::debug(kTarget, "PulseAudio: Unknown transport type for '{}': {}", name, transport.label);
  return std::nullopt;
}

}  // namespace

// A failed enumeration and an unknown name give the same empty result, so the caller falls back to
// the name in both cases.
std::optional<host::Transport> lookup_transport(host::Host& host, std::string_view name) {
  auto devices = host.devices();
  if (!devices) return std::nullopt;
  for (const host::DevicePtr& device : *devices) {
    auto device_name = device->name();
    if (!device_name) continue;
    // Only the first device of the name counts.
    if (*device_name == name) return device->transport();
  }
  return std::nullopt;
}

std::string_view InputDeviceKind::name() const noexcept {
  switch (value_) {
    case Wired: return "Wired";
    case Bluetooth: return "Bluetooth";
    case Unknown: return "Unknown";
  }
  // Reached only by a value outside the three enumerators, as each case above returns.
  return "Unknown";
}

InputDeviceKind InputDeviceKind::detect(std::string_view name, std::uint32_t buffer_size, std::uint32_t sample_rate) {
  std::shared_ptr<host::Host> host = host::default_host();
  // The lambda may refer to the local host because the lookup is called before this detect()
  // returns.
  return detect(name, buffer_size, sample_rate,
                [&host](std::string_view device) { return lookup_transport(*host, device); });
}

InputDeviceKind InputDeviceKind::detect(std::string_view name, std::uint32_t buffer_size, std::uint32_t sample_rate,
                                        const TransportLookup& transport) {
  log::info(kTarget, "🔍 Detecting device type for: '{}'", name);

  // An empty callable is skipped, as calling it would throw.
  if (transport) {
    if (std::optional<host::Transport> found = transport(name)) {
      if (auto kind = from_transport(name, *found)) return *kind;
    }
  }

  const std::string lowered = database::repositories::text::to_lower(name);
  if (auto pattern = first_match(lowered, kTier1)) {
    log::info(kTarget, "🎧 Tier 1 Bluetooth pattern matched: '{}' (pattern: '{}')", name, *pattern);
    return Bluetooth;
  }
  if (auto pattern = first_match(lowered, kTier2)) {
    log::info(kTarget, "🎧 Tier 2 Bluetooth pattern matched: '{}' (pattern: '{}')", name, *pattern);
    return Bluetooth;
  }
  if (auto pattern = first_match(lowered, kTier3)) {
    log::warn(kTarget, "⚠️ Tier 3 Bluetooth pattern matched: '{}' (pattern: '{}') - lower confidence", name, *pattern);
    return Bluetooth;
  }
  // Checked after the Bluetooth tables, so a name that fits both is Bluetooth: "Monitor of
  // Wireless Headset" already stops at "wireless".
  if (auto pattern = first_match(lowered, kVirtual)) {
    log::info(kTarget, "🔌 Virtual audio device detected: '{}' (pattern: '{}') - treating as Wired", name, *pattern);
    return Wired;
  }

  // Zero in either value means there is no latency to judge; this also keeps the division away
  // from a zero rate.
  if (buffer_size != 0 && sample_rate != 0) {
    // Milliseconds held by one buffer. At 48000 Hz, 512 frames give 10.67 ms and Wired, 4096 give
    // 85.33 ms and Bluetooth, and 1024 give 21.33 ms, which decides nothing. Both limits are
    // strict, so exactly 20 or 50 ms is undecided too.
    const double latency = static_cast<double>(buffer_size) / static_cast<double>(sample_rate) * 1000.0;
    if (latency > 50.0) {
      log::warn(kTarget, "⚠️ High buffer latency detected: {:.2f}ms (buffer_size={}, sample_rate={})", latency,
                buffer_size, sample_rate);
      log::warn(kTarget, "   Treating as Bluetooth device (buffer size heuristic)");
      return Bluetooth;
    }
    if (latency < 20.0) {
      log::debug(kTarget, "✓ Low buffer latency: {:.2f}ms - likely wired device", latency);
      return Wired;
    }
    log::debug(kTarget, "⚠️ Ambiguous buffer latency: {:.2f}ms - cannot determine device type from buffer size",
               latency);
  }

  log::warn(kTarget, "⚠️ Could not determine device type for '{}', using conservative (Bluetooth-like) settings", name);
  return Unknown;
}

}  // namespace app_lib::audio::device_detection
