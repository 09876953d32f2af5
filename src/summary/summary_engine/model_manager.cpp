/*
 * Downloads, checks, lists and deletes model files in one directory and keeps a status for each
 * catalogue model. init or scan_models fills the record map from the disk, and later steps edit
 * the records in it. A download registers itself with a cancel flag, writes to a partial file, and
 * gives that file the model's name after the checks pass. One mutex guards the records and another
 * the active downloads; they are not held together here, and disk and network work runs outside
 * both. The coroutines hand their blocking work to runtime::spawn_blocking.
 */
#include "summary/summary_engine/model_manager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <format>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "common/file_download.h"
#include "common/http_client.h"
#include "common/http_status.h"
#include "common/log.h"
#include "common/durable_rename.h"
#include "common/model_header.h"
#include "common/private_files.h"
#include "runtime/blocking.h"

namespace app_lib::summary::summary_engine::model_manager {

namespace fs = std::filesystem;
namespace log = common::log;
namespace download = common::download;
using nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr double kMb = 1024.0 * 1024.0;
constexpr char kStallError[] = "Download timeout - No data received for 30 seconds";
constexpr char kTimeoutCategory[] = "Connection timeout - Check your internet";
constexpr char kStreamCategory[] = "Stream interrupted - Network unstable";
constexpr char kOtherCategory[] = "Download error";

// Rounds down, so 999 of 1000 bytes is 99 percent and 100 appears only once the bytes are there.
// The cap keeps the result inside the return type when more arrives than was announced.
std::uint8_t percent_of(std::uint64_t downloaded, std::uint64_t total, std::uint64_t cap) {
  if (total == 0) return 0;
  // Multiplying as long double avoids the wrap that downloaded * 100 could suffer in 64-bit
  // integers.
  const long double value = std::floor(static_cast<long double>(downloaded) * 100.0L / static_cast<long double>(total));
  return static_cast<std::uint8_t>(value >= static_cast<long double>(cap) ? cap : static_cast<std::uint64_t>(value));
}

// Appends the suffix to the whole file name instead of replacing its extension, so the partial
// file sits in the same directory and the final rename stays within it.
fs::path partial_path(const fs::path& final_path) {
  fs::path out = final_path;
  out += kPartialSuffix;
  return out;
}

constexpr char kConnectCategory[] = "Connection failed - Check your internet";

// What the user is told about a transfer that broke off after it began.
std::string stream_category(const download::Error& error) {
  // A timeout is reported as such whichever network step it struck, so it is tested before the
  // step.
  if (error.timed_out) return kTimeoutCategory;
  switch (error.network) {
    case download::Network::connect: return kConnectCategory;
    case download::Network::receive: return kStreamCategory;
    case download::Network::other: break;
  }
  return kOtherCategory;
}

// Throttles the downloader's per-chunk reports to the manager's cadence:
// a report when the percentage grows, when the download is complete, or
// after the progress interval.
class ProgressGate {
 public:
  // resume_from is the size of the partial file found on disk. on_chunk compares it with what the
  // server really resumed from.
  ProgressGate(std::string name, std::uint64_t resume_from, std::chrono::milliseconds interval,
               std::function<void(std::uint8_t)> set_status, const ProgressCallback& callback)
      : name_(std::move(name)),
        resume_from_(resume_from),
        interval_(interval),
        set_status_(std::move(set_status)),
        callback_(callback) {}

