// Model downloads: reservation, transfer into a partial file, validation,
// the rename into place, cancellation and deletion.
//
// The bytes go to "<file>.partial" and replace the model file only after
// the magic and size checks pass, so a failed or cancelled download never
// removes a working model and nobody ever sees a half-written model file.
#include <algorithm>
#include <cmath>
#include <format>
#include <system_error>

#include "common/capped_text.h"
#include "common/file_download.h"
#include "common/http_client.h"
#include "common/http_status.h"
#include "common/log.h"
#include "common/durable_rename.h"
#include "common/private_files.h"
#include "common/version.h"
#include "whisper_engine/engine_shared.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::whisper_engine {

namespace {

namespace fs = std::filesystem;
namespace dl = common::download;

const std::string kUserAgent = std::format("Fennelstow/{}", common::kAppVersion);

fs::path partial_path(const fs::path& target) {
  fs::path p = target;
  // Appending keeps the whole name, so "ggml-base.bin" becomes "ggml-base.bin.partial" beside the
  // target, and the later rename stays inside one folder.
  p += ".partial";
  return p;
}

// Marks the record dropped when a download ends without finishing its
// clean-up (an exception), so a waiting canceller does not wait in vain.
struct DoneGuard {
  std::shared_ptr<ActiveDownload> record;
  bool finished = false;
  // Setting the flag under the mutex and before the notify means a canceller either sees done when
  // it checks or is woken by it; a notify without the flag would fail the wait's predicate.
  void finish() {
    std::lock_guard lock(record->mutex);
    record->done = true;
    finished = true;
    record->changed.notify_all();
  }
  ~DoneGuard() {
    if (finished) return;
    std::lock_guard lock(record->mutex);
    record->dropped = true;
    record->changed.notify_all();
  }
};

DownloadError failure(std::string text) { return DownloadError{false, std::move(text)}; }

}  // namespace

std::string WhisperEngine::download_url(std::string_view name) const {
  return std::format("https://{}/{}/whisper.cpp/resolve/main/ggml-{}.bin", s_->options.hub_host, s_->options.hub_owner,
                     name);
}

// Holds catalogue_mutex exclusively for the change, so it must not be called with that mutex
// already held. A name outside the catalogue is ignored, and the stored path stays as it is unless
// a new one is given.
void WhisperEngine::set_status(std::string_view name, ModelStatus status, std::optional<fs::path> path) {
  std::unique_lock lock(s_->catalogue_mutex);
  auto it = s_->available_models.find(name);
  if (it == s_->available_models.end()) return;
  it->second.status = std::move(status);
  if (path) it->second.path = std::move(*path);
}

std::expected<void, DownloadError> WhisperEngine::download_model(std::string_view name, ProgressCallback progress) {
  common::log::info(kEngineTarget, "Starting download for model: {}", name);
  // Checked before a reservation is made, so an unknown name leaves active_downloads untouched.
  // download_model_from_url has no such check up front and meets an unknown name in
  // finish_download, after the bytes have arrived.
  if (find_catalogue_entry(name) == nullptr) return std::unexpected(failure(std::format("Unsupported model: {}", common::Capped{name})));
  return download_model_from_url(name, download_url(name), std::move(progress));
}

std::expected<void, DownloadError> WhisperEngine::download_model_from_url(std::string_view name, const std::string& url,
                                                                         ProgressCallback progress) {
  std::shared_ptr<ActiveDownload> owner;
  {
    // The look-up and the insert share one lock, so of two callers asking for the same model one
    // reserves it and the other gets the error. The record's address later proves ownership in
    // finish_download, which compares the shared pointers.
    std::lock_guard lock(s_->downloads_mutex);
    if (s_->active_downloads.contains(name)) {
      return std::unexpected(failure(std::format("Download already in progress for model: {}", name)));
    }
    owner = std::make_shared<ActiveDownload>();
    s_->active_downloads.emplace(std::string(name), owner);
  }
  DoneGuard guard{owner};
  auto result = transfer(name, url, owner, progress);
  // Runs after a failed transfer too, since it also removes the partial file, settles the status
  // and releases the reservation. The record is marked done after this and the hook, so a
  // canceller waiting on it is not released ahead of the clean-up.
  result = finish_download(name, owner, std::move(result));
  if (s_->options.before_download_done) s_->options.before_download_done(name);
  guard.finish();
  return result;
}

