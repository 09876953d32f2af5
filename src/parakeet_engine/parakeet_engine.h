#pragma once
// The owner of the Parakeet models: catalogue, models directory, discovery,
// downloads, the one loaded model and transcription with it.
//
// In the application one engine lives in PARAKEET_ENGINE (parakeet_init);
// the speech worker builds its own with new_with_models_dir. Operations that
// wait on locks or blocking work are awaitables; the rest are plain calls.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "parakeet_engine/catalogue.h"
#include "parakeet_engine/model.h"
#include "runtime/async_mutex.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::parakeet_engine {

inline constexpr std::string_view kEngineTarget = "app_lib::parakeet_engine::parakeet_engine";

struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double downloaded_mb = 0.0;
  double total_mb = 0.0;
  double speed_mbps = 0.0;
  std::uint8_t progress = 0;
};
using ProgressCallback = std::function<void(const DownloadProgress&)>;

// A failed download: cancelled by the user ("Download cancelled by user"),
// or any other failure with its text.
struct DownloadError {
  bool cancelled = false;
  std::string message;

  static DownloadError cancelled_by_user() { return {true, "Download cancelled by user"}; }
  static DownloadError failure(std::string text) { return {false, std::move(text)}; }
  const std::string& text() const noexcept { return message; }
};

enum class CancelDownloadOutcome { cancelled, pending };
std::string_view to_string(CancelDownloadOutcome outcome) noexcept;  // "cancelled", "pending"

// Time limits and the clock of downloads; the defaults are the product's.
struct EngineOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(3600);
  std::chrono::milliseconds stall_limit = std::chrono::seconds(30);
  std::chrono::milliseconds report_interval = std::chrono::milliseconds(500);
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Loopback test servers must not go through a proxy of the environment.
  bool direct = false;
  // Trust anchors for https instead of the system's (PEM file; tests).
  std::optional<std::string> ca_file{};
};

// One running download, shared by the registry, the run and a canceller.
class ActiveDownload {
 public:
  runtime::CancellationToken cancellation;

  // Subscribes to the end of the run; nullopt when it has already ended.
  std::optional<runtime::Receiver<bool>> subscribe();
  void set_finished();

 private:
  std::mutex mutex_;
  bool finished_ = false;
  std::vector<runtime::Sender<bool>> waiters_;
};

class ParakeetEngine {
 public:
  // The engine's directory is `models_dir` + "parakeet", or the user's data
  // directory (else home) + "Fennelstow/models/parakeet"; it is created.
  static std::expected<std::shared_ptr<ParakeetEngine>, std::string> new_with_models_dir(
      std::optional<std::filesystem::path> models_dir);
  // The same over another catalogue: stand-in models and loopback
  // download servers in tests.
  static std::expected<std::shared_ptr<ParakeetEngine>, std::string> new_with_catalogue(
      std::optional<std::filesystem::path> models_dir, std::vector<ModelSpec> catalogue, EngineOptions options = {});

  ~ParakeetEngine();
  ParakeetEngine(const ParakeetEngine&) = delete;
  ParakeetEngine& operator=(const ParakeetEngine&) = delete;

  const std::filesystem::path& models_dir() const noexcept { return models_dir_; }
  const std::vector<ModelSpec>& specs() const noexcept { return catalogue_; }

  // Scans the catalogue's directories (sizes, then each file checked as a
  // load checks it, weights skipped unread) and replaces the map.
  std::expected<std::vector<ModelInfo>, std::string> discover_models();
  std::optional<ModelInfo> find_model(const std::string& name) const;

  boost::asio::awaitable<std::expected<void, std::string>> load_model(std::string name);
  boost::asio::awaitable<bool> unload_model_locked();
  boost::asio::awaitable<bool> is_model_loaded();
  std::optional<std::string> get_current_model() const;
  // 16 kHz mono samples; the transcript text.
  boost::asio::awaitable<std::expected<std::string, std::string>> transcribe_audio(std::vector<float> samples);

