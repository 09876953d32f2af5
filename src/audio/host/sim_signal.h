#pragma once
// The sample source behind one simulated stream and the conversion of its
// floats to the requested sample format. Internal to the simulated host.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "audio/host/sim_host.h"

namespace app_lib::audio::host::sim {

class SignalSource {
 public:
  // `device` gives the rate and channels of a `samples` signal; the output
  // is at the request's rate and channel count. Reads a WAV file now.
  static std::expected<SignalSource, std::string> make(const SimSignal& signal, const StreamConfig& device,
                                                       std::uint32_t rate, std::uint16_t channels);

  // Fills up to `frames` interleaved frames; fewer once a finite signal
  // that stops has ended, none for a signal that never delivers.
  std::size_t read(float* out, std::size_t frames);
  bool delivers() const noexcept { return kind_ != SimSignal::Kind::never; }

 private:
  SimSignal::Kind kind_ = SimSignal::Kind::silence;
  SimSignal::End at_end_ = SimSignal::End::stop;
  double frequency_ = 0.0;
  float amplitude_ = 0.0f;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  std::uint64_t tick_ = 0;  // generator sample clock
  // Finite signals.
  std::shared_ptr<const std::vector<float>> data_;
  std::uint32_t data_rate_ = 0;
  std::uint16_t data_channels_ = 0;
  double position_ = 0.0;  // in source frames
  bool ended_ = false;
};

// Writes `count` samples as `format` into `out` (room for count samples of it).
void convert_samples(const float* in, std::size_t count, SampleFormat format, void* out);

}  // namespace app_lib::audio::host::sim
