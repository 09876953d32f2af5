/*
 * Keeps one speech model loaded at a time and manages the model directories it comes from.
 * discover_models scans the catalogue's directories and fills the cache that find_model,
 * load_model and delete_model consult, so discovery comes first. load_model builds a ParakeetModel
 * through spawn_blocking and publishes it under model_lock_, which transcribe_audio then holds for
 * a whole run. The functions at the end hold the process-wide engine: set_models_directory and
 * set_default_setup supply what parakeet_init builds it with, so they must be called before the
 * engine is created.
 */
#include "parakeet_engine/parakeet_engine.h"

#include <algorithm>
#include <cstdlib>
#include <format>
#include <system_error>
#include <utility>

#include "common/capped_text.h"
#include "common/log.h"
#include "common/private_files.h"
#include "parakeet_engine/model_files.h"
#include "runtime/blocking.h"
#include "shell/app.h"

namespace app_lib::parakeet_engine {

namespace {

namespace fs = std::filesystem;
namespace log = common::log;
constexpr std::string_view kTarget = kEngineTarget;
// The models folder and the process-wide engine are the commands' statics.
constexpr std::string_view kStaticsTarget = "app_lib::parakeet_engine::commands";

// Gives texts such as "Permission denied (os error 13)".
std::string io_text(const std::error_code& ec) { return std::format("{} (os error {})", ec.message(), ec.value()); }

// The user's data directory, else the home directory.
std::optional<fs::path> system_data_dir() {
  // Only absolute paths count. A relative XDG_DATA_HOME falls through to HOME, where /home/me
  // gives /home/me/.local/share.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

// engine_mutex guards the engine and its defaults, dir_mutex the folder. parakeet_init takes
// dir_mutex while it holds engine_mutex, so nothing may take the two in the opposite order.
struct Statics {
  std::mutex engine_mutex;
  std::shared_ptr<ParakeetEngine> engine;  // PARAKEET_ENGINE
  std::optional<std::vector<ModelSpec>> default_catalogue;  // what parakeet_init() builds with
  EngineOptions default_options;
  std::mutex dir_mutex;
  std::optional<fs::path> models_dir;  // MODELS_DIR
};

Statics& statics() {
  // Built on first use; the language runs this initialisation once even when several threads
  // arrive together.
  static Statics STATICS;
  return STATICS;
}

// Files of the right sizes are checked as a load checks them, so that one
// that cannot load is listed as corrupted and offered for deletion.
std::expected<void, std::string> check_model_contents(const fs::path& directory, std::span<const ArtifactSpec> artifacts) {
  // Stops at the first file that fails, so the text names one file even when several are damaged.
  for (const auto& artifact : artifacts) {
    if (auto checked = check_model_file(directory / artifact.name); !checked) {
      return std::unexpected(std::move(checked.error().detail));
    }
  }
  return {};
}

}  // namespace

std::string_view to_string(CancelDownloadOutcome outcome) noexcept {
  // Any value other than cancelled reads as pending, so a further outcome would need its own case
  // here.
  return outcome == CancelDownloadOutcome::cancelled ? "cancelled" : "pending";
}

// --- Construction -------------------------------------------------------------

ParakeetEngine::ParakeetEngine(fs::path models_dir, std::vector<ModelSpec> catalogue, EngineOptions options)
    : models_dir_(std::move(models_dir)), catalogue_(std::move(catalogue)), options_(std::move(options)) {}

ParakeetEngine::~ParakeetEngine() = default;

std::expected<std::shared_ptr<ParakeetEngine>, std::string> ParakeetEngine::new_with_models_dir(
    std::optional<fs::path> models_dir) {
  return new_with_catalogue(std::move(models_dir), catalogue());
}

std::expected<std::shared_ptr<ParakeetEngine>, std::string> ParakeetEngine::new_with_catalogue(
    std::optional<fs::path> models_dir, std::vector<ModelSpec> specs, EngineOptions options) {
  // A given folder gets a subfolder: /data/models becomes /data/models/parakeet. Without one the
  // engine falls back to the user's data directory, and construction fails if that cannot be found
  // either.
  fs::path dir;
  if (models_dir) {
    dir = *models_dir / "parakeet";
  } else {
    auto base = system_data_dir();
    if (!base) return std::unexpected("Could not find system data directory");
    dir = *base / "Fennelstow" / "models" / "parakeet";
  }
  log::info(kTarget, "ParakeetEngine using models directory: {}", dir.string());
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  // A path that is not there can show as an error code or as a not_found status, so both are
  // tested. An existing directory is left as it is.
  if (ec || !fs::exists(status)) {
    ec = common::private_files::create_directories(dir);
    if (ec) return std::unexpected(io_text(ec));
  }
  return std::shared_ptr<ParakeetEngine>(new ParakeetEngine(std::move(dir), std::move(specs), std::move(options)));
}

// --- Discovery ------------------------------------------------------------------

std::expected<std::vector<ModelInfo>, std::string> ParakeetEngine::discover_models() {
  // The scan runs without download_mutex_, since checking file contents can take long. generation_
  // is noted first and compared afterwards: if it was 4 and is now 5, the results may describe a
  // half-written directory, so they are dropped and the scan starts over.
  for (;;) {
    std::uint64_t g0 = 0;
    {
      std::lock_guard lock(download_mutex_);
      g0 = generation_;
    }
    std::vector<ModelInfo> infos;
    std::vector<std::pair<std::string, std::string>> failures;
    for (const auto& spec : catalogue_) {
      const fs::path directory = models_dir_ / spec.name;
      std::error_code ec;
      const auto status = fs::status(directory, ec);
      // No directory at all means not downloaded, which is kept apart from a directory with bad
      // contents.
      if (ec || !fs::exists(status)) {
        infos.push_back(model_info(spec, directory, ModelStatus::missing()));
        continue;
      }
      auto valid = validate_model_directory(directory, spec.artifacts);
      // The contents are opened only once the directory itself has passed.
      if (valid) valid = check_model_contents(directory, spec.artifacts);
      if (valid) {
        infos.push_back(model_info(spec, directory, ModelStatus::available()));
        continue;
      }
      // Adds up what is on disk for the corrupted status. A file whose size cannot be read adds
      // nothing: with files of 100 and 50 bytes and the second one absent, present is 100.
      std::uint64_t present = 0;
      for (const auto& artifact : spec.artifacts) {
        std::error_code size_ec;
        const auto size = fs::file_size(directory / artifact.name, size_ec);
        if (!size_ec) present += size;
      }
      infos.push_back(model_info(spec, directory, ModelStatus::corrupted(present, spec.exact_bytes())));
      failures.emplace_back(spec.name, valid.error());
    }
    std::unique_lock downloads(download_mutex_);
    if (generation_ != g0) continue;  // a download started or ended meanwhile
    // A directory that is still being downloaded is expected to be incomplete, so its failure is
    // not reported as corruption.
    std::erase_if(failures, [this](const auto& failure) { return downloads_.contains(failure.first); });
    for (auto& info : infos) {
      // Overrides whatever the scan found. The 0 is a starting figure, not the progress made so
      // far.
      if (downloads_.contains(info.name)) info.status = ModelStatus::downloading(0);
    }
    {
      // Taken inside download_mutex_, so the registry cannot change between setting the statuses
      // and storing them. Code that needs both locks must keep this order.
      std::lock_guard models(models_mutex_);
      available_models_.clear();
      for (const auto& info : infos) available_models_.emplace(info.name, info);
    }
    // Released before the warnings are written, so logging does not hold up downloads.
    downloads.unlock();
    for (const auto& [name, failure] : failures) {
      log::warn(kTarget, "Model directory {} appears corrupted: {}", name, failure);
    }
    return infos;
  }
}

std::optional<ModelInfo> ParakeetEngine::find_model(const std::string& name) const {
  // Hands out a copy, so the caller holds no lock; the status in it may be out of date by the time
  // it is used.
  std::lock_guard lock(models_mutex_);
  auto found = available_models_.find(name);
  if (found == available_models_.end()) return std::nullopt;
  return found->second;
}

// --- Loading and transcription ----------------------------------------------------

boost::asio::awaitable<std::expected<void, std::string>> ParakeetEngine::load_model(std::string name) {
  // The status comes from the last discovery, not from the disk. The files are checked again when
  // the model is built, so an available entry can still fail to load.
  auto entry = find_model(name);
  if (!entry) co_return std::unexpected(std::format("Model {} not found", common::Capped{name}));
  switch (entry->status.kind) {
    case ModelStatus::Kind::missing:
      co_return std::unexpected(std::format("Parakeet model {} is not downloaded", name));
    case ModelStatus::Kind::downloading:
      co_return std::unexpected(std::format("Parakeet model {} is currently downloading", name));
    case ModelStatus::Kind::error:
      co_return std::unexpected(std::format("Parakeet model {} has error: {}", name, entry->status.error));
    case ModelStatus::Kind::corrupted:
      co_return std::unexpected(std::format("Parakeet model {} is corrupted and cannot be loaded", name));
    case ModelStatus::Kind::available: break;
  }
  // Loads run one at a time. The current model is read only after the wait, so when two callers
  // ask for the same name the second finds it loaded and returns at once.
  auto load_guard = co_await load_lock_.lock();
  if (auto current = get_current_model(); current) {
    if (*current == name) {
      log::info(kTarget, "Parakeet model {} is already loaded, skipping reload", name);
      co_return std::expected<void, std::string>{};
    }
    log::info(kTarget, "Unloading current Parakeet model '{}' before loading '{}'", *current, name);
  }
  // The old model goes before the new one is built, so this path does not keep both in memory. The
  // price is that a failed build leaves no model loaded.
  co_await unload_model_locked();
  log::info(kTarget, "Loading Parakeet model: {}", name);
  const bool quantized = entry->quantization == QuantizationType::int8;
  auto built = co_await runtime::spawn_blocking(
      [path = entry->path, quantized] { return ParakeetModel::create(path, quantized); });
  // There are two layers of failure: the outer one is the background task, the inner one the
  // model's own build error. The latter's detail goes to the log and its display text to the
  // caller.
  if (!built) co_return std::unexpected(std::format("Parakeet model load task failed for {}: {}", name, built.error()));
  if (!*built) {
    log::debug(kTarget, "Parakeet model {} failed to build: {}", name, built->error().detail);
    co_return std::unexpected(std::format("Failed to load Parakeet model {}: {}", name, built->error().display()));
  }
  {
    // Held only for the swap, not for the build, so is_model_loaded can answer false while a load
    // is under way.
    auto model_guard = co_await model_lock_.lock();
    model_ = std::move(**built);
  }
  {
    std::lock_guard lock(current_mutex_);
    current_model_ = name;
  }
  log::info(kTarget, "Successfully loaded Parakeet model: {} ({})", name,
            quantized ? "Int8 quantized" : "FP32");
  co_return std::expected<void, std::string>{};
}

// Called with load_lock_ held, so no load can come between clearing model_ and clearing
// current_model_. It waits for a running transcription, which holds model_lock_, and returns
// whether there was a model to drop.
boost::asio::awaitable<bool> ParakeetEngine::unload_model_locked() {
  bool had = false;
  {
    auto guard = co_await model_lock_.lock();
    had = model_ != nullptr;
    model_.reset();
  }
  {
    std::lock_guard lock(current_mutex_);
    current_model_.reset();
  }
  if (had) log::info(kTarget, "Parakeet model unloaded");
  co_return had;
}

boost::asio::awaitable<bool> ParakeetEngine::is_model_loaded() {
  auto guard = co_await model_lock_.lock();
  co_return model_ != nullptr;
}

std::optional<std::string> ParakeetEngine::get_current_model() const {
  std::lock_guard lock(current_mutex_);
  return current_model_;
}

boost::asio::awaitable<std::expected<std::string, std::string>> ParakeetEngine::transcribe_audio(
    std::vector<float> samples) {
  // Held until the coroutine ends: the model takes one call at a time, so further transcriptions
  // queue here, and an unload cannot destroy the model in the middle of a run.
  auto guard = co_await model_lock_.lock();
  if (!model_) co_return std::unexpected("No Parakeet model loaded. Please load a model first.");
  log::debug(kTarget, "Transcribing {} samples ({:.2f} s) with Parakeet", samples.size(),
             static_cast<double>(samples.size()) / 16000.0);
  ParakeetModel* model = model_.get();
  // The task borrows the model and the samples. Both last while this coroutine waits, the first
  // through the guard and the second as its own parameter.
  auto result = co_await runtime::spawn_blocking([model, &samples] { return model->transcribe_samples(samples); });
  if (!result) co_return std::unexpected(std::format("Parakeet transcription failed: {}", result.error()));
  if (!*result) {
    log::debug(kTarget, "Parakeet transcription failed: {}", result->error().detail);
    co_return std::unexpected(std::format("Parakeet transcription failed: {}", result->error().display()));
  }
  std::string text = std::move((*result)->text);
  // Counts UTF-8 characters by leaving out continuation bytes, those of the form 10xxxxxx. An é is
  // C3 A9: C3 counts, A9 does not, so it is one character in two bytes.
  const auto chars = std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; });
  log::debug(kTarget, "Parakeet transcription produced {} chars", chars);
  co_return text;
}