  void on_chunk(const download::Progress& p) {
    total_ = p.total.value_or(0);
    // The first call sets the starting point for percentages and speeds. It has to happen here
    // because the accepted resume offset and the total are known only once the response is in.
    if (!started_) {
      started_ = true;
      const std::uint64_t initial = p.resumed_from;
      if (initial > 0) {
        // The min keeps the unsigned subtraction from wrapping when the offset exceeds the total.
        log::info(kTarget, "Server supports resume, {} MB remaining", (total_ - std::min(total_, initial)) >> 20);
      } else if (resume_from_ > 0) {
        // Bytes were on disk, yet the transfer starts at 0: the server is sending the whole file
        // again.
        log::warn(kTarget, "Server doesn't support resume, starting fresh download");
      }
      log::info(kTarget, "Total size: {} MB", total_ >> 20);
      // Shows the listener the resumed position at once. With 300 of 1000 MB on disk the bar
      // starts at 30 percent, not at 0.
      notify(DownloadProgress::at(initial, total_, 0));
      log::info(kTarget, "Starting at {:.1f} MB / {:.1f} MB", static_cast<double>(initial) / kMb,
                static_cast<double>(total_) / kMb);
      last_percent_ = percent_of(initial, total_, 100);
      last_report_ = start_ = SteadyClock::now();
      // Resumed bytes are left out of the counts, so they cannot inflate the measured speed.
      start_bytes_ = last_bytes_ = initial;
      // A first call without new bytes has been fully reported above. One that already brings data
      // goes on to the normal path.
      if (p.downloaded == initial) return;
    }
    // Bytes of suppressed chunks add up here until the next report, which needs them for its
    // speed. The comparison guards the unsigned subtraction.
    if (p.downloaded > last_bytes_) since_report_ += p.downloaded - last_bytes_;
    last_bytes_ = p.downloaded;
    bytes_this_run_ = p.downloaded - start_bytes_;

    const std::uint8_t percent = percent_of(p.downloaded, total_, 100);
    const bool complete = p.downloaded >= total_;
    const auto now = SteadyClock::now();
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report_);
    // With the last report at 41 percent, a chunk still at 41 is dropped until the interval has
    // passed, while one that reaches 42 is reported at once.
    if (!complete && percent <= last_percent_ && since < interval_) return;

    double speed = 0;
    const double interval_s = std::chrono::duration<double>(now - last_report_).count();
    const double run_s = std::chrono::duration<double>(now - start_).count();
    // The speed covers the time since the last report: 5 MB in half a second gives 10 MB/s. If the
    // clock has not moved since then, the average of this run is used, and 0 if that has no
    // duration either.
    if (interval_s > 0) {
      speed = static_cast<double>(since_report_) / kMb / interval_s;
    } else if (run_s > 0) {
      speed = static_cast<double>(p.downloaded - start_bytes_) / kMb / run_s;
    }
    log::info(kTarget, "Download: {:.1f} MB / {:.1f} MB ({:.1f} MB/s)", static_cast<double>(p.downloaded) / kMb,
              static_cast<double>(total_) / kMb, speed);
    set_status_(complete ? 100 : percent);
    notify(DownloadProgress::at(p.downloaded, total_, speed));
    last_percent_ = percent;
    last_report_ = now;
    since_report_ = 0;
  }

  // Lets download_registered tell a response that failed before any progress report from a
  // transfer that broke off later.
  bool started() const { return started_; }
  std::uint64_t bytes_this_run() const { return bytes_this_run_; }
  std::uint64_t total() const { return total_; }

 private:
  void notify(const DownloadProgress& progress) {
    // An empty callback is allowed and means that nobody is listening.
    if (callback_) callback_(progress);
  }

  std::string name_;
  std::uint64_t resume_from_ = 0;
  std::chrono::milliseconds interval_;
  std::function<void(std::uint8_t)> set_status_;
  // Held by reference, so the callback given to the constructor must outlive the gate.
  const ProgressCallback& callback_;
  bool started_ = false;
  std::uint64_t total_ = 0;
  std::uint8_t last_percent_ = 0;
  SteadyClock::time_point last_report_{};
  SteadyClock::time_point start_{};
  std::uint64_t start_bytes_ = 0;
  std::uint64_t last_bytes_ = 0;
  std::uint64_t since_report_ = 0;
  std::uint64_t bytes_this_run_ = 0;
};

}  // namespace

// --- Records ------------------------------------------------------------------

ordered_json ModelStatus::to_json() const {
  // Fields beyond "type" are written only for the kinds that use them, so a reader has to look at
  // "type" first.
  ordered_json out = ordered_json::object();
  switch (kind) {
    case Kind::not_downloaded: out["type"] = "not_downloaded"; break;
    case Kind::downloading:
      out["type"] = "downloading";
      out["progress"] = progress;
      break;
    case Kind::available: out["type"] = "available"; break;
    case Kind::corrupted:
      out["type"] = "corrupted";
      out["file_size"] = file_size;
      out["expected_min_size"] = expected_min_size;
      break;
    case Kind::error:
      out["type"] = "error";
      out["message"] = message;
      break;
  }
  return out;
}

