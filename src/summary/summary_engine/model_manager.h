#pragma once
// The built-in model manager: which catalogue models have their GGUF file
// on disk, downloading one (resumed, throttled progress, stall limit,
// cancellation, file check) and deleting one.
//
// Files are looked up in the catalogue by exact name, never built from a
// name a caller sent. A download writes "<gguf_file>.part" and renames it to
// the model's file only once the transfer is complete (its announced size,
// and the catalogue's digest where one is pinned) and its magic number
// passes, so a model file on disk is always a finished one; an interrupted
// download resumes from the partial file. Each running download has its own
// cancel flag, so a cancellation is never lost to another download.
//
// The three shared members sit behind short blocking locks that are never
// held across file or network work or across a callback.
#include <atomic>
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
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "summary/summary_engine/models.h"

namespace app_lib::summary::summary_engine::model_manager {

inline constexpr std::string_view kTarget = "app_lib::summary::summary_engine::model_manager";
inline constexpr char kCancelledError[] = "CANCELLED: Download cancelled by user";
inline constexpr char kPartialSuffix[] = ".part";

struct ModelStatus {
  enum class Kind : unsigned char { not_downloaded, downloading, available, corrupted, error };
  Kind kind = Kind::not_downloaded;
  std::uint8_t progress = 0;             // downloading
  std::uint64_t file_size = 0;           // corrupted, MB
  std::uint64_t expected_min_size = 0;   // corrupted, MB
  std::string message;                   // error

  static ModelStatus not_downloaded() { return {}; }
  static ModelStatus downloading(std::uint8_t progress) { return {Kind::downloading, progress, 0, 0, {}}; }
  static ModelStatus available() { return {Kind::available, 0, 0, 0, {}}; }
  static ModelStatus corrupted(std::uint64_t size, std::uint64_t min) { return {Kind::corrupted, 0, size, min, {}}; }
  static ModelStatus error(std::string message) { return {Kind::error, 0, 0, 0, std::move(message)}; }

  bool operator==(const ModelStatus&) const = default;
  nlohmann::ordered_json to_json() const;
};

struct ModelInfo {
  std::string name;
  std::string display_name;
  ModelStatus status;
  std::filesystem::path path;
  std::uint64_t size_mb = 0;
  std::uint32_t context_size = 0;
  std::string description;
  std::string gguf_file;

  bool operator==(const ModelInfo&) const = default;
  // Fails with the JSON writer's text when the path is not valid UTF-8.
  std::expected<nlohmann::ordered_json, std::string> to_json() const;
};

struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double downloaded_mb = 0;
  double total_mb = 0;
  double speed_mbps = 0;
  std::uint8_t percent = 0;

  // The record for `downloaded` of `total` bytes at `speed` MB/s; percent
  // saturates at 255 and is 0 without a total.
  static DownloadProgress at(std::uint64_t downloaded, std::uint64_t total, double speed);
  bool operator==(const DownloadProgress&) const = default;
};
using ProgressCallback = std::function<void(const DownloadProgress&)>;

// A catalogue entry as the manager needs it. The digest and exact length
// are checked when the catalogue pins them.
struct CatalogueModel {
  models::ModelDef def;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> exact_size;
};
std::vector<CatalogueModel> default_catalogue();
// The same models downloaded from another hub (tests).
std::vector<CatalogueModel> default_catalogue(const models::HubConfig& hub);

// Time limits and pauses; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  std::chrono::milliseconds whole_transfer = std::chrono::seconds(3600);
  std::chrono::milliseconds stall = std::chrono::seconds(30);
  std::chrono::milliseconds progress_interval{500};
  std::chrono::milliseconds after_cancel{100};
  std::chrono::milliseconds after_last_report{100};
  // Loopback test servers only: ignore proxies of the environment.
  bool direct = false;
  // Trust anchors for https instead of the system's (PEM file; tests).
  std::optional<std::string> ca_file{};
};

// [floor(size_mb × 0.9), floor(size_mb × 1.1)] MB, both ends included.
struct SizeWindow {
  std::uint64_t min_mb = 0;
  std::uint64_t max_mb = 0;
  static SizeWindow of(std::uint64_t size_mb);
  bool contains(std::uint64_t mb) const { return mb >= min_mb && mb <= max_mb; }
};
inline std::uint64_t bytes_to_mb(std::uint64_t bytes) { return bytes >> 20; }

// "Invalid model file: magic number [a, b, c, d] doesn't match GGUF/GGML",
// or the file system's text when 4 bytes cannot be read.
std::expected<void, std::string> validate_gguf_file(const std::filesystem::path& path);

// Whether the installed libllama can load the file: its magic
// (common::check_gguf_magic, with its texts), then the whole GGUF layout
// (common::check_gguf_model); the error says what is wrong.
std::expected<void, std::string> check_gguf_layout(const std::filesystem::path& path);

class ModelManager {
 public:
  // Uses the directory as given and creates nothing.
  static std::shared_ptr<ModelManager> new_with_models_dir(std::filesystem::path models_dir);
  static std::shared_ptr<ModelManager> new_with_models_dir(std::filesystem::path models_dir,
                                                           std::vector<CatalogueModel> catalogue, Limits limits);

  const std::filesystem::path& models_dir() const noexcept { return models_dir_; }

  // Creates the folder when missing, then scans.
  boost::asio::awaitable<std::expected<void, std::string>> init();
  boost::asio::awaitable<void> scan_models();
  std::vector<ModelInfo> list_models() const;
  std::optional<ModelInfo> get_model_info(std::string_view name) const;

  // The whole download on the runtime's blocking pool; errors are the texts
  // the front end shows ("CANCELLED: ..." for a cancellation).
  boost::asio::awaitable<std::expected<void, std::string>> download_model_detailed(std::string name,
                                                                                   ProgressCallback on_progress);
  boost::asio::awaitable<void> cancel_download(std::string name);
  boost::asio::awaitable<std::expected<void, std::string>> delete_model(std::string name);

  // The same operations without the runtime (they block the caller).
  void scan_models_now();
  std::expected<void, std::string> download_now(const std::string& name, const ProgressCallback& on_progress);
  void request_cancel(const std::string& name);
  std::expected<void, std::string> delete_now(const std::string& name);

  bool is_downloading(std::string_view name) const;

 private:
  ModelManager(std::filesystem::path models_dir, std::vector<CatalogueModel> catalogue, Limits limits);

  const CatalogueModel* find(std::string_view name) const;
  void set_status(const std::string& name, ModelStatus status);
  void unregister(const std::string& name);
  std::expected<void, std::string> download_registered(const CatalogueModel& model, const ProgressCallback& on_progress,
                                                       const std::shared_ptr<std::atomic<bool>>& cancel);

  std::filesystem::path models_dir_;
  std::vector<CatalogueModel> catalogue_;
  Limits limits_;

  mutable std::mutex models_mutex_;
  std::map<std::string, ModelInfo, std::less<>> models_;
  mutable std::mutex downloads_mutex_;
  // The running downloads, each with its own cancel flag.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> active_downloads_;
};

}  // namespace app_lib::summary::summary_engine::model_manager
