#pragma once
// What kind of input device a microphone is: Wired (built-in, USB and
// virtual devices too), Bluetooth, or Unknown when nothing decides (callers
// then use conservative, Bluetooth-like settings).
//
// Decided in this order: the transport the audio layer reports for the
// first device of exactly that name; name patterns (AirPods, headset
// brands, "bt"/"wireless", virtual devices); the buffer latency (over
// 50 ms Bluetooth, under 20 ms Wired). Never fails.
// Log target: "app_lib::audio::device_detection".
#include <cstdint>
#include <format>
#include <functional>
#include <optional>
#include <string_view>

#include "audio/host/host.h"

namespace app_lib::audio::device_detection {

// The transport of the first device whose name equals `name` exactly;
// none when the list cannot be read, no device has the name or it cannot tell.
using TransportLookup = std::function<std::optional<host::Transport>(std::string_view name)>;

// Looks the name up among `host`'s devices.
std::optional<host::Transport> lookup_transport(host::Host& host, std::string_view name);

class InputDeviceKind {
 public:
  enum Value : unsigned char { Wired = 0, Bluetooth = 1, Unknown = 2 };

  constexpr InputDeviceKind(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  // On the default host.
  static InputDeviceKind detect(std::string_view name, std::uint32_t buffer_size, std::uint32_t sample_rate);
  static InputDeviceKind detect(std::string_view name, std::uint32_t buffer_size, std::uint32_t sample_rate,
                                const TransportLookup& transport);

  // "Wired", "Bluetooth", "Unknown".
  std::string_view name() const noexcept;

 private:
  Value value_;
};

}  // namespace app_lib::audio::device_detection

template <>
struct std::formatter<app_lib::audio::device_detection::InputDeviceKind> : std::formatter<std::string_view> {
  auto format(app_lib::audio::device_detection::InputDeviceKind kind, std::format_context& ctx) const {
    return std::formatter<std::string_view>::format(kind.name(), ctx);
  }
};