std::expected<ordered_json, std::string> ModelInfo::to_json() const {
  ordered_json out = ordered_json::object();
  out["name"] = name;
  out["display_name"] = display_name;
  out["status"] = status.to_json();
  out["path"] = path.string();
  out["size_mb"] = size_mb;
  out["context_size"] = context_size;
  out["description"] = description;
  out["gguf_file"] = gguf_file;
  // A trial run whose text is thrown away: it turns a later serialisation failure into an error
  // returned here.
  try {
    // The strict writer refuses text that is not UTF-8 (a path may be any bytes).
    (void)out.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

DownloadProgress DownloadProgress::at(std::uint64_t downloaded, std::uint64_t total, double speed) {
  DownloadProgress p;
  p.downloaded_bytes = downloaded;
  p.total_bytes = total;
  p.downloaded_mb = static_cast<double>(downloaded) / kMb;
  p.total_mb = total == 0 ? 0.0 : static_cast<double>(total) / kMb;
  p.speed_mbps = speed;
  // The cap is 255 here, not 100, so an overrun stays visible: 150 bytes of 100 gives 150 percent,
  // and 300 of 100 gives 255.
  p.percent = percent_of(downloaded, total, 255);
  return p;
}

// Ten percent either way, rounded down at both ends: 1001 MB gives 900.9 and 1101.1, so the window
// is 900 to 1101.
SizeWindow SizeWindow::of(std::uint64_t size_mb) {
  const double size = static_cast<double>(size_mb);
  return SizeWindow{static_cast<std::uint64_t>(std::floor(size * 0.9)),
                    static_cast<std::uint64_t>(std::floor(size * 1.1))};
}

std::vector<CatalogueModel> default_catalogue() { return default_catalogue(models::HubConfig{}); }

std::vector<CatalogueModel> default_catalogue(const models::HubConfig& hub) {
  std::vector<CatalogueModel> out;
  // The two empty members leave a model without an exact size or digest, so its completeness is
  // judged by the size window.
  for (auto& def : models::get_available_models(hub)) out.push_back(CatalogueModel{std::move(def), {}, {}});
  return out;
}

// Looks at the leading bytes only, which is cheap; check_gguf_layout examines the structure behind
// them.
std::expected<void, std::string> validate_gguf_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  unsigned char magic[common::kModelMagicBytes] = {};
  in.read(reinterpret_cast<char*>(magic), sizeof magic);
  // Passes the count really read, so a file shorter than the magic is judged by its own bytes and
  // not by the zeros filling the array.
  return common::check_gguf_magic(std::span<const unsigned char>(magic, static_cast<std::size_t>(in.gcount())));
}

std::expected<void, std::string> check_gguf_layout(const fs::path& path) {
  auto file = common::FileSource::open(path);
  if (!file) return std::unexpected("Failed to open model file: " + file.error());
  unsigned char magic[common::kModelMagicBytes] = {};
  // Limited to the file size, so a tiny or empty file reaches the magic check instead of failing
  // as a read error.
  const std::size_t got = std::min<std::uint64_t>(file->size(), sizeof magic);
  if (!file->read(0, magic, got)) return std::unexpected(std::string("Failed to read model file"));
  // The magic goes first, so a file of another format gets the simple message before the model
  // structure is examined.
  if (auto known = common::check_gguf_magic(std::span<const unsigned char>(magic, got)); !known) return known;
  return common::check_gguf_model(*file);
}

// --- The manager ----------------------------------------------------------------

ModelManager::ModelManager(fs::path models_dir, std::vector<CatalogueModel> catalogue, Limits limits)
    : models_dir_(std::move(models_dir)), catalogue_(std::move(catalogue)), limits_(limits) {}

std::shared_ptr<ModelManager> ModelManager::new_with_models_dir(fs::path models_dir) {
  return new_with_models_dir(std::move(models_dir), default_catalogue(), Limits{});
}

std::shared_ptr<ModelManager> ModelManager::new_with_models_dir(fs::path models_dir,
                                                                std::vector<CatalogueModel> catalogue,
                                                                Limits limits) {
  log::info(kTarget, "Built-in AI ModelManager using directory: {}", models_dir.string());
  return std::shared_ptr<ModelManager>(new ModelManager(std::move(models_dir), std::move(catalogue), limits));
}

// Needs no lock, and the returned pointer stays usable, because nothing here changes catalogue_
// after construction.
const CatalogueModel* ModelManager::find(std::string_view name) const {
  for (const auto& model : catalogue_) {
    if (model.def.name == name) return &model;
  }
  return nullptr;
}

void ModelManager::set_status(const std::string& name, ModelStatus status) {
  std::lock_guard lock(models_mutex_);
  // Unknown names are ignored. Before the first scan the map is empty, so a download started then
  // leaves no status behind.
  if (auto it = models_.find(name); it != models_.end()) it->second.status = std::move(status);
}

void ModelManager::unregister(const std::string& name) {
  std::lock_guard lock(downloads_mutex_);
  active_downloads_.erase(name);
}

bool ModelManager::is_downloading(std::string_view name) const {
  std::lock_guard lock(downloads_mutex_);
  return active_downloads_.contains(name);
}

boost::asio::awaitable<std::expected<void, std::string>> ModelManager::init() {
  // The lambda holds a plain this, so the manager must stay alive until the awaited work has
  // ended. The same goes for the other coroutines below.
  auto created = co_await runtime::spawn_blocking([this]() -> std::expected<void, std::string> {
    std::error_code error;
    // An error while looking also gives false, so creation is tried then and delivers the error to
    // return.
    if (!fs::exists(models_dir_, error)) {
      error = common::private_files::create_directories(models_dir_);
      if (error) return std::unexpected(error.message());
      log::info(kTarget, "Created models directory: {}", models_dir_.string());
    }
    scan_models_now();
    return {};
  });
  co_return created;
}

void ModelManager::scan_models_now() {
  log::info(kTarget, "Starting model scan in directory: {}", models_dir_.string());
  const auto start = SteadyClock::now();
  std::vector<std::string> downloading;
  {
    // Copies of the names and, below, of the records let the slow file checks run without a lock,
    // so list_models is not held up by a scan.
    std::lock_guard lock(downloads_mutex_);
    for (const auto& [name, flag] : active_downloads_) downloading.push_back(name);
  }
  std::map<std::string, ModelInfo, std::less<>> previous;
  {
    std::lock_guard lock(models_mutex_);
    previous = models_;
  }
  std::map<std::string, ModelInfo, std::less<>> next;
  for (const auto& model : catalogue_) {
    const auto& def = model.def;
    // The final file of a model being downloaded may be absent or stale, so the disk says nothing
    // useful about it and the old record is carried over.
    if (std::ranges::find(downloading, def.name) != downloading.end()) {
      // Without an earlier record, as on a first scan, there is nothing to carry over and the file
      // is examined like the rest.
      if (auto it = previous.find(def.name); it != previous.end()) {
        log::debug(kTarget, "Model '{}': Preserving Downloading status during scan", def.name);
        next.emplace(def.name, it->second);
        continue;
      }
    }
    const fs::path path = models_dir_ / def.gguf_file;
    const SizeWindow window = SizeWindow::of(def.size_mb);
    ModelStatus status;
    std::error_code error;
    const bool exists = fs::exists(path, error);
    // Only a clean "no" counts as not found and keeps the default status. A failed lookup goes to
    // the other branch and becomes an error status.
    if (!exists && !error) {
      log::debug(kTarget, "Model '{}': NOT FOUND", def.name);
    } else {
      // An error left by exists skips the size query, and the 0 is never used because the next
      // test catches the error.
      const std::uint64_t bytes = error ? 0 : fs::file_size(path, error);
      if (error) {
        status = ModelStatus::error("Failed to read metadata: " + error.message());
        log::error(kTarget, "Model '{}': Failed to read metadata: {}", def.name, error.message());
      } else {
        const std::uint64_t mb = bytes_to_mb(bytes);
        log::info(kTarget, "Model '{}': found {} MB (expected {}-{} MB)", def.name, mb, window.min_mb, window.max_mb);
        // An exact size, where the catalogue has one, overrides the window. Without it, a 950 MB
        // file passes for a 1000 MB model, as the window is 900 to 1100.
        const bool complete = model.exact_size ? bytes == *model.exact_size : window.contains(mb);
        // A file of the right size may still be damaged inside: only a file
        // the installed libllama can load counts as available.
        std::expected<void, std::string> layout;
        // The layout is read only for files of acceptable size. For the rest it keeps its initial
        // success value, which is why the next test asks for complete as well.
        if (complete) layout = check_gguf_layout(path);
        if (complete && layout) {
          status = ModelStatus::available();
          log::info(kTarget, "Model '{}': AVAILABLE", def.name);
        } else if (complete) {
          // A file of the right size but with a bad layout gets the same status as one of the
          // wrong size; the difference is only in the log.
          status = ModelStatus::corrupted(mb, window.min_mb);
          log::warn(kTarget, "Model '{}': CORRUPTED ({})", def.name, layout.error());
        } else {
          status = ModelStatus::corrupted(mb, window.min_mb);
          log::warn(kTarget, "Model '{}': CORRUPTED (size mismatch: {} MB, expected {} MB)", def.name, mb,
                    def.size_mb);
        }
      }
    }
    // Missing and damaged models get a record too, with the path where the file belongs, so the
    // list covers the whole catalogue.
    next.emplace(def.name, ModelInfo{def.name, def.display_name, std::move(status), path, def.size_mb,
                                     def.context_size, def.description, def.gguf_file});
  }
  const std::size_t count = next.size();
  {
    std::lock_guard lock(models_mutex_);
    // The new map replaces the old one in a single step, so a reader sees either the previous scan
    // or this one, never a mixture.
    models_ = std::move(next);
  }
  log::info(kTarget, "Model scan complete: {} models checked in {}", count,
            std::chrono::duration<double, std::milli>(SteadyClock::now() - start));
}

boost::asio::awaitable<void> ModelManager::scan_models() {
  (void)co_await runtime::spawn_blocking([this] { scan_models_now(); });
}

std::vector<ModelInfo> ModelManager::list_models() const {
  // Returns copies in name order, so callers can keep the list while downloads go on changing the
  // records.
  std::lock_guard lock(models_mutex_);
  std::vector<ModelInfo> out;
  out.reserve(models_.size());
  for (const auto& [name, info] : models_) out.push_back(info);
  return out;
}

std::optional<ModelInfo> ModelManager::get_model_info(std::string_view name) const {
  std::lock_guard lock(models_mutex_);
  auto it = models_.find(name);
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> ModelManager::download_now(const std::string& name,
                                                            const ProgressCallback& on_progress) {
  log::info(kTarget, "Starting download for model: {}", name);
  const CatalogueModel* model = nullptr;
  // Shared between the registry entry and the running transfer, so the flag outlives whichever of
  // them goes first.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    // The test and the registration are one step: one download per model.
    std::lock_guard lock(downloads_mutex_);
    if (active_downloads_.contains(name)) {
      log::warn(kTarget, "Download already in progress for model: {}", name);
      return std::unexpected(std::string("Download already in progress"));
    }
    model = find(name);
    // Returned before anything is registered, so an unknown name leaves no entry to clean up.
    if (model == nullptr) return std::unexpected("Unknown model: " + name);
    active_downloads_.emplace(name, cancel);
  }
  // Created only after the registration. The early returns above therefore cannot remove the entry
  // of another download that is still running.
  struct Unregister {
    ModelManager* self;
    const std::string& name;
    ~Unregister() { self->unregister(name); }
  } unregister_at_end{this, name};

  set_status(name, ModelStatus::downloading(0));
  // The final status is set inside this call and the entry is erased after it, so a new download
  // cannot register before the old outcome is recorded.
  return download_registered(*model, on_progress, cancel);
}

// Expects the caller to have registered the model. It settles what to do with a file already
// present, fetches into the partial file, checks the result and renames it into place.
std::expected<void, std::string> ModelManager::download_registered(const CatalogueModel& model,
                                                                    const ProgressCallback& on_progress,
                                                                    const std::shared_ptr<std::atomic<bool>>& cancel) {
  const auto& def = model.def;
  const std::string& name = def.name;
  const fs::path final_path = models_dir_ / def.gguf_file;
  const fs::path part = partial_path(final_path);
  const SizeWindow window = SizeWindow::of(def.size_mb);
  // The caller's text and the recorded status can differ: for a short body the caller gets the
  // category with its detail, the status the category alone.
  auto fail = [&](std::string text, std::optional<ModelStatus> status = std::nullopt)
      -> std::expected<void, std::string> {
    if (status) set_status(name, std::move(*status));
    return std::unexpected(std::move(text));
  };

  std::error_code error;
  if (fs::exists(final_path, error)) {
    const std::uint64_t bytes = fs::file_size(final_path, error);
    if (!error) {
      const std::uint64_t mb = bytes_to_mb(bytes);
      const bool complete = model.exact_size ? bytes == *model.exact_size : window.contains(mb);
      // A file of the right size that libllama cannot load is downloaded
      // again; it stays in place until the new one is renamed over it.
      const auto layout = complete ? check_gguf_layout(final_path) : std::expected<void, std::string>{};
      if (complete && layout) {
        log::info(kTarget, "Model '{}' already exists and is valid ({} MB), skipping download", name, mb);
        // Needed because download_now has already set the status to downloading.
        set_status(name, ModelStatus::available());
        // Reports the size as both downloaded and total, so a listener sees 100 percent although
        // nothing was transferred.
        if (on_progress) on_progress(DownloadProgress::at(bytes, bytes, 0));
        return {};
      }
      if (complete) {
        log::warn(kTarget, "Model '{}' exists but is damaged ({}), downloading it again", name, layout.error());
      } else if (mb > window.max_mb) {
        // A file beyond the window cannot be the beginning of the wanted one, as with 1200 MB
        // where at most 1100 are expected, so it is not used for resuming.
        log::warn(kTarget, "Model '{}' exists but is too large ({} MB, expected max {} MB), deleting and re-downloading",
                  name, mb, window.max_mb);
        // A failed removal is only logged, since the finished download is renamed over this name
        // anyway.
        if (!fs::remove(final_path, error) || error) {
          log::warn(kTarget, "Failed to delete oversized model file: {}", error.message());
        }
      } else {
        // A short file under the model's own name (never written so by us):
        // continue it as the partial file, so only a finished file carries
        // the model's name.
        log::info(kTarget, "Model '{}' exists but is incomplete ({} MB, expected min {} MB), will resume download",
                  name, mb, window.min_mb);
        // A partial file that already exists takes precedence and the short file is dropped. Files
        // inside the window that miss an exact size also come this way.
        if (!fs::exists(part, error)) fs::rename(final_path, part, error);
        else fs::remove(final_path, error);
      }
    }
  }

  log::info(kTarget, "Downloading from: {}", def.download_url);
  log::info(kTarget, "Saving to: {}", final_path.string());
  if (!fs::exists(models_dir_, error)) {
    error = common::private_files::create_directories(models_dir_);
    if (error) return fail(error.message());
  }
  // This number serves the log and the gate. The request below carries the partial path and the
  // resume flag instead, and the gate later learns the offset that was really used.
  std::uint64_t resume_from = 0;
  if (fs::exists(part, error)) {
    resume_from = fs::file_size(part, error);
    if (error) resume_from = 0;
  }
  if (resume_from > 0) {
    log::info(kTarget, "Resuming download from byte {} ({:.1f} MB)", resume_from,
              static_cast<double>(resume_from) / kMb);
  }

  // The gate must live until fetch returns, because the request's progress callback refers to it,
  // and the gate in turn refers to name and on_progress.
  ProgressGate gate(
      name, resume_from, limits_.progress_interval,
      [this, &name](std::uint8_t progress) { set_status(name, ModelStatus::downloading(progress)); }, on_progress);

  download::Request request;
  request.url = def.download_url;
  request.partial = part;
  request.resume = true;
  request.expected_size = model.exact_size;
  request.sha256 = model.sha256;
  request.connect_timeout = limits_.connect;
  request.timeout = limits_.whole_transfer;
  request.stall_limit = limits_.stall;
  request.follow_redirects = true;
  request.any_success = true;
  request.direct = limits_.direct;
  request.ca_file = limits_.ca_file;
  // Holds its own share of the flag and reads it afresh on every call, which is how request_cancel
  // and delete_now reach a transfer on another thread.
  request.cancelled = [cancel] { return cancel->load(); };
  request.on_progress = [&gate](const download::Progress& p) { gate.on_chunk(p); };

  auto done = download::fetch(request);
  if (!done) {
    const download::Error& e = done.error();
    switch (e.kind) {
      case download::ErrorKind::cancelled:
        log::info(kTarget, "Download cancelled for model: {}", name);
        // Set again although request_cancel has done so: a chunk reported after the request may
        // have put the status back to downloading. A cancelled download is not recorded as an
        // error.
        return fail(kCancelledError, ModelStatus::not_downloaded());
      case download::ErrorKind::stalled:
        log::warn(kTarget, "Download timeout for {}: no data received for 30 seconds", name);
        // Caller and status get the same constant here, as a stall has no further detail to add.
        return fail(kStallError, ModelStatus::error(kStallError));
      case download::ErrorKind::http_status: {
        // This is the HTTP status for a range that cannot be satisfied. Without the partial file
        // the next attempt asks for the whole file.
        if (e.status == 416) {
          // The partial file is not a prefix the server can continue (it is
          // as long as the file or longer): keeping it would fail every
          // later attempt the same way.
          fs::remove(part, error);
        }
        std::string text = "Download failed with status: " + common::http::status_text(e.status);
        return fail(text, ModelStatus::error(text));
      }
      case download::ErrorKind::digest_mismatch: {
        log::error(kTarget, "Downloaded file failed validation: {}", e.message);
        return fail("File validation failed: " + e.message, ModelStatus::error("Validation failed: " + e.message));
      }
      case download::ErrorKind::io: {
        std::string text;
        // The failed step picks the wording, since the system's message alone would not say
        // whether opening or writing failed.
        switch (e.step) {
          case download::IoStep::open_append: text = "Failed to open file for append: " + e.message; break;
          case download::IoStep::open_replace: text = "Failed to create file: " + e.message; break;
          case download::IoStep::write: text = "Error writing to file: " + e.message; break;
          default: text = e.message; break;
        }
        return fail(text, ModelStatus::error(text));
      }
      case download::ErrorKind::short_body:
        log::error(kTarget, "Download error for {}: {}", name, e.message);
        // A body that ends early is shown to the user as an interrupted stream, like a connection
        // lost while receiving.
        return fail(std::string(kStreamCategory) + ": " + e.message, ModelStatus::error(kStreamCategory));
      case download::ErrorKind::stream: {
        log::error(kTarget, "Download error for {}: {}", name, e.message);
        const std::string category = stream_category(e);
        return fail(category + ": " + e.message, ModelStatus::error(category));
      }
      case download::ErrorKind::transport: {
        std::string text = "Failed to start download: " + e.message;
        return fail(text, ModelStatus::error(text));
      }
      case download::ErrorKind::bad_response: {
        // The same error kind means two things: before the first progress call the download never
        // began, after it the transfer broke off midway.
        if (!gate.started()) {
          std::string text = "Failed to start download: " + e.message;
          return fail(text, ModelStatus::error(text));
        }
        log::error(kTarget, "Download error for {}: {}", name, e.message);
        return fail(std::string(kOtherCategory) + ": " + e.message, ModelStatus::error(kOtherCategory));
      }
    }
  }

  log::info(kTarget, "Download completed for model: {}", name);
  // The bytes are complete but not yet checked, so the model stays in the downloading state at 100
  // percent until the rename below.
  set_status(name, ModelStatus::downloading(100));
  const std::uint64_t total = gate.total();
  // Sent whatever the gate did with the last chunk, so a listener gets a closing report before
  // validation starts.
  if (on_progress) on_progress(DownloadProgress::at(total, total, 0));
  // The download is still registered during this pause, so a second start for the model is refused
  // meanwhile.
  std::this_thread::sleep_for(limits_.after_last_report);

  // The magic first (its texts are the ones the front end knows), then
  // whether libllama can load the file at all.
  auto valid = validate_gguf_file(part);
  if (valid) valid = check_gguf_layout(part);
  if (!valid) {
    log::error(kTarget, "Downloaded file failed validation: {}", valid.error());
    // Left in place, the bad bytes would be taken up as the starting point of the next attempt.
    fs::remove(part, error);
    return fail("File validation failed: " + valid.error(), ModelStatus::error("Validation failed: " + valid.error()));
  }
  // The rename comes after both checks, so the model's own name never passes to a download that
  // failed them. If the rename fails, the checked partial file is not removed here.
  error = common::rename_durably(part, final_path);
  if (error) return fail(error.message(), ModelStatus::error(error.message()));
  {
    // Written directly instead of through set_status, so that status and path change under one
    // lock and no reader sees an available model with an outdated path.
    std::lock_guard lock(models_mutex_);
    if (auto it = models_.find(name); it != models_.end()) {
      it->second.status = ModelStatus::available();
      it->second.path = final_path;
    }
  }
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> ModelManager::download_model_detailed(
    std::string name, ProgressCallback on_progress) {
  // Name and callback move into the lambda, so they live as long as the blocking work that refers
  // to them.
  co_return co_await runtime::spawn_blocking(
      [this, name = std::move(name), cb = std::move(on_progress)] { return download_now(name, cb); });
}

void ModelManager::request_cancel(const std::string& name) {
  log::info(kTarget, "Cancelling download for model: {}", name);
  {
    std::lock_guard lock(downloads_mutex_);
    // Only raises the flag; the entry is erased by the download itself when it ends. Without a
    // running download this does nothing.
    if (auto it = active_downloads_.find(name); it != active_downloads_.end()) it->second->store(true);
  }
  set_status(name, ModelStatus::not_downloaded());
}

boost::asio::awaitable<void> ModelManager::cancel_download(std::string name) {
  // A fixed pause, not a wait for the transfer to end: the entry may still be registered
  // afterwards, and a new start is then refused as already in progress. Sleeping on the blocking
  // pool keeps the coroutine's own thread free.
  request_cancel(name);
  (void)co_await runtime::spawn_blocking([wait = limits_.after_cancel] { std::this_thread::sleep_for(wait); });
}

std::expected<void, std::string> ModelManager::delete_now(const std::string& name) {
  log::info(kTarget, "Deleting model: {}", name);
  const CatalogueModel* model = find(name);
  if (model == nullptr) return std::unexpected("Unknown model: " + name);
  const fs::path path = models_dir_ / model->def.gguf_file;
  std::error_code error;
  // A missing file is no failure, so deleting a model that was never downloaded succeeds and still
  // clears a leftover partial file.
  if (fs::exists(path, error)) {
    // remove also returns false when the file vanished after the test above. No error is set then,
    // and that counts as deleted.
    if (!fs::remove(path, error) && error) return std::unexpected(error.message());
    log::info(kTarget, "Deleted model file: {}", path.string());
  }
  // A download that is running owns its partial file; otherwise the
  // leftover of an earlier attempt goes too.
  if (is_downloading(name)) {
    std::lock_guard lock(downloads_mutex_);
    // The running transfer sees the flag at its next poll and then ends through its cancelled
    // branch.
    if (auto it = active_downloads_.find(name); it != active_downloads_.end()) it->second->store(true);
  } else {
    fs::remove(partial_path(path), error);
  }
  // Updates the record at once, so the list is right without another scan.
  set_status(name, ModelStatus::not_downloaded());
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> ModelManager::delete_model(std::string name) {
  co_return co_await runtime::spawn_blocking([this, name = std::move(name)] { return delete_now(name); });
}

}  // namespace app_lib::summary::summary_engine::model_manager
