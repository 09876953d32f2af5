// The build fetches the model, checks its digest and names it here.
#include <cstddef>
#include <span>

#include "audio/vad/silero_model.h"

namespace app_lib::audio::vad::detail {
namespace {

alignas(16) constexpr unsigned char kModel[] = {
#embed FENNELSTOW_SILERO_VAD_MODEL
};

}  // namespace

std::span<const std::byte> silero_model_bytes() noexcept {
  return std::as_bytes(std::span<const unsigned char>(kModel));
}

}  // namespace app_lib::audio::vad::detail