  // --- Downloads ---------------------------------------------------------
  boost::asio::awaitable<std::expected<void, DownloadError>> download_model_detailed(std::string name,
                                                                                    ProgressCallback on_progress);
  boost::asio::awaitable<std::expected<void, DownloadError>> download_model_detailed_from_source(
      ModelSpec spec, std::filesystem::path directory, std::string name, ProgressCallback on_progress);
  boost::asio::awaitable<std::expected<CancelDownloadOutcome, std::string>> cancel_download_with_timeout(
      std::string name, std::chrono::milliseconds timeout);
  void set_downloading_status(const std::string& name, std::uint8_t progress);
  bool download_active(const std::string& name) const;

  // Removes an Available or Corrupted model's directory and marks it Missing.
  boost::asio::awaitable<std::expected<std::string, std::string>> delete_model(std::string name);

 private:
  ParakeetEngine(std::filesystem::path models_dir, std::vector<ModelSpec> catalogue, EngineOptions options);

  std::expected<std::shared_ptr<ActiveDownload>, std::string> reserve_active_download(const std::string& name);
  std::expected<void, DownloadError> finish_download(const std::shared_ptr<ActiveDownload>& active,
                                                     const std::string& name, const std::filesystem::path& directory,
                                                     const ModelSpec& spec,
                                                     std::expected<DownloadProgress, DownloadError> outcome,
                                                     const ProgressCallback& on_progress);
  std::expected<DownloadProgress, DownloadError> download_artifacts(const ModelSpec& spec,
                                                                    const std::filesystem::path& directory,
                                                                    const std::string& name,
                                                                    const ActiveDownload& active,
                                                                    const ProgressCallback& on_progress);

  std::filesystem::path models_dir_;
  std::vector<ModelSpec> catalogue_;
  EngineOptions options_;

  // Lock order: download_mutex_ before models_mutex_.
  mutable std::mutex download_mutex_;
  std::map<std::string, std::shared_ptr<ActiveDownload>> downloads_;  // guarded by download_mutex_
  std::uint64_t generation_ = 0;                                      // guarded by download_mutex_

  mutable std::mutex models_mutex_;
  std::map<std::string, ModelInfo> available_models_;  // guarded by models_mutex_

  runtime::AsyncMutex model_lock_;
  std::unique_ptr<ParakeetModel> model_;  // guarded by model_lock_
  mutable std::mutex current_mutex_;
  std::optional<std::string> current_model_;  // guarded by current_mutex_
  runtime::AsyncMutex load_lock_;
};

// --- Process-wide engine and models directory ---------------------------------

// The engine of this process, or nullptr before parakeet_init.
std::shared_ptr<ParakeetEngine> engine();
// Sets MODELS_DIR to the application data directory + "models" (created,
// mode 0700; a creation failure is logged and leaves MODELS_DIR as it was).
// Without a data folder it fails with "Failed to get app data dir" and
// changes nothing: start-up stops rather than use another folder.
std::expected<void, std::string> set_models_directory(const shell::AppHandle& app);
std::optional<std::filesystem::path> get_models_directory();
// Creates PARAKEET_ENGINE when it is empty.
std::expected<void, std::string> parakeet_init();
// The same over another catalogue and options (the test harness).
std::expected<void, std::string> parakeet_init(std::vector<ModelSpec> catalogue, EngineOptions options);
// The catalogue and options parakeet_init() uses from now on. The harness
// sets its test hosts here, so an engine first built by a page's own init
// command or by the session's readiness check downloads from them too.
void set_default_setup(std::vector<ModelSpec> catalogue, EngineOptions options);
// false without an engine; otherwise whether discovery finds any Available.
std::expected<bool, std::string> parakeet_has_available_models();

// Test support: clears PARAKEET_ENGINE and MODELS_DIR, or installs an engine.
void reset_for_testing(std::shared_ptr<ParakeetEngine> engine = nullptr,
                       std::optional<std::filesystem::path> models_dir = std::nullopt);

}  // namespace app_lib::parakeet_engine
