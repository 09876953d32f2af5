/*
 * Cuts a chunk of samples into windows, sends them one after another to a worker process and joins
 * the trimmed answers into one result. The start step settles the provider, the models folder and
 * the program before it spawns the worker, which the new instance then holds in an optional. Calls
 * that touch that optional queue on one async mutex, so a shutdown waits for a chunk in progress.
 * Once the optional is emptied, by a failure or by shutdown, nothing here fills it again.
 */
#include "audio/transcription/isolated_transcriber.h"

#include <unistd.h>

#include <cmath>
#include <utility>

#include "audio/transcription/protocol.h"
#include "audio/transcription/speech_engines.h"
#include "common/log.h"
#include "confidential_security/stack_scrub.h"
#include "database/repositories/unicode_text.h"

namespace app_lib::audio::transcription {
namespace {

namespace asio = boost::asio;
using confidential_security::Worker;

constexpr std::string_view kTarget = "app_lib::confidential::speech_worker";

// Covers the capacity and not just the size, because the spare bytes can still hold earlier,
// longer text. The swap then releases the buffer and leaves an empty string that can be reused.
void discard(std::string& text) noexcept {
  confidential_security::wipe(text.data(), text.capacity());
  std::string().swap(text);
}

// Expects a provider that start has already checked: any value other than "localWhisper" is
// handled as Parakeet.
std::expected<std::filesystem::path, std::string> engine_model_dir(const std::string& provider) {
  auto& engines = speech_engines();
  if (provider == "localWhisper") {
    auto dir = engines.whisper.models_dir();
    if (!dir) return std::unexpected(std::string("Whisper is not initialized"));
    return *dir;
  }
  auto dir = engines.parakeet.models_dir();
  if (!dir) return std::unexpected(std::string("Parakeet is not initialized"));
  // The Parakeet engine keeps its models one level down, in its own folder.
  const std::filesystem::path parent = dir->parent_path();
  // A folder of "/data/models/parakeet" gives "/data/models". A bare relative name has an empty
  // parent and the root is its own parent, so neither has a usable level above it.
  if (parent.empty() || parent == *dir) return std::unexpected(std::string("Invalid model directory"));
  return parent;
}

std::optional<std::string> this_executable() {
  // One byte is enough, since readlink truncates a longer target without reporting an error.
  char buffer[1];
  // Only whether the link resolves: the link itself is what gets started.
  if (::readlink("/proc/self/exe", buffer, sizeof buffer) < 0) return std::nullopt;
  return std::string("/proc/self/exe");
}

}  // namespace

// Plans again after each cut from what is left, so a cut moved forward to a quiet block cannot
// push a later window over the limit. An empty chunk still yields one window, {0, 0}.
std::vector<SampleWindow> plan_windows(std::span<const float> samples) {
  const std::size_t total = samples.size();
  if (total <= kMaxWindowSamples) return {SampleWindow{0, total}};
  std::vector<SampleWindow> windows;
  std::size_t start = 0;
  for (;;) {
    const std::size_t remaining = total - start;
    // Both divisions round up. For 480,001 samples left, count is 2 and target is 240,001; target
    // never exceeds kMaxWindowSamples.
    const std::size_t count = (remaining + kMaxWindowSamples - 1) / kMaxWindowSamples;
    const std::size_t target = (remaining + count - 1) / count;
    const std::size_t planned = start + target;
    // For a planned cut at 240,001 the search starts at 208,001 and covers 200 blocks. The second
    // bound keeps the cut out of the first half of the window.
    const std::size_t search_start =
        std::max(planned >= kQuietSearchSpan ? planned - kQuietSearchSpan : 0, start + target / 2);
    std::optional<std::size_t> best;
    float best_energy = 0.0f;
    for (std::size_t b = search_start; b + kQuietBlock <= planned; b += kQuietBlock) {
      float energy = 0.0f;
      for (std::size_t k = b; k < b + kQuietBlock; ++k) energy += samples[k] * samples[k];
      // The strict comparison keeps the earliest block on a tie: in 960,000 silent samples the
      // search starts at 448,000 and the first cut falls at 448,080.
      if (!best || energy < best_energy) {
        best = b;
        best_energy = energy;
      }
    }
    const std::size_t cut = best ? *best + kQuietBlock / 2 : planned;
    windows.push_back({start, cut});
    // An early cut can leave too much for one window: after 448,080 of 960,000 samples, 511,920
    // remain and are split again, giving three windows in total.
    if (total - cut <= kMaxWindowSamples) {
      if (cut < total) windows.push_back({cut, total});
      break;
    }
    start = cut;
  }
  return windows;
}

IsolatedTranscriber::IsolatedTranscriber(std::string model, Worker worker, TranscriberOptions options)
    : model_(std::move(model)), options_(std::move(options)), worker_(std::move(worker)) {}

asio::awaitable<std::expected<std::shared_ptr<IsolatedTranscriber>, std::string>> IsolatedTranscriber::start(
    std::string provider, std::string model, TranscriberOptions options) {
  if (provider != "localWhisper" && provider != "parakeet") {
    co_return std::unexpected(std::string("Only local transcription is supported"));
  }
  auto dir = options.model_dir ? options.model_dir(provider) : engine_model_dir(provider);
  if (!dir) co_return std::unexpected(std::move(dir).error());
  auto program = options.executable ? options.executable() : this_executable();
  if (!program) co_return std::unexpected(std::string("Cannot locate speech worker"));

  // The arguments take copies of provider and model, because model is moved into the instance
  // after the spawn. The worker receives them in this order: flag, provider, model, folder.
  std::vector<std::string> args{std::string(kWorkerFlag), provider, model, protocol::utf8_lossy(dir->native())};
  auto worker = co_await Worker::spawn(std::move(*program), std::move(args), options.handshake_limit);
  if (!worker) co_return std::unexpected(std::move(worker).error());
  co_return std::make_shared<IsolatedTranscriber>(std::move(model), std::move(*worker), std::move(options));
}

asio::awaitable<TranscribeOutcome> IsolatedTranscriber::transcribe(std::vector<float> samples,
                                                                   std::optional<std::string> language) {
  // Must run before the windows are planned: a NaN makes a block's energy NaN, and comparisons
  // with it are false, so the quietest block could be missed.
  for (float& sample : samples) {
    if (!std::isfinite(sample)) sample = 0.0f;
  }
  // Windows are views of the chunk: nothing is copied before encoding.
  const std::vector<SampleWindow> windows = plan_windows(samples);

  // Held across the whole window loop, so requests of two chunks cannot interleave on the one
  // worker.
  runtime::MutexGuard guard = co_await slot_mutex_.lock();
  if (!worker_) co_return std::unexpected(TranscriptionError::model_not_loaded());

  std::string joined;
  float confidence_sum = 0.0f;
  std::size_t confidences = 0;
  bool partial = false;
  std::size_t failed = 0;
  for (const SampleWindow& window : windows) {
    std::string frame = protocol::encode_request(
        std::span<const float>(samples).subspan(window.begin, window.end - window.begin), language);
    auto answer = co_await worker_->request(std::move(frame), options_.request_limit);
    if (!answer) {
      worker_.reset();  // kills the process
      discard(joined);
      co_return std::unexpected(TranscriptionError::engine_failed("Protected speech worker failed: " + answer.error()));
    }
    auto response = protocol::decode_response(*answer);
    discard(*answer);
    // The parser's scratch lies below this frame until cleared.
    confidential_security::scrub_stack();
    if (!response) {
      worker_.reset();
      discard(joined);
      co_return std::unexpected(
          TranscriptionError::engine_failed("Protected speech worker returned an unreadable response"));
    }
    if (response->error) {
      ++failed;
      // Can hold only at the last window, and the error returned is that window's. With three
      // windows of which the first and third fail, the second one's text is kept and the result is
      // marked partial.
      if (failed == windows.size()) {
        discard(joined);
        discard(response->text);
        co_return std::unexpected(TranscriptionError::segment_failed(std::move(*response->error)));
      }
      discard(response->text);
      continue;
    }
    // A view into the response's text, so that text may be discarded only after the append. A
    // window of pure whitespace adds no separator.
    const std::string_view text = database::repositories::text::trim(response->text);
    if (!text.empty()) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(text);
    }
    discard(response->text);
    if (response->confidence) {
      confidence_sum += *response->confidence;
      ++confidences;
    }
    partial = partial || response->is_partial;
  }
  if (failed > 0) {
    common::log::warn(kTarget, "Kept {} of {} windows for this segment; {} failed inference", windows.size() - failed,
                      windows.size(), failed);
  }
  // The remaining steps use only locals, so the next caller can have the worker already.
  guard.unlock();

