#pragma once
// Capture of what the machine plays through its default output: the
// output's monitor, recorded as single-channel floats at the output's rate.
//
// CoreAudioCapture::create() prepares it (finds the default output and its
// format); CoreAudioCapture::stream() starts the recording and answers a
// CoreAudioStream, a stream of single samples polled by one task. The device
// callback stores each buffer in the stream's TapRing; the stream ends only
// after its termination was asked for (buffer pressure, a device error, or
// its own release) and every stored sample was delivered. Releasing the
// stream stops and closes the recording before anything it uses is freed.
// Log target: "app_lib::audio::capture::core_audio".
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "audio/capture/tap_ring.h"
#include "audio/host/host.h"

namespace app_lib::audio::capture::core_audio {

inline constexpr std::string_view kLogTarget = "app_lib::audio::capture::core_audio";

class CoreAudioStream;

class CoreAudioCapture {
 public:
  // On the process-wide host.
  static std::expected<CoreAudioCapture, std::string> create();
  static std::expected<CoreAudioCapture, std::string> create(std::shared_ptr<host::Host> host);

  // Consumes the capture.
  static std::expected<CoreAudioStream, std::string> stream(CoreAudioCapture capture);

  const std::string& output_name() const noexcept { return output_name_; }

 private:
  CoreAudioCapture() = default;

  std::shared_ptr<host::Host> host_;
  host::DevicePtr output_;
  std::string output_uid_;
  std::string output_name_;
};

class CoreAudioStream {
 public:
  CoreAudioStream(CoreAudioStream&&) noexcept;
  CoreAudioStream& operator=(CoreAudioStream&&) noexcept;
  // Tears the capture down: termination flag, device stopped and closed,
  // then the shared state released.
  ~CoreAudioStream();

  // The next sample, pending (woken() completes once samples arrive) or ended.
  Poll poll();
  // Completes after a wake-up since the last pending poll (at once if one
  // came already). Cancellable.
  boost::asio::awaitable<void> woken();

  std::uint32_t current_sample_rate() const noexcept;
  // Samples stored and not yet polled.
  std::size_t buffered() const noexcept;

  struct Impl;

 private:
  friend class CoreAudioCapture;
  explicit CoreAudioStream(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace app_lib::audio::capture::core_audio