// --- Deletion --------------------------------------------------------------------

boost::asio::awaitable<std::expected<std::string, std::string>> ParakeetEngine::delete_model(std::string name) {
  log::info(kTarget, "Attempting to delete Parakeet model: {}", name);
  auto entry = find_model(name);
  if (!entry) co_return std::unexpected(std::format("Parakeet model '{}' not found", name));
  log::info(kTarget, "Parakeet model '{}' has status: {}", name, entry->status.debug());
  // Refuses early on the cached status; the registry is asked again under its lock below, because
  // a download may have started since.
  if (entry->status.kind != ModelStatus::Kind::available && entry->status.kind != ModelStatus::Kind::corrupted) {
    co_return std::unexpected(
        std::format("Can only delete corrupted or available Parakeet models. Model '{}' has status: {}", name,
                    entry->status.debug()));
  }
  const fs::path path = entry->path;
  // The removal holds the download registry: a download of this model that
  // started after the status was read is refused instead of losing its
  // directory, and none can start during the removal.
  auto removed = co_await runtime::spawn_blocking([this, &path, &name]() -> std::optional<std::string> {
    std::lock_guard downloads(download_mutex_);
    if (downloads_.contains(name)) {
      return std::format("Can only delete corrupted or available Parakeet models. Model '{}' has status: {}", name,
                         ModelStatus::downloading(0).debug());
    }
    std::error_code ec;
    // Looks at the path itself without following a link, so a link whose target is gone still
    // counts as present and is removed. A path that is not there counts as success.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
      log::warn(kTarget, "Directory '{}' does not exist, nothing to delete", path.string());
      return std::nullopt;
    }
    fs::remove_all(path, ec);
    if (ec) return std::format("Failed to delete directory '{}': {}", path.string(), io_text(ec));
    log::info(kTarget, "Successfully deleted Parakeet model directory: {}", path.string());
    return std::nullopt;
  });
  // The outer result says whether the task ran at all; the optional inside holds an error text,
  // and an empty one means success.
  if (!removed) co_return std::unexpected("background task failed");
  if (*removed) co_return std::unexpected(std::move(**removed));
  {
    std::lock_guard lock(models_mutex_);
    if (auto found = available_models_.find(name); found != available_models_.end()) {
      // The entry is marked missing rather than erased, so a later load says the model is not
      // downloaded instead of not found.
      found->second.status = ModelStatus::missing();
    }
  }
  co_return std::format("Successfully deleted Parakeet model '{}'", name);
}