  std::optional<float> confidence;
  // Averages only the windows that reported a confidence: 0.9, none and 0.7 give 0.8. With no
  // reports the result carries none.
  if (confidences > 0) confidence = confidence_sum / static_cast<float>(confidences);
  auto result = make_result(joined, confidence, partial || failed > 0);
  discard(joined);
  confidential_security::scrub_stack();
  if (!result) co_return std::unexpected(TranscriptionError::engine_failed(std::move(result).error()));
  co_return std::move(*result);
}

asio::awaitable<std::expected<void, std::string>> IsolatedTranscriber::shutdown() {
  runtime::MutexGuard guard = co_await slot_mutex_.lock();
  if (!worker_) co_return std::expected<void, std::string>{};
  // Moving from the optional leaves it engaged, hence the explicit reset. Later calls then find no
  // worker, whatever finish returns, and a second shutdown succeeds at once.
  Worker worker = std::move(*worker_);
  worker_.reset();
  co_return co_await worker.finish(options_.finish_limit);
}

// Waits for a running chunk or shutdown before it answers.
asio::awaitable<bool> IsolatedTranscriber::is_model_loaded() {
  runtime::MutexGuard guard = co_await slot_mutex_.lock();
  co_return worker_.has_value();
}

// Needs no lock, as the name is set only at construction; it is still returned after the worker is
// gone.
asio::awaitable<std::optional<std::string>> IsolatedTranscriber::get_current_model() { co_return model_; }

asio::awaitable<pid_t> IsolatedTranscriber::worker_pid() {
  runtime::MutexGuard guard = co_await slot_mutex_.lock();
  co_return worker_ ? worker_->pid() : -1;
}

}  // namespace app_lib::audio::transcription