// Fetches the bytes into the partial file and reports progress, but leaves clean-up to
// finish_download: an error return here can leave a partial file and a downloading status behind.
std::expected<void, DownloadError> WhisperEngine::transfer(std::string_view name, const std::string& url,
                                                           const std::shared_ptr<ActiveDownload>& owner,
                                                           const ProgressCallback& progress) {
  const auto& token = owner->token;
  if (token.is_cancelled()) return std::unexpected(download_cancelled());

  std::error_code ec;
  if (!fs::exists(s_->models_dir, ec)) {
    ec = common::private_files::create_directories(s_->models_dir);
    if (ec) return std::unexpected(failure(std::format("Failed to create models directory: {}", ec.message())));
  }
  set_status(name, ModelStatus::downloading(0));

  const fs::path target = s_->models_dir / ("ggml-" + std::string(name) + ".bin");
  dl::Request request;
  request.url = url;
  request.partial = partial_path(target);
  request.resume = false;  // every download starts from byte 0
  // No time limits: a slow server is waited for until the user cancels.
  request.connect_timeout = std::chrono::hours(24);
  request.timeout = std::chrono::milliseconds(0);
  request.stall_limit = std::chrono::milliseconds(0);
  request.follow_redirects = true;
  request.any_success = true;
  request.ca_file = s_->options.ca_file;
  request.direct = s_->options.direct;
  request.user_agent = std::string(kUserAgent);
  request.cancelled = [&token] { return token.is_cancelled(); };

  const auto& clock = s_->options.clock;
  bool started = false;
  unsigned last_percent = 0;
  auto last_report = clock();
  auto report = [&](unsigned percent) {
    set_status(name, ModelStatus::downloading(static_cast<std::uint8_t>(std::min(percent, 255u))));
    if (progress) progress(static_cast<std::uint8_t>(std::min(percent, 255u)));
    last_percent = percent;
    last_report = clock();
  };
  request.on_progress = [&](const dl::Progress& p) {
    // The first call sends 0 and restarts the clock, so the time spent connecting does not count
    // toward progress_interval.
    if (!started) {
      started = true;
      last_report = clock();
      if (progress) progress(0);
    }
    // Stays 0 when the total is unknown or zero, which also avoids dividing by zero; reports then
    // come from the interval alone.
    unsigned percent = 0;
    if (p.total && *p.total > 0) {
      // Rounded down, so 100 is not shown before the last byte: 999 of 1000 bytes gives 99.9 and
      // becomes 99. If more bytes arrive than announced the value passes 100, and the cap keeps
      // the cast in range: 300 of 100 bytes gives 255.
      const double exact = std::floor(static_cast<double>(p.downloaded) / static_cast<double>(*p.total) * 100.0);
      percent = static_cast<unsigned>(std::min(exact, 255.0));
    }
    // Compared in full width: a capped 255 never wraps into a report per chunk.
    if (percent >= last_percent + 1 || percent == 100 || clock() - last_report >= s_->options.progress_interval) {
      report(percent);
    }
  };

  auto done = dl::fetch(request);
  if (!done) {
    const dl::Error& e = done.error();
    switch (e.kind) {
      case dl::ErrorKind::cancelled: return std::unexpected(download_cancelled());
      case dl::ErrorKind::http_status:
        return std::unexpected(failure("Download failed with status: " + common::http::status_text(e.status)));
      case dl::ErrorKind::io: {
        const bool opening = e.step == dl::IoStep::open_replace || e.step == dl::IoStep::open_append ||
                             e.step == dl::IoStep::inspect;
        return std::unexpected(failure(opening ? "Failed to create file: " + e.message
                                               : "Failed to write chunk to file: " + e.message));
      }
      case dl::ErrorKind::transport: return std::unexpected(failure("Failed to start download: " + e.message));
      case dl::ErrorKind::stream:
      case dl::ErrorKind::bad_response:
      case dl::ErrorKind::short_body:
      case dl::ErrorKind::stalled:
      case dl::ErrorKind::digest_mismatch:
        return std::unexpected(failure("Failed to read chunk: " + e.message));
    }
  }
  if (!started && progress) progress(0);
  // 100 here means the bytes have arrived, not that the model can be used; finish_download sets
  // the available status after validation and the rename.
  set_status(name, ModelStatus::downloading(100));
  if (progress) progress(100);
  if (token.is_cancelled()) return std::unexpected(download_cancelled());
  return {};
}

