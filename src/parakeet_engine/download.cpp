// Model downloads: one file after another into "<file>.partial", resumed
// with Range requests, renamed over the final name only once its exact size
// (and pinned digest, where the catalogue has one) is confirmed. A failed or
// cancelled run leaves the partial files for the next run and never touches
// a complete file.
#include <chrono>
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
#include "parakeet_engine/parakeet_engine.h"
#include "runtime/blocking.h"

namespace app_lib::parakeet_engine {

namespace {

namespace fs = std::filesystem;
namespace log = common::log;
namespace dl = common::download;
constexpr std::string_view kTarget = kEngineTarget;
// The "mb" figures in progress reports are divided by this, so they differ from the catalogue's
// decimal size_mb: 670619706 bytes shows as about 639.6 here and as 670 there.
constexpr double kMiB = 1048576.0;

std::string io_text(const std::error_code& ec) { return std::format("{} (os error {})", ec.message(), ec.value()); }

// Trailing slashes go first so that exactly one separates base and file.
std::string download_url(std::string_view base, std::string_view file) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::format("{}/{}", base, file);
}

// The text of one file's failed transfer. Bytes that could not be saved
// after a failure say so first: the next run continues from what is on
// the disk, so that is what the user must hear about.
DownloadError artifact_failure(const dl::Error& error, const ArtifactSpec& artifact, std::string_view url,
                               std::chrono::milliseconds stall_limit) {
  const std::string& file = artifact.name;
  auto failure = [](std::string text) { return DownloadError::failure(std::move(text)); };
  // Dereferences preserve_error, so call it only after checking that it is set.
  auto preserve = [&](std::string_view when) {
    return failure(std::format("Failed to preserve {} {}: {}", file, when, *error.preserve_error));
  };
  switch (error.kind) {
    case dl::ErrorKind::cancelled:
      if (error.preserve_error) return preserve("during cancellation");
      return DownloadError::cancelled_by_user();
    case dl::ErrorKind::stalled:
      if (error.preserve_error) return preserve("after timeout");
      // Converting to a double keeps fractions: 30000 ms prints as 30 and 1500 ms as 1.5.
      return failure(std::format("Download timeout for {}: no data received for {} seconds", file,
                                 std::chrono::duration<double>(stall_limit).count()));
    case dl::ErrorKind::http_status:
      return failure(std::format("Download failed for {} with status {}", file, common::http::status_text(error.status)));
    case dl::ErrorKind::bad_response:
      // Recognised by the wording of the downloader's message. If that wording changes, this case
      // falls to the plain message below and loses the file name.
      if (error.message.starts_with("response exceeds")) {
        if (error.preserve_error) return preserve("after overlong response");
        return failure(std::format("{} {}", file, error.message));
      }
      return failure(error.message);
    case dl::ErrorKind::short_body: return failure(std::format("{} {}", file, error.message));
    case dl::ErrorKind::stream:
      if (error.preserve_error) return preserve("after stream error");
      return failure(std::format("Download stream failed for {}: {}", file, error.message));
    case dl::ErrorKind::transport: return failure(std::format("Failed to start download for {}: {}", url, error.message));
    case dl::ErrorKind::digest_mismatch: return failure(std::format("{} does not match its pinned SHA-256 digest", file));
    case dl::ErrorKind::io:
      switch (error.step) {
        case dl::IoStep::inspect: return failure(std::format("Failed to read {} metadata: {}", file, error.message));
        case dl::IoStep::open_append: return failure(std::format("Failed to open {} for resume: {}", file, error.message));
        case dl::IoStep::open_replace: return failure(std::format("Failed to replace {}: {}", file, error.message));
        case dl::IoStep::write: return failure(std::format("Failed to write {}: {}", file, error.message));
        case dl::IoStep::flush: return failure(std::format("Failed to flush {}: {}", file, error.message));
        case dl::IoStep::inspect_after:
        case dl::IoStep::digest:
          return failure(std::format("Failed to read {} after download: {}", file, error.message));
        // Leaves only the inner switch, so an error without a step returns its bare message.
        case dl::IoStep::none: break;
      }
      return failure(error.message);
  }
  return failure(error.message);
}

}  // namespace

// --- ActiveDownload -----------------------------------------------------------------