// --- Process-wide state --------------------------------------------------------------

std::shared_ptr<ParakeetEngine> engine() {
  auto& s = statics();
  std::lock_guard lock(s.engine_mutex);
  return s.engine;
}

std::expected<void, std::string> set_models_directory(const shell::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(std::string("Failed to get app data dir"));
  const fs::path models = *data / "models";
  std::error_code ec;
  const auto status = fs::status(models, ec);
  if (ec || !fs::exists(status)) {
    ec = common::private_files::create_directories(models);
    if (ec) {
      log::error(kStaticsTarget, "Failed to create models directory: {}", io_text(ec));
      return {};
    }
  }
  log::info(kStaticsTarget, "Parakeet models directory set to: {}", models.string());
  auto& s = statics();
  std::lock_guard lock(s.dir_mutex);
  // This is the parent folder; the engine appends its own subfolder when it is built.
  s.models_dir = models;
  return {};
}

std::optional<fs::path> get_models_directory() {
  auto& s = statics();
  std::lock_guard lock(s.dir_mutex);
  return s.models_dir;
}

void set_default_setup(std::vector<ModelSpec> catalogue, EngineOptions options) {
  auto& s = statics();
  std::lock_guard lock(s.engine_mutex);
  s.default_catalogue = std::move(catalogue);
  s.default_options = std::move(options);
}