// Settles a download in three steps: confirm ownership, validate and rename without holding a
// lock, then decide the outcome under downloads_mutex. The validation and rename stay outside the
// locks so that other models' downloads and status reads are not held up by them.
std::expected<void, DownloadError> WhisperEngine::finish_download(std::string_view name,
                                                                  const std::shared_ptr<ActiveDownload>& owner,
                                                                  std::expected<void, DownloadError> result) {
  const fs::path target = s_->models_dir / ("ggml-" + std::string(name) + ".bin");
  const fs::path partial = partial_path(target);
  // Reads active_downloads, so the caller must hold downloads_mutex. Comparing the pointer as well
  // as the name tells this download from a later one reserved under the same name.
  auto still_owner = [&] {
    auto it = s_->active_downloads.find(name);
    return it != s_->active_downloads.end() && it->second == owner;
  };
  {
    std::lock_guard lock(s_->downloads_mutex);
    if (!still_owner()) {
      common::log::warn(kEngineTarget, "Download owner for {} was no longer active during finalization", name);
      return result;
    }
  }
  const auto& token = owner->token;

  if (result && !token.is_cancelled()) {
    // The rename comes last, so a failed check leaves an existing model file untouched. The size
    // test catches a file whose start is right but whose body is cut off: with a minimum of 1000
    // bytes, 999 fails and 1000 passes.
    auto checked = [&]() -> std::expected<void, DownloadError> {
      if (auto valid = validate_model_file(partial); !valid) return std::unexpected(failure(valid.error()));
      const CatalogueEntry* entry = find_catalogue_entry(name);
      if (entry == nullptr) {
        return std::unexpected(failure(std::format("Unsupported model for download validation: {}", name)));
      }
      std::error_code ec;
      const auto size = fs::file_size(partial, ec);
      if (ec) return std::unexpected(failure("Failed to read downloaded model file metadata: " + ec.message()));
      if (size < entry->min_bytes()) {
        return std::unexpected(failure(std::format("Downloaded model file is too small: {} bytes (expected at least {} bytes)",
                                                   size, entry->min_bytes())));
      }
      ec = common::rename_durably(partial, target);
      if (ec) return std::unexpected(failure("Failed to move the downloaded model into place: " + ec.message()));
      return {};
    }();
    if (!checked) result = std::unexpected(std::move(checked.error()));
  }

  // Returns quietly when there is no partial file, as after a successful rename or an earlier
  // clean-up. A failed removal is logged and does not change the download's result.
  auto remove_partial = [&](std::string_view what) {
    std::error_code ec;
    if (!fs::exists(partial, ec)) return;
    fs::remove(partial, ec);
    if (ec) {
      common::log::warn(kEngineTarget, "Failed to clean up {} download file: {}", what, ec.message());
    } else {
      common::log::info(kEngineTarget, "Cleaned up {} download file: {}", what, partial.string());
    }
  };
  if (!result && !token.is_cancelled()) remove_partial("failed");

  // What is on disk now: the new model, or whatever was there before.
  auto status_now = [&] {
    const CatalogueEntry* entry = find_catalogue_entry(name);
    return entry ? status_on_disk(*entry, target) : ModelStatus::missing();
  };

  bool cancellation_path = false;
  {
    std::lock_guard lock(s_->downloads_mutex);
    if (still_owner()) {
      // The token is read under downloads_mutex, the lock a canceller needs to find the record.
      // Erasing the reservation settles the outcome: a cancel that looks afterwards finds no
      // entry, while one already signalled takes the clean-up path.
      if (!token.is_cancelled()) {
        s_->active_downloads.erase(s_->active_downloads.find(name));
      } else {
        cancellation_path = true;
      }
    } else {
      common::log::warn(kEngineTarget, "Download owner for {} was no longer active during finalization", name);
      cancellation_path = token.is_cancelled();
      if (!cancellation_path) return result;
    }
  }

  if (cancellation_path) {
    // A cancel that arrives after the rename still gives the cancelled error, but the new model
    // stays in place; the status is therefore taken from the file on disk and not from the error.
    result = std::unexpected(download_cancelled());
    remove_partial("cancelled");
    const ModelStatus now = status_now();
    // Taken in the order the engine prescribes, downloads before catalogue, and held together so
    // that the status is written before another download can reserve the name. set_status cannot
    // be used here because it would lock catalogue_mutex a second time.
    std::lock_guard downloads(s_->downloads_mutex);
    std::unique_lock models(s_->catalogue_mutex);
    if (still_owner()) {
      if (auto it = s_->available_models.find(name); it != s_->available_models.end()) it->second.status = now;
      s_->active_downloads.erase(s_->active_downloads.find(name));
    } else {
      common::log::warn(kEngineTarget, "Download owner for {} was no longer active during cancellation cleanup", name);
    }
    return result;
  }

  if (result) {
    set_status(name, ModelStatus::available(), target);
  } else {
    set_status(name, status_now());
  }
  return result;
}

