#pragma once
// The seam between the transcription pipeline and whatever turns speech into
// text. One implementation exists (IsolatedTranscriber, over the protected
// speech worker); tests use in-process fakes. Implementations are shared by
// several tasks and must serialise their own use of what they wrap.
//
// TranscriptionEngine is the speech engine of one recording: a copyable
// handle sharing one provider; the provider goes with the last copy.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "confidential_security/locked_bytes.h"

namespace app_lib::audio::transcription {

// The outcome of one transcription. The text lives in locked memory (it is
// transcript); it is valid UTF-8 and may be empty.
struct TranscriptResult {
  confidential_security::LockedBytes text;
  std::optional<float> confidence;
  bool is_partial = false;

  std::string_view text_view() const { return text.view(); }
};

// The five failure kinds, in this order; shown by their display text.
struct TranscriptionError {
  enum class Kind { ModelNotLoaded = 0, AudioTooShort = 1, SegmentFailed = 2, EngineFailed = 3, UnsupportedLanguage = 4 };

  Kind kind = Kind::ModelNotLoaded;
  std::string text;           // SegmentFailed, EngineFailed: the cause; UnsupportedLanguage: the language
  std::size_t samples = 0;    // AudioTooShort
  std::size_t minimum = 0;    // AudioTooShort

  static TranscriptionError model_not_loaded() { return {Kind::ModelNotLoaded, {}, 0, 0}; }
  static TranscriptionError audio_too_short(std::size_t samples, std::size_t minimum) {
    return {Kind::AudioTooShort, {}, samples, minimum};
  }
  static TranscriptionError segment_failed(std::string cause) { return {Kind::SegmentFailed, std::move(cause), 0, 0}; }
  static TranscriptionError engine_failed(std::string cause) { return {Kind::EngineFailed, std::move(cause), 0, 0}; }
  static TranscriptionError unsupported_language(std::string language) {
    return {Kind::UnsupportedLanguage, std::move(language), 0, 0};
  }

  // "No transcription model is loaded", "Audio too short: {} samples
  // (minimum {})", "Transcription failed for this segment: {}",
  // "Transcription engine failed: {}", "Language '{}' is not supported by
  // this provider".
  std::string display() const;
};

using TranscribeOutcome = std::expected<TranscriptResult, TranscriptionError>;

class TranscriptionProvider {
 public:
  virtual ~TranscriptionProvider() = default;

  // Takes the samples (16 kHz mono) and the language wish.
  virtual boost::asio::awaitable<TranscribeOutcome> transcribe(std::vector<float> samples,
                                                               std::optional<std::string> language) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> shutdown() = 0;
  virtual boost::asio::awaitable<bool> is_model_loaded() = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> get_current_model() = 0;
  // Fixed, for logs.
  virtual std::string_view provider_name() const = 0;
};

class TranscriptionEngine {
 public:
  explicit TranscriptionEngine(std::shared_ptr<TranscriptionProvider> provider) : provider_(std::move(provider)) {}

  boost::asio::awaitable<bool> is_model_loaded() const;
  const std::shared_ptr<TranscriptionProvider>& provider() const { return provider_; }

 private:
  std::shared_ptr<TranscriptionProvider> provider_;
};

// Copies `text` into locked memory for a result; the locking error otherwise.
std::expected<TranscriptResult, std::string> make_result(std::string_view text, std::optional<float> confidence,
                                                         bool is_partial);

}  // namespace app_lib::audio::transcription