std::optional<runtime::Receiver<bool>> ActiveDownload::subscribe() {
  // The finished flag is tested and the waiter added under one lock, the same one set_finished
  // takes. A subscriber is therefore either in the list that gets woken or told by nullopt that
  // there is nothing to wait for.
  std::lock_guard lock(mutex_);
  if (finished_) return std::nullopt;
  auto [sender, receiver] = runtime::channel<bool>();
  waiters_.push_back(std::move(sender));
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(receiver);
}

void ActiveDownload::set_finished() {
  // The list is swapped out under the lock and the sends happen after it is released, so woken
  // code that uses this object again does not meet a held mutex.
  std::vector<runtime::Sender<bool>> waiters;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    waiters.swap(waiters_);
  }
  // The send result is dropped because a canceller whose wait timed out may no longer be
  // listening.
  for (auto& waiter : waiters) (void)waiter.send(true);
}

// --- Registry --------------------------------------------------------------------------

std::expected<std::shared_ptr<ActiveDownload>, std::string> ParakeetEngine::reserve_active_download(
    const std::string& name) {
  // The lookup and the insertion share one lock, so two callers cannot both reserve the same name.
  // generation_ is raised with each insertion here and each removal in finish_download.
  auto active = std::make_shared<ActiveDownload>();
  {
    std::lock_guard lock(download_mutex_);
    if (downloads_.contains(name)) return std::unexpected(std::format("Download already in progress for model: {}", name));
    downloads_.emplace(name, active);
    ++generation_;
  }
  // Runs after download_mutex_ is released, so this path never holds both mutexes.
  set_downloading_status(name, 0);
  return active;
}

// A name that is not in the model map is ignored.
void ParakeetEngine::set_downloading_status(const std::string& name, std::uint8_t progress) {
  std::lock_guard lock(models_mutex_);
  if (auto found = available_models_.find(name); found != available_models_.end()) {
    found->second.status = ModelStatus::downloading(progress);
  }
}

bool ParakeetEngine::download_active(const std::string& name) const {
  std::lock_guard lock(download_mutex_);
  return downloads_.contains(name);
}

// --- The run -----------------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, DownloadError>> ParakeetEngine::download_model_detailed(
    std::string name, ProgressCallback on_progress) {
  // The name must be known twice: to the model map, which supplies the directory, and to the
  // catalogue, which supplies the addresses and sizes. Each lookup has its own error text.
  auto entry = find_model(name);
  if (!entry) co_return std::unexpected(DownloadError::failure(std::format("Model {} not found", common::Capped{name})));
  const ModelSpec* spec = nullptr;
  for (const auto& candidate : catalogue_) {
    if (candidate.name == name) spec = &candidate;
  }
  if (spec == nullptr) co_return std::unexpected(DownloadError::failure(std::format("Unsupported Parakeet model: {}", name)));
  co_return co_await download_model_detailed_from_source(*spec, entry->path, std::move(name), std::move(on_progress));
}

boost::asio::awaitable<std::expected<void, DownloadError>> ParakeetEngine::download_model_detailed_from_source(
    ModelSpec spec, fs::path directory, std::string name, ProgressCallback on_progress) {
  // A refused reservation returns before the guard exists. Otherwise the second caller's exit
  // would run the cleanup while the first download is still going.
  auto reserved = reserve_active_download(name);
  if (!reserved) co_return std::unexpected(DownloadError::failure(std::move(reserved.error())));
  std::shared_ptr<ActiveDownload> active = std::move(*reserved);

  // However this coroutine ends (its frame destroyed at shutdown included),
  // the registry entry goes and waiting cancellers are released; a stuck
  // entry would refuse every later download of the model.
  struct FinishGuard {
    // The references hold because the guard is declared after active and the parameters and so is
    // destroyed before them. The raw engine pointer keeps nothing alive: the caller must hold the
    // engine until the coroutine ends.
    ParakeetEngine* engine;
    const std::shared_ptr<ActiveDownload>& active;
    const std::string& name;
    const fs::path& directory;
    const ModelSpec& spec;
    bool done = false;
    ~FinishGuard() {
      // Passes an empty progress callback, so an abandoned run resets the status and wakes waiters
      // without reporting to the caller.
      if (!done) {
        (void)engine->finish_download(active, name, directory, spec,
                                      std::unexpected(DownloadError::failure("Download ended unexpectedly")), {});
      }
    }
  } guard{this, active, name, directory, spec};

  // The transfer blocks its thread, so it runs as a blocking task while the coroutine is
  // suspended.
  auto outcome = co_await runtime::spawn_blocking(
      [&] { return download_artifacts(spec, directory, name, *active, on_progress); });
  // Two layers of failure become one: the outer is the task itself failing to deliver a result,
  // the inner is the transfer's own error.
  std::expected<DownloadProgress, DownloadError> result =
      outcome ? std::move(*outcome) : std::unexpected(DownloadError::failure(std::move(outcome.error())));
  // Set before the regular finish so that the guard does not finish the same download a second
  // time.
  guard.done = true;
  co_return finish_download(active, name, directory, spec, std::move(result), on_progress);
}

