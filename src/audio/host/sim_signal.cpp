/*
 * Produces the float signal of one simulated stream and turns it into the sample format asked for.
 * SignalSource::make fixes the settings and loads finite data once; read then advances a generator
 * clock or a position in that data. Both carry over between calls, so the way a request is split
 * into reads does not change the signal. Rate and channel mapping happen inside read, and
 * convert_samples is a separate step on its floats.
 */
#include "audio/host/sim_signal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "audio/host/wav_file.h"

namespace app_lib::audio::host::sim {

namespace {

// Scales [-1, 1] to a signed integer of `bits` bits, clamped, NaN as 0.
template <class T>
T to_signed(float x) {
  // For 8 bits the scale is 128. Both limits are tested before the cast, since casting an
  // out-of-range double to an integer is undefined: 1.0 scales to 128 and becomes 127, -1.0 gives
  // -128.
  constexpr double scale = static_cast<double>(std::uint64_t{1} << (sizeof(T) * 8 - 1));
  if (std::isnan(x)) return 0;
  const double scaled = std::round(static_cast<double>(x) * scale);
  if (scaled >= scale - 1.0) return std::numeric_limits<T>::max();
  if (scaled <= -scale) return std::numeric_limits<T>::min();
  return static_cast<T>(scaled);
}

// Flipping the top bit moves the signed midpoint to the unsigned one: for 8 bits 0 becomes 128,
// -128 becomes 0 and 127 becomes 255.
template <class S, class U>
U to_unsigned(float x) {
  return static_cast<U>(static_cast<U>(to_signed<S>(x)) ^ (U{1} << (sizeof(U) * 8 - 1)));
}

template <class T, class F>
void fill(const float* in, std::size_t count, void* out, F convert) {
  T* dst = static_cast<T*>(out);
  for (std::size_t i = 0; i < count; ++i) dst[i] = convert(in[i]);
}

}  // namespace

void convert_samples(const float* in, std::size_t count, SampleFormat format, void* out) {
  switch (format) {
    // Both float formats pass values through unclamped; only the integer formats limit them.
    case SampleFormat::F32: std::copy_n(in, count, static_cast<float*>(out)); break;
    case SampleFormat::F64: fill<double>(in, count, out, [](float x) { return static_cast<double>(x); }); break;
    case SampleFormat::I8: fill<std::int8_t>(in, count, out, to_signed<std::int8_t>); break;
    case SampleFormat::I16: fill<std::int16_t>(in, count, out, to_signed<std::int16_t>); break;
    case SampleFormat::I32: fill<std::int32_t>(in, count, out, to_signed<std::int32_t>); break;
    case SampleFormat::I64: fill<std::int64_t>(in, count, out, to_signed<std::int64_t>); break;
    case SampleFormat::U8: fill<std::uint8_t>(in, count, out, to_unsigned<std::int8_t, std::uint8_t>); break;
    case SampleFormat::U16: fill<std::uint16_t>(in, count, out, to_unsigned<std::int16_t, std::uint16_t>); break;
    case SampleFormat::U32: fill<std::uint32_t>(in, count, out, to_unsigned<std::int32_t, std::uint32_t>); break;
    case SampleFormat::U64: fill<std::uint64_t>(in, count, out, to_unsigned<std::int64_t, std::uint64_t>); break;
  }
}

std::expected<SignalSource, std::string> SignalSource::make(const SimSignal& signal, const StreamConfig& device,
                                                            std::uint32_t rate, std::uint16_t channels) {
  SignalSource source;
  source.kind_ = signal.kind;
  source.at_end_ = signal.at_end;
  source.frequency_ = signal.frequency;
  source.amplitude_ = signal.amplitude;
  source.rate_ = rate;
  source.channels_ = channels;
  if (signal.kind == SimSignal::Kind::samples) {
    if (device.channels == 0 || device.sample_rate == 0) return std::unexpected("simulated device without a format");
    source.data_ = std::make_shared<const std::vector<float>>(signal.samples);
    source.data_rate_ = device.sample_rate;
    source.data_channels_ = device.channels;
  } else if (signal.kind == SimSignal::Kind::wav) {
    auto audio = read_wav(signal.wav);
    if (!audio) return std::unexpected(audio.error());
    source.data_rate_ = audio->sample_rate;
    source.data_channels_ = audio->channels;
    source.data_ = std::make_shared<const std::vector<float>>(std::move(audio->samples));
  }
  return source;
}

std::size_t SignalSource::read(float* out, std::size_t frames) {
  switch (kind_) {
    case SimSignal::Kind::never: return 0;
    case SimSignal::Kind::silence: std::fill_n(out, frames * channels_, 0.0f); return frames;
    case SimSignal::Kind::sine:
    case SimSignal::Kind::square:
      for (std::size_t f = 0; f < frames; ++f, ++tick_) {
        // The phase comes from the integer tick, so rounding errors do not add up. At 12000 Hz and
        // a rate of 48000 it runs 0, 0.25, 0.5, 0.75.
        const double phase = std::fmod(static_cast<double>(tick_) * frequency_ / rate_, 1.0);
        const float value = kind_ == SimSignal::Kind::sine
                                ? amplitude_ * static_cast<float>(std::sin(2.0 * std::numbers::pi * phase))
                                : (phase < 0.5 ? amplitude_ : -amplitude_);
        std::fill_n(out + f * channels_, channels_, value);
      }
      return frames;
    case SimSignal::Kind::samples:
    case SimSignal::Kind::wav: break;
  }

  const std::vector<float>& data = *data_;
  const std::size_t total = data_channels_ ? data.size() / data_channels_ : 0;
  // Source frames per output frame: 24000 Hz data played at 48000 gives 0.5, so every second
  // output frame lies halfway between two source frames.
  const double step = static_cast<double>(data_rate_) / rate_;
  auto at = [&](std::size_t frame, std::uint16_t channel) -> float {
    if (channels_ == 1 && data_channels_ > 1) {
      float sum = 0.0f;
      for (std::uint16_t c = 0; c < data_channels_; ++c) sum += data[frame * data_channels_ + c];
      return sum / static_cast<float>(data_channels_);
    }
    return data[frame * data_channels_ + channel % data_channels_];
  };
  std::size_t produced = 0;
  while (produced < frames) {
    // Testing for empty data first keeps a looping signal without frames from spinning forever
    // below.
    if (ended_ || total == 0) {
      if (at_end_ != SimSignal::End::silence) break;
      std::fill_n(out + produced * channels_, (frames - produced) * channels_, 0.0f);
      return frames;
    }
    const auto index = static_cast<std::size_t>(position_);
    if (index >= total) {
      if (at_end_ == SimSignal::End::loop) {
        // Subtracting the length instead of resetting to 0 keeps the overshoot: with 3 frames and
        // a step of 2, position 4 continues at 1.
        position_ -= static_cast<double>(total);
      } else {
        ended_ = true;
      }
      continue;
    }
    const double fraction = position_ - static_cast<double>(index);
    // The last frame blends into the first when looping, otherwise into itself, so its value is
    // held.
    const std::size_t next = index + 1 < total ? index + 1 : (at_end_ == SimSignal::End::loop ? 0 : index);
    for (std::uint16_t c = 0; c < channels_; ++c) {
      const float a = at(index, c);
      out[produced * channels_ + c] =
          fraction == 0.0 ? a : static_cast<float>(a + (at(next, c) - a) * fraction);
    }
    ++produced;
    position_ += step;
  }
  return produced;
}

}  // namespace app_lib::audio::host::sim