// Signals the download and waits up to the given time for its clean-up. Pending means the time ran
// out while the cancel stays in force, so the download can still stop later.
std::expected<CancelDownloadOutcome, std::string> WhisperEngine::cancel_download_with_timeout(
    std::string_view name, std::chrono::milliseconds wait) {
  common::log::info(kEngineTarget, "Cancelling download for model: {}", name);
  std::shared_ptr<ActiveDownload> record;
  {
    std::lock_guard lock(s_->downloads_mutex);
    auto it = s_->active_downloads.find(name);
    if (it == s_->active_downloads.end()) return CancelDownloadOutcome::Cancelled;
    // The shared pointer keeps the record alive after finish_download erases the map entry.
    record = it->second;
  }
  record->token.cancel();
  std::unique_lock lock(record->mutex);
  if (record->done) return CancelDownloadOutcome::Cancelled;
  const bool changed = record->changed.wait_for(lock, wait, [&] { return record->done || record->dropped; });
  if (!changed) return CancelDownloadOutcome::Pending;
  if (record->done) return CancelDownloadOutcome::Cancelled;
  return std::unexpected(std::string("Download worker ended before completing cancellation cleanup"));
}

std::expected<std::string, std::string> WhisperEngine::delete_model(std::string_view name) {
  common::log::info(kEngineTarget, "Attempting to delete model: {}", name);
  auto info = model_info(name);
  if (!info) return std::unexpected(std::format("Model '{}' not found", name));
  common::log::info(kEngineTarget, "Model '{}' has status: {}", name, info->status.debug());
  const bool corrupted = info->status.kind == ModelStatus::Kind::Corrupted;
  if (info->status.kind == ModelStatus::Kind::Available) {
    common::log::info(kEngineTarget, "Deleting available model '{}' (for cleanup)", name);
  } else if (corrupted) {
    common::log::info(kEngineTarget, "Deleting corrupted model '{}' (file size: {} bytes, expected min: {} bytes)", name,
                      info->status.file_size, info->status.expected_min_size);
  } else {
    // Refuses the other states, such as missing or downloading, before any file is touched.
    return std::unexpected(std::format("Can only delete corrupted or available models. Model '{}' has status: {}", name,
                                       info->status.debug()));
  }
  std::error_code ec;
  // A file already gone is not an error: the catalogue entry is set to missing and the call
  // succeeds.
  if (!fs::exists(info->path, ec)) {
    common::log::warn(kEngineTarget, "File '{}' does not exist, nothing to delete", info->path.string());
  } else {
    fs::remove(info->path, ec);
    if (ec) return std::unexpected(std::format("Failed to delete file '{}': {}", info->path.string(), ec.message()));
    common::log::info(kEngineTarget, "Successfully deleted {} file: {}", corrupted ? "corrupted" : "available model",
                      info->path.string());
  }
  set_status(name, ModelStatus::missing());
  return corrupted ? std::format("Successfully deleted corrupted model '{}'", name)
                   : std::format("Successfully deleted model '{}'", name);
}

}  // namespace app_lib::whisper_engine