// Works through the artifacts in catalogue order and stops at the first failure. Files already on
// disk at full size are counted and skipped. The closing record is returned, not reported:
// finish_download passes it on after the directory has been validated, so a caller does not see
// 100 percent for a directory that then fails the check.
std::expected<DownloadProgress, DownloadError> ParakeetEngine::download_artifacts(const ModelSpec& spec,
                                                                                  const fs::path& directory,
                                                                                  const std::string& name,
                                                                                  const ActiveDownload& active,
                                                                                  const ProgressCallback& on_progress) {
  using Clock = std::chrono::steady_clock;
  auto fail = [](std::string text) { return std::unexpected(DownloadError::failure(std::move(text))); };
  // A cancel can arrive between the reservation and the start of this task; this test ends the run
  // before a directory is created.
  if (active.cancellation.is_cancelled()) return std::unexpected(DownloadError::cancelled_by_user());
  {
    std::error_code ec;
    ec = common::private_files::create_directories(directory);
    if (ec) return fail(std::format("Failed to create model directory: {}", io_text(ec)));
  }

  const std::uint64_t total = spec.exact_bytes();
  // Bytes credited so far over the whole model, including files and partial data from earlier
  // runs. It drives the percentage.
  std::uint64_t done = 0;      // D
  // Bytes received by this run only, so the average speed at the end is not inflated by what was
  // already on disk.
  std::uint64_t streamed = 0;  // S
  // Bytes received since the last report made from the transfer callback, used for the momentary
  // speed.
  std::uint64_t recent = 0;    // R
  const Clock::time_point started = options_.now();
  Clock::time_point last_report = started;
  std::uint8_t last_percent = 0;

  // Rounds down and stops at 99: 335000000 of 670619706 bytes is 49.95 and gives 49, and the full
  // size also gives 99. The value 100 is left for the closing record. A total of zero gives 0 and
  // avoids the division.
  auto percent_of = [total](std::uint64_t bytes) -> std::uint8_t {
    if (total == 0) return 0;
    const double p = std::floor(std::min(static_cast<double>(bytes) * 100.0 / static_cast<double>(total), 100.0));
    return static_cast<std::uint8_t>(std::min(p, 99.0));
  };
  // Calls the caller's callback, updates the model's status, then notes the percentage and time
  // that the next report is measured against. It does not clear recent; the transfer callback does
  // that.
  auto report = [&](double speed) {
    DownloadProgress progress;
    progress.downloaded_bytes = done;
    progress.total_bytes = total;
    progress.downloaded_mb = static_cast<double>(done) / kMiB;
    progress.total_mb = total == 0 ? 0.0 : static_cast<double>(total) / kMiB;
    progress.speed_mbps = speed;
    progress.progress = percent_of(done);
    if (on_progress) on_progress(progress);
    set_downloading_status(name, progress.progress);
    last_percent = progress.progress;
    last_report = options_.now();
  };

  for (const auto& artifact : spec.artifacts) {
    if (active.cancellation.is_cancelled()) return std::unexpected(DownloadError::cancelled_by_user());
    const fs::path path = directory / artifact.name;
    std::error_code ec;
    const auto status = fs::status(path, ec);
    std::uint64_t existing = 0;
    // A missing file is the normal case and goes on to the fetch. Other errors end the run, since
    // the file's state is then unknown.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(std::format("Failed to read {} metadata: {}", artifact.name, io_text(ec)));
    }
    if (!ec && fs::exists(status)) {
      existing = fs::file_size(path, ec);
      if (ec) return fail(std::format("Failed to read {} metadata: {}", artifact.name, io_text(ec)));
      // The size alone decides here. A file of another size is not counted and is replaced by the
      // rename once the new copy has been fetched.
      if (existing == artifact.size) {
        done += existing;
        report(0.0);
        continue;
      }
    }

    const fs::path partial = directory / (artifact.name + ".partial");
    const std::string url = download_url(spec.base_url, artifact.name);
    // The sum of the earlier files. done is set to this plus the current file's position, so a
    // repeated position is not counted twice.
    const std::uint64_t before = done;
    bool first = true;
    std::uint64_t seen = 0;

    dl::Request request{.url = url, .partial = partial};
    request.expected_size = artifact.size;
    request.sha256 = artifact.sha256;
    request.connect_timeout = options_.connect_timeout;
    request.timeout = options_.request_timeout;
    request.stall_limit = options_.stall_limit;
    request.direct = options_.direct;
    request.ca_file = options_.ca_file;
    request.cancelled = [&active] { return active.cancellation.is_cancelled(); };
    // Captures this iteration's locals by reference; the request must not be used beyond the loop
    // body.
    request.on_progress = [&](const dl::Progress& p) {
      // The first call of a resumed transfer gives the old offset, which raises done but not
      // streamed. With 1000 bytes kept, the first call sets done to before + 1000 and streamed
      // stays 0; the next, at 1500, adds 500 to both.
      if (first && p.resumed_from > 0 && p.downloaded == p.resumed_from) {
        // An accepted resume (or a partial file that was already whole).
        first = false;
        seen = p.downloaded;
        done = before + seen;
        report(0.0);
        return;
      }
      first = false;
      // Positions are unsigned, so a step back from 1000 to 800 would wrap to a huge number. It
      // counts as 0 instead, while done follows the lower position.
      const std::uint64_t delta = p.downloaded >= seen ? p.downloaded - seen : 0;
      seen = p.downloaded;
      done = before + seen;
      streamed += delta;
      recent += delta;
      const Clock::time_point now = options_.now();
      // Reports when the percentage rises, when the interval has passed, or when the file is
      // complete. This keeps frequent small reads from flooding the event sink.
      if (percent_of(done) > last_percent || now - last_report >= options_.report_interval || seen == artifact.size) {
        // Must be taken before report, which moves last_report. As an example, 2097152 bytes in
        // 0.5 s is 2 MiB and gives 4.0; with no measurable time the speed is 0 and there is no
        // division.
        const double seconds = std::chrono::duration<double>(now - last_report).count();
        report(seconds > 0.0 ? (static_cast<double>(recent) / kMiB) / seconds : 0.0);
        recent = 0;
      }
    };

    request.check_unsatisfied = true;
    auto fetched = dl::fetch(request);
    // The request and its callback are used again, so the per-file counters have to go back to the
    // start or the old position would distort the first delta. last_percent is kept: until the
    // second transfer passes it, reports come from the interval or the end of the file. streamed
    // keeps what was already received.
    if (!fetched && fetched.error().kind == dl::ErrorKind::http_status && fetched.error().status == 416) {
      // The server cannot continue this partial file but agrees on its
      // size: fetch it whole, and only a whole answer will do.
      first = true;
      seen = 0;
      done = before;
      request.resume = false;
      request.full_only = true;
      fetched = dl::fetch(request);
    }
    if (!fetched) return std::unexpected(artifact_failure(fetched.error(), artifact, url, options_.stall_limit));
    // Happens only after a successful fetch. If the rename fails, the run ends with an error and
    // the file is not credited.
    ec = common::rename_durably(partial, path);
    if (ec) return fail(std::format("Failed to replace {}: {}", artifact.name, io_text(ec)));
    // Covers a file whose last progress call did not reach its full size. It corrects the sum, so
    // the next file starts from the right base.
    if (done != before + artifact.size) {
      done = before + artifact.size;
      report(0.0);
    }
  }

  // Each artifact adds exactly its catalogue size, whether skipped or fetched, so the sum must
  // equal the total. A mismatch means the accounting above was changed wrongly.
  if (done != total) return fail(std::format("Download confirmed {} bytes, expected {} bytes", done, total));
  const double seconds = std::chrono::duration<double>(options_.now() - started).count();
  DownloadProgress final_record;
  final_record.downloaded_bytes = total;
  final_record.total_bytes = total;
  final_record.downloaded_mb = static_cast<double>(total) / kMiB;
  final_record.total_mb = static_cast<double>(total) / kMiB;
  // Average over the whole run, including time spent on skipped files and between transfers. It is
  // 0 when nothing was fetched.
  final_record.speed_mbps = seconds > 0.0 ? (static_cast<double>(streamed) / kMiB) / seconds : 0.0;
  final_record.progress = total == 0 ? 0 : 100;
  return final_record;
}

