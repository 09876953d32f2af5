#pragma once
// The Whisper speech engine over whisper.cpp: a fixed catalogue of ggml
// models, their state on disk, at most one loaded model, decoding of 16 kHz
// mono float samples into cleaned-up text, and model downloads.
//
//   WhisperEngine engine = *WhisperEngine::new_with_models_dir(dir);
//   engine.discover_models();
//   engine.load_model("base");
//   auto text = engine.transcribe_audio(std::move(samples), "auto");
//
// Every operation is synchronous and thread-safe: model loading and
// decoding occupy the calling thread, so asynchronous callers run them with
// runtime::spawn_blocking. The class needs nothing of the application
// around it, so the protected speech worker builds one of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/hardware_profile.h"
#include "common/json.h"
#include "runtime/cancellation.h"

struct whisper_context;
struct whisper_full_params;

namespace app_lib::whisper_engine {

inline constexpr std::string_view kEngineTarget = "app_lib::whisper_engine::whisper_engine";
inline constexpr std::string_view kCommandsTarget = "app_lib::whisper_engine::commands";

// --- Catalogue ------------------------------------------------------------------

struct CatalogueEntry {
  std::string_view name;
  std::uint32_t size_mb;  // nominal MiB
  std::string_view accuracy;
  std::string_view speed;
  std::string_view description;
  std::uint32_t min_mb;  // floor(0.9 x nominal)

  std::string file_name() const;  // "ggml-" + name + ".bin"
  std::uint64_t min_bytes() const { return std::uint64_t{min_mb} * 1024 * 1024; }
};

std::span<const CatalogueEntry> catalogue();
const CatalogueEntry* find_catalogue_entry(std::string_view name);

// --- Model state -------------------------------------------------------------------

struct ModelStatus {
  enum class Kind : std::uint8_t { Available, Missing, Downloading, Error, Corrupted };
  Kind kind = Kind::Missing;
  std::uint8_t progress = 0;        // Downloading
  std::string error;                // Error
  std::uint64_t file_size = 0;      // Corrupted
  std::uint64_t expected_min_size = 0;

  static ModelStatus available() { return {Kind::Available, 0, {}, 0, 0}; }
  static ModelStatus missing() { return {Kind::Missing, 0, {}, 0, 0}; }
  static ModelStatus downloading(std::uint8_t progress) { return {Kind::Downloading, progress, {}, 0, 0}; }
  static ModelStatus failed(std::string text) { return {Kind::Error, 0, std::move(text), 0, 0}; }
  static ModelStatus corrupted(std::uint64_t size, std::uint64_t min) { return {Kind::Corrupted, 0, {}, size, min}; }

  // "Available", {"Downloading":{"progress":N}}, {"Error":"text"}, ...
  nlohmann::ordered_json to_json() const;
  // Available, Downloading { progress: N }, Error("text"), Corrupted { file_size: N, expected_min_size: M }
  std::string debug() const;
  bool operator==(const ModelStatus&) const = default;
};

struct ModelInfo {
  std::string name;
  std::filesystem::path path;
  std::uint32_t size_mb = 0;
  std::string accuracy;
  std::string speed;
  ModelStatus status;
  std::string description;

  // Keys name, path, size_mb, accuracy, speed, status, description.
  nlohmann::ordered_json to_json() const;
};

ModelInfo make_model_info(const CatalogueEntry& entry, const std::filesystem::path& models_dir, ModelStatus status);

// --- Downloads ------------------------------------------------------------------------

// A download's failure; `cancelled` marks the user's cancellation, which
// callers tell apart by this flag, never by the text.
struct DownloadError {
  bool cancelled = false;
  std::string message;
  const std::string& text() const { return message; }
};
inline constexpr std::string_view kDownloadCancelledText = "Download cancelled by user";
DownloadError download_cancelled();

enum class CancelDownloadOutcome : std::uint8_t { Cancelled, Pending };
std::string_view to_string(CancelDownloadOutcome outcome);  // "cancelled", "pending"

// The record of one download in flight, shared between it and cancellers.
struct ActiveDownload {
  runtime::CancellationToken token;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;     // finalisation has finished
  bool dropped = false;  // the download ended without finishing its clean-up
};

using ProgressCallback = std::function<void(std::uint8_t)>;

// --- Engine -----------------------------------------------------------------------------

struct EngineOptions {
  // Decoding on the CPU only, without flash attention (the protected speech
  // worker). Unset: whether this process is that worker.
  std::optional<bool> cpu_only;
  // Unset: the process's detected profile.
  std::optional<audio::hardware_detector::HardwareProfile> hardware;
  // Download source: https://{hub_host}/{hub_owner}/whisper.cpp/resolve/main/ggml-{name}.bin
  std::string hub_host = "huggingface.co";
  std::string hub_owner = "ggerganov";
  // Downloads: trust anchors for tests, and the progress cadence's clock.
  std::optional<std::string> ca_file;
  // Loopback test servers must not go through a proxy of the environment.
  bool direct = false;
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::chrono::milliseconds progress_interval{std::chrono::seconds(2)};
  // Test seam: runs inside a download's finalisation, before it signals done.
  std::function<void(std::string_view model)> before_download_done;
};

struct TranscriptionWithConfidence {
  std::string text;
  float confidence = 0.0f;
  bool short_audio = false;
};

// Stops a running decode when it returns true (checked by whisper.cpp
// between its compute steps).
using AbortCheck = std::function<bool()>;
inline constexpr std::string_view kTranscriptionAborted = "Transcription aborted";

class WhisperEngine {
 public:
  // Unset directory: the per-user data directory + "Fennelstow/models".
  static std::expected<WhisperEngine, std::string> new_with_models_dir(std::optional<std::filesystem::path> models_dir,
                                                                      EngineOptions options = {});
  WhisperEngine(WhisperEngine&&) noexcept;
  WhisperEngine& operator=(WhisperEngine&&) noexcept;
  ~WhisperEngine();

