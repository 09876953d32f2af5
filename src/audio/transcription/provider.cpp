/*
 * Supplies the parts of the transcription interface that need code: the wording of errors, a
 * forwarding query to the shared provider and the building of a result in locked memory. A locking
 * failure comes back as a value, so callers must check it before they have a result to pass on.
 */
#include "audio/transcription/provider.h"

#include <format>

namespace app_lib::audio::transcription {

// The switch has no default, and the empty string after it is reached only by a value outside the
// enumeration.
std::string TranscriptionError::display() const {
  switch (kind) {
    case Kind::ModelNotLoaded:
      return "No transcription model is loaded";
    case Kind::AudioTooShort:
      return std::format("Audio too short: {} samples (minimum {})", samples, minimum);
    case Kind::SegmentFailed:
      return std::format("Transcription failed for this segment: {}", text);
    case Kind::EngineFailed:
      return std::format("Transcription engine failed: {}", text);
    case Kind::UnsupportedLanguage:
      return std::format("Language '{}' is not supported by this provider", text);
  }
  return {};
}

// The local copy lives in the coroutine frame, not in the engine object, which may be destroyed
// while the call is suspended.
boost::asio::awaitable<bool> TranscriptionEngine::is_model_loaded() const {
  // Held for the call, so the provider outlives it whatever the caller does.
  auto provider = provider_;
  co_return co_await provider->is_model_loaded();
}

std::expected<TranscriptResult, std::string> make_result(std::string_view text, std::optional<float> confidence,
                                                         bool is_partial) {
  auto locked = confidential_security::LockedBytes::create(text);
  // Without locked memory there is no result at all; the text is not kept in ordinary memory
  // instead.
  if (!locked) return std::unexpected(std::move(locked).error());
  return TranscriptResult{std::move(*locked), confidence, is_partial};
}

}  // namespace app_lib::audio::transcription