// The common end of a download, reached normally or through the guard. It validates, removes the
// registry entry, sets the status, wakes waiters and then reports, in that order, so a woken
// canceller finds the entry gone and the status settled.
std::expected<void, DownloadError> ParakeetEngine::finish_download(
    const std::shared_ptr<ActiveDownload>& active, const std::string& name, const fs::path& directory,
    const ModelSpec& spec, std::expected<DownloadProgress, DownloadError> outcome, const ProgressCallback& on_progress) {
  // Reads the disk, so it runs before the mutexes are taken. A cancelled run skips it because its
  // result would be discarded.
  if (outcome && !active->cancellation.is_cancelled()) {
    if (auto valid = validate_model_directory(directory, spec.artifacts); !valid) {
      outcome = std::unexpected(DownloadError::failure(std::move(valid.error())));
    }
  }
  // download_mutex_ is taken first and models_mutex_ inside it. Other code that needs both must
  // keep this order to avoid a deadlock.
  std::unique_lock downloads(download_mutex_);
  auto found = downloads_.find(name);
  // Compares the object and not just the name: an entry that belongs to another run must stay, and
  // that run's status is not touched. This run's waiters are still released.
  if (found == downloads_.end() || found->second != active) {
    downloads.unlock();
    active->set_finished();
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return {};
  }
  // Read under the mutex that cancel_download_with_timeout holds when it cancels. A cancel is
  // therefore either seen here or finds no entry left. One that arrives after the last byte still
  // makes the run count as cancelled.
  const bool cancelled = active->cancellation.is_cancelled() || (!outcome && outcome.error().cancelled);
  {
    std::lock_guard models(models_mutex_);
    downloads_.erase(found);
    if (auto entry = available_models_.find(name); entry != available_models_.end()) {
      // A cancelled or failed run shows the model as missing even if complete or partial files
      // remain; the next run picks those up.
      if (cancelled || !outcome) {
        entry->second.status = ModelStatus::missing();
      } else {
        entry->second.status = ModelStatus::available();
        entry->second.path = directory;
      }
    }
    ++generation_;
  }
  downloads.unlock();
  active->set_finished();
  if (cancelled) return std::unexpected(DownloadError::cancelled_by_user());
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // The report with 100 percent, sent with no mutex held so that the callback may call the engine
  // again.
  if (on_progress) on_progress(*outcome);
  log::info(kTarget, "Download completed for Parakeet model: {}", name);
  return {};
}

