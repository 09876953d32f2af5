#pragma once
// RIFF/WAVE files as interleaved floats in [-1, 1]: what the simulated host
// plays and what tests write as fixtures.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace app_lib::audio::host {

struct WavAudio {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;  // interleaved

  std::size_t frames() const noexcept { return channels ? samples.size() / channels : 0; }
};

// PCM of 8, 16, 24 or 32 bits and IEEE floats of 32 or 64 bits, plain or
// in the extensible layout.
std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path);

enum class WavEncoding : unsigned char { pcm16, float32 };
// Written through a temporary file and a rename.
std::expected<void, std::string> write_wav(const std::filesystem::path& path, const WavAudio& audio,
                                           WavEncoding encoding = WavEncoding::pcm16);

}  // namespace app_lib::audio::host