std::expected<void, std::string> parakeet_init() {
  std::optional<std::vector<ModelSpec>> specs;
  EngineOptions options;
  {
    auto& s = statics();
    std::lock_guard lock(s.engine_mutex);
    // Copied rather than moved, so the defaults are still there for a later call. The lock ends
    // with this block because the overload called next takes the same mutex, which is not
    // recursive.
    specs = s.default_catalogue;
    options = s.default_options;
  }
  return parakeet_init(specs ? std::move(*specs) : catalogue(), std::move(options));
}

std::expected<void, std::string> parakeet_init(std::vector<ModelSpec> catalogue, EngineOptions options) {
  auto& s = statics();
  std::lock_guard lock(s.engine_mutex);
  // An engine that already exists wins: the arguments are ignored and the call succeeds. The lock
  // is held through construction, so two callers at once cannot build two engines. After a failure
  // the engine stays null and the call can be repeated.
  if (s.engine) return {};
  auto created = ParakeetEngine::new_with_catalogue(get_models_directory(), std::move(catalogue), std::move(options));
  if (!created) return std::unexpected(std::format("Failed to initialize Parakeet engine: {}", created.error()));
  s.engine = std::move(*created);
  return {};
}

std::expected<bool, std::string> parakeet_has_available_models() {
  auto current = engine();
  // No engine yet means no models, not an error.
  if (!current) return false;
  // Runs a full discovery with its content checks, so each call reads from disk and refreshes the
  // cached statuses.
  auto models = current->discover_models();
  if (!models) return std::unexpected(std::format("Failed to discover Parakeet models: {}", models.error()));
  for (const auto& info : *models) {
    if (info.status.kind == ModelStatus::Kind::available) return true;
  }
  return false;
}

void reset_for_testing(std::shared_ptr<ParakeetEngine> replacement, std::optional<fs::path> models_dir) {
  auto& s = statics();
  {
    // The two locks are taken one after the other, never nested. A null replacement lets
    // parakeet_init build an engine again.
    std::lock_guard lock(s.engine_mutex);
    s.engine = std::move(replacement);
  }
  std::lock_guard lock(s.dir_mutex);
  s.models_dir = std::move(models_dir);
}

}  // namespace app_lib::parakeet_engine