  const std::filesystem::path& models_dir() const noexcept;

  std::vector<ModelInfo> discover_models();
  static std::expected<void, std::string> validate_model_file(const std::filesystem::path& path);

  std::expected<void, std::string> load_model(std::string_view name);
  bool unload_model();
  bool is_model_loaded() const;
  std::optional<std::string> get_current_model() const;

  std::expected<std::string, std::string> transcribe_audio(std::vector<float> samples,
                                                           std::optional<std::string> language,
                                                           AbortCheck abort = {});
  std::expected<TranscriptionWithConfidence, std::string> transcribe_audio_with_confidence(
      std::vector<float> samples, std::optional<std::string> language, AbortCheck abort = {});

  static std::string clean_repetitive_text(std::string_view text);

  // Downloads (see download.cpp).
  std::expected<void, DownloadError> download_model(std::string_view name, ProgressCallback progress = {});
  std::expected<void, DownloadError> download_model_from_url(std::string_view name, const std::string& url,
                                                             ProgressCallback progress = {});
  std::expected<CancelDownloadOutcome, std::string> cancel_download_with_timeout(std::string_view name,
                                                                                 std::chrono::milliseconds wait);
  std::expected<std::string, std::string> delete_model(std::string_view name);
  std::string download_url(std::string_view name) const;

  // A copy of one catalogue entry, as last discovered or updated.
  std::optional<ModelInfo> model_info(std::string_view name) const;

  struct Shared;

 private:
  explicit WhisperEngine(std::unique_ptr<Shared> shared);
  std::expected<std::string, std::string> decode(std::span<const float> samples, const std::optional<std::string>& language,
                                                 float temperature, const AbortCheck& abort,
                                                 std::vector<std::string>* raw_segments);
  std::expected<void, DownloadError> transfer(std::string_view name, const std::string& url,
                                              const std::shared_ptr<ActiveDownload>& owner,
                                              const ProgressCallback& progress);
  std::expected<void, DownloadError> finish_download(std::string_view name,
                                                     const std::shared_ptr<ActiveDownload>& owner,
                                                     std::expected<void, DownloadError> result);
  void set_status(std::string_view name, ModelStatus status, std::optional<std::filesystem::path> path = {});

  std::unique_ptr<Shared> s_;
};

// --- Helpers shared with the worker and tests --------------------------------------------

// Once per process, before any whisper.cpp call: loads ggml's CPU back ends,
// sets GGML_METAL_LOG_LEVEL and WHISPER_LOG_LEVEL to "1" and routes
// whisper.cpp's log into ours. Call it at start-up, before threads exist.
void prepare_process();

// The status discovery gives one catalogue file.
ModelStatus status_on_disk(const CatalogueEntry& entry, const std::filesystem::path& path);

// Decoding parameters for one call. `language` must outlive the result.
whisper_full_params decoding_params(unsigned beam_size, float temperature, const std::optional<std::string>& language);

// mean(min(bytes / 100, 0.9) + 0.1) over the segments; 0 with none.
float segment_confidence(std::span<const std::string> segments);

// Segment texts joined by single spaces, trimmed, blank ones skipped; a
// character cut in two at a segment boundary is put back together, and
// any other ill-formed byte becomes U+FFFD.
std::string join_segment_texts(std::vector<std::string> segments);

// Each maximal ill-formed UTF-8 subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// (words - distinct lower-cased words) / words.
float calculate_repetition_ratio(std::string_view text);

}  // namespace app_lib::whisper_engine
