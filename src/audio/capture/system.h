#pragma once
// A self-contained system-audio capture: the output-monitor tap with a
// forwarding task that hands its samples on in lists of 1024 over a
// channel, and the listing of the output devices.
// Log target: "app_lib::audio::capture::system".
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/host/host.h"
#include "runtime/channel.h"

namespace app_lib::audio::capture::system {

inline constexpr std::string_view kLogTarget = "app_lib::audio::capture::system";
inline constexpr std::size_t kForwardBatch = 1024;

// A running capture. Releasing it sends the stop signal; the forwarding
// task sees it before its next poll of the tap and tears the capture down.
class SystemAudioStream {
 public:
  SystemAudioStream(runtime::Sender<std::monostate> stop, runtime::Receiver<std::vector<float>> samples,
                    std::uint32_t sample_rate)
      : stop_sender_(std::move(stop)), samples_(std::move(samples)), sample_rate_(sample_rate) {}
  SystemAudioStream(SystemAudioStream&& other) noexcept
      : stop_sender_(std::exchange(other.stop_sender_, std::nullopt)),
        samples_(std::exchange(other.samples_, std::nullopt)),
        current_(std::move(other.current_)),
        position_(other.position_),
        sample_rate_(other.sample_rate_) {}
  SystemAudioStream& operator=(SystemAudioStream&&) noexcept;
  ~SystemAudioStream();

  // The next sample in capture order; none once the capture has ended.
  boost::asio::awaitable<std::optional<float>> next();
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }

 private:
  void release();

  std::optional<runtime::Sender<std::monostate>> stop_sender_;
  std::optional<runtime::Receiver<std::vector<float>>> samples_;
  std::vector<float> current_;
  std::size_t position_ = 0;
  std::uint32_t sample_rate_ = 0;
};

struct SystemAudioCapture {
  // The names of the devices that offer output, in the host's order;
  // devices whose name cannot be read are skipped.
  // Error: "Failed to enumerate output devices: {error}".
  static std::expected<std::vector<std::string>, std::string> list_system_devices();
  static std::expected<std::vector<std::string>, std::string> list_system_devices(host::Host& host);

  // Must run on the runtime: it spawns the forwarding task.
  static std::expected<SystemAudioStream, std::string> start_system_audio_capture();
};

}  // namespace app_lib::audio::capture::system
