#pragma once
// The Silero VAD v5 model file, embedded into the program by the build.
#include <cstddef>
#include <span>

namespace app_lib::audio::vad::detail {

std::span<const std::byte> silero_model_bytes() noexcept;

}  // namespace app_lib::audio::vad::detail