// Requests cancellation and waits for the cleanup up to the timeout. No registry entry counts as
// cancelled, so repeated calls and calls after the end succeed.
boost::asio::awaitable<std::expected<CancelDownloadOutcome, std::string>> ParakeetEngine::cancel_download_with_timeout(
    std::string name, std::chrono::milliseconds timeout) {
  std::shared_ptr<ActiveDownload> active;
  {
    std::lock_guard lock(download_mutex_);
    auto found = downloads_.find(name);
    if (found == downloads_.end()) co_return CancelDownloadOutcome::cancelled;
    active = found->second;
    active->cancellation.cancel();
  }
  // The download may finish between the release of the lock and this call. subscribe then returns
  // nothing and there is no need to wait.
  auto receiver = active->subscribe();
  if (!receiver) co_return CancelDownloadOutcome::cancelled;
  // Lets go of the shared object, which owns the sending side. If the download drops it without
  // signalling, the wait can then end with an error instead of being kept open by this reference.
  active.reset();
  auto changed = co_await receiver->recv_for(timeout);
  if (changed) co_return CancelDownloadOutcome::cancelled;
  // The cancel request stays set after a timeout, so the worker still stops at its next check.
  if (changed.error() == runtime::RecvTimeoutError::timeout) co_return CancelDownloadOutcome::pending;
  co_return std::unexpected("Download worker ended before completing cancellation cleanup");
}

}  // namespace app_lib::parakeet_engine
