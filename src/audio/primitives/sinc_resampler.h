#pragma once
// A windowed-sinc sample-rate converter for mono audio, fed fixed-size
// chunks and keeping its history between them, so one converter serves a
// whole stream. Output sample k stands for input time k * from / to minus
// the converter's delay of sinc_len / 2 + 1 input samples; after N input
// samples it has produced exactly ceil(N * to / from) outputs. The delay is
// neither compensated nor flushed.
//
// The kernel is a sinc with its cutoff at f_cutoff of the lower Nyquist
// frequency, sinc_len input samples long, shaped by the squared
// Blackman-Harris window and tabulated at oversampling_factor points per
// input sample; outputs between table points are interpolated linearly or
// with a cubic through four points. Tables are shared between converters
// with equal parameters.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace app_lib::audio::audio_processing {

enum class SincInterpolation : std::uint8_t { Linear, Cubic };
enum class WindowFunction : std::uint8_t { BlackmanHarris2 };

struct SincParameters {
  std::size_t sinc_len = 256;
  std::size_t oversampling_factor = 256;
  double f_cutoff = 0.95;
  SincInterpolation interpolation = SincInterpolation::Linear;
  WindowFunction window = WindowFunction::BlackmanHarris2;
};

struct SincTable;

class SincResampler {
 public:
  // Fails on a zero rate or chunk size, a sinc length that is not a positive
  // multiple of 8, an oversampling factor below 2 or a cutoff outside (0, 1].
  static std::expected<SincResampler, std::string> create(std::uint32_t from_rate, std::uint32_t to_rate,
                                                          const SincParameters& parameters, std::size_t chunk_size);

  SincResampler(SincResampler&&) noexcept;
  SincResampler& operator=(SincResampler&&) noexcept;
  ~SincResampler();

  // Converts exactly chunk_size() input samples; any other count is refused
  // and changes nothing.
  std::expected<std::vector<float>, std::string> process(std::span<const float> chunk);

  std::size_t chunk_size() const noexcept { return chunk_size_; }
  double ratio() const noexcept { return static_cast<double>(to_rate_) / static_cast<double>(from_rate_); }
  // In input samples.
  std::size_t delay() const noexcept { return sinc_len_ / 2 + 1; }
  // Outputs the next process() call will produce.
  std::size_t output_frames_next() const noexcept;

 private:
  SincResampler() = default;
  float grid_value(std::int64_t grid) const;

  std::shared_ptr<const SincTable> table_;
  std::uint32_t from_rate_ = 1;
  std::uint32_t to_rate_ = 1;
  std::uint64_t num_ = 1;  // from_rate / gcd
  std::uint64_t den_ = 1;  // to_rate / gcd
  std::size_t sinc_len_ = 0;
  std::size_t oversampling_ = 0;
  SincInterpolation interpolation_ = SincInterpolation::Linear;
  std::size_t chunk_size_ = 0;

  // Input history: history_[i] is input sample history_start_ + i (zeros before 0).
  std::vector<float> history_;
  std::int64_t history_start_ = 0;
  std::int64_t received_ = 0;
  // The next output's position, k * num_ / den_, kept as whole + k_rem_ * num_ / den_
  // with k_rem_ < den_ so nothing overflows however long the stream runs.
  std::int64_t whole_ = 0;
  std::uint64_t k_rem_ = 0;
};

}  // namespace app_lib::audio::audio_processing
