#pragma once
// The application's client of the protected speech worker and the one real
// TranscriptionProvider. It starts one worker process for an engine and a
// model, keeps it for the whole recording, turns each chunk into one or more
// requests (chunks over 30 s are cut at quiet points), joins the answers,
// and ends the process at shutdown. A worker that fails a request or
// answers something unreadable is killed and never replaced: the instance
// then answers ModelNotLoaded. Releasing the instance kills a worker still
// held. Transcript text is never logged.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/transcription/provider.h"
#include "confidential_security/worker.h"
#include "runtime/async_mutex.h"

namespace app_lib::audio::transcription {

inline constexpr std::size_t kMaxWindowSamples = 480'000;
inline constexpr std::size_t kQuietSearchSpan = 32'000;
inline constexpr std::size_t kQuietBlock = 160;
inline constexpr std::string_view kWorkerFlag = "--confidential-transcription-worker";
inline constexpr std::string_view kIsolatedProviderName = "Isolated local speech";

// A window [begin, end) of a chunk.
struct SampleWindow {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const SampleWindow&) const = default;
};

// Contiguous windows covering every sample once, none longer than
// kMaxWindowSamples; longer chunks are cut 80 samples into the quietest
// 160-sample block (energy summed in float, earliest block on a tie) of the
// 32,000 samples before each evenly planned cut.
std::vector<SampleWindow> plan_windows(std::span<const float> samples);

struct TranscriberOptions {
  // The worker's models folder for a provider ("localWhisper", "parakeet");
  // empty: from the process-wide engines (speech_engines()).
  std::function<std::expected<std::filesystem::path, std::string>(const std::string& provider)> model_dir;
  // The program to start; empty: this executable ("/proc/self/exe", so that
  // a binary replaced on disk meanwhile is not the one started).
  std::function<std::optional<std::string>()> executable;
  std::chrono::milliseconds handshake_limit = confidential_security::kHandshakeLimit;
  std::chrono::milliseconds request_limit = confidential_security::kSpeechWorkerRequestLimit;
  std::chrono::milliseconds finish_limit = confidential_security::kSpeechWorkerFinishLimit;
};

class IsolatedTranscriber final : public TranscriptionProvider {
 public:
  // Errors: "Only local transcription is supported", "Whisper is not
  // initialized", "Parakeet is not initialized", "Invalid model directory",
  // "Cannot locate speech worker", or Worker::spawn's text unchanged.
  static boost::asio::awaitable<std::expected<std::shared_ptr<IsolatedTranscriber>, std::string>> start(
      std::string provider, std::string model, TranscriberOptions options = {});

  boost::asio::awaitable<TranscribeOutcome> transcribe(std::vector<float> samples,
                                                       std::optional<std::string> language) override;
  boost::asio::awaitable<std::expected<void, std::string>> shutdown() override;
  boost::asio::awaitable<bool> is_model_loaded() override;
  boost::asio::awaitable<std::optional<std::string>> get_current_model() override;
  std::string_view provider_name() const override { return kIsolatedProviderName; }

  // The worker's process id, or -1 when none is held (tests, diagnostics).
  boost::asio::awaitable<pid_t> worker_pid();
  // Whether a call holds the worker right now (tests, diagnostics).
  bool is_busy() const { return slot_mutex_.is_locked(); }

  IsolatedTranscriber(std::string model, confidential_security::Worker worker, TranscriberOptions options);

 private:
  std::string model_;
  TranscriberOptions options_;
  runtime::AsyncMutex slot_mutex_;
  std::optional<confidential_security::Worker> worker_;  // guarded by slot_mutex_
};

}  // namespace app_lib::audio::transcription
