/*
 * Keeps one Whisper engine and one models directory for the process, each in a slot with its own
 * mutex, and answers front-end requests from them. A command copies the shared engine pointer
 * first, so no slot lock is held while it awaits. Scans, loads, downloads and deletions on an
 * engine run through runtime::spawn_blocking, and their results become JSON or error text. The
 * directory has to be set before the engine is built: initialisation reads it once, and a later
 * change does not reach an existing engine.
 */
#include "whisper_engine/commands.h"

#include <format>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/private_files.h"
#include "runtime/blocking.h"

namespace app_lib::whisper_engine {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
constexpr std::string_view kTarget = kCommandsTarget;

// The mutex guards both the engine pointer and the defaults. It does not guard calls on the
// engine, which run on copies of the pointer after the lock is released.
struct EngineSlot {
  std::mutex mutex;
  std::shared_ptr<WhisperEngine> engine;
  EngineOptions defaults;  // what whisper_init() builds with
};
// A function-local static is built on first use, and only once even when threads race for it, so
// callers do not depend on the order of static initialisation.
EngineSlot& WHISPER_ENGINE() {
  static EngineSlot slot;
  return slot;
}

// Has a mutex of its own because whisper_init reads the directory while it holds the engine slot's
// lock.
struct DirSlot {
  std::mutex mutex;
  std::optional<fs::path> dir;
};
DirSlot& MODELS_DIR() {
  static DirSlot slot;
  return slot;
}

CommandAnswer missing_engine() { return std::unexpected(std::string(kEngineMissing)); }

ordered_json to_json(const std::vector<ModelInfo>& models) {
  ordered_json list = ordered_json::array();
  for (const auto& m : models) list.push_back(m.to_json());
  return list;
}

bool any_available(const std::vector<ModelInfo>& models) {
  for (const auto& m : models) {
    if (m.status.kind == ModelStatus::Kind::Available) return true;
  }
  return false;
}

}  // namespace

// The returned copy shares ownership, so the engine stays alive for as long as a caller or its
// blocking job uses it.
std::shared_ptr<WhisperEngine> current_engine() {
  std::lock_guard lock(WHISPER_ENGINE().mutex);
  return WHISPER_ENGINE().engine;
}

// Affects only an engine still to be built; one already in the slot keeps its options.
void set_default_options(EngineOptions options) {
  auto& slot = WHISPER_ENGINE();
  std::lock_guard lock(slot.mutex);
  slot.defaults = std::move(options);
}

std::expected<void, std::string> whisper_init() {
  EngineOptions options;
  {
    // The lock must end with this block: the overload called below locks the same mutex, and
    // std::mutex is not recursive.
    std::lock_guard lock(WHISPER_ENGINE().mutex);
    options = WHISPER_ENGINE().defaults;
  }
  return whisper_init(std::move(options));
}

std::expected<void, std::string> whisper_init(EngineOptions options) {
  auto& slot = WHISPER_ENGINE();
  // Built under the lock: concurrent callers never make two engines.
  std::lock_guard lock(slot.mutex);
  // An existing engine counts as success, and the options passed in are then ignored.
  if (slot.engine) return {};
  // Takes the directory lock inside the engine lock. Keep that order: code that took them the
  // other way round could deadlock with this call.
  auto engine = WhisperEngine::new_with_models_dir(get_models_directory(), std::move(options));
  if (!engine) return std::unexpected("Failed to initialize whisper engine: " + engine.error());
  // The slot is filled only after a successful build, so a later call can try again after a
  // failure.
  slot.engine = std::make_shared<WhisperEngine>(std::move(*engine));
  return {};
}

std::expected<void, std::string> set_models_directory(const std::expected<fs::path, std::string>& app_data_dir) {
  if (!app_data_dir) return std::unexpected(std::string(kNoAppDataDir));
  const fs::path dir = *app_data_dir / "models";
  std::error_code ec;
  // An error while testing also gives false, so creation is tried then too, and its result
  // replaces ec.
  if (!fs::exists(dir, ec)) {
    ec = common::private_files::create_directories(dir);
    if (ec) {
      common::log::error(kTarget, "Failed to create models directory: {}", ec.message());
      return {};
    }
  }
  common::log::info(kTarget, "Models directory set to: {}", dir.string());
  std::lock_guard lock(MODELS_DIR().mutex);
  MODELS_DIR().dir = dir;
  return {};
}

std::optional<fs::path> get_models_directory() {
  std::lock_guard lock(MODELS_DIR().mutex);
  return MODELS_DIR().dir;
}

std::expected<std::vector<ModelInfo>, std::string> discover_models_standalone() {
  auto dir = get_models_directory();
  if (!dir) return std::unexpected(std::string("Models directory not initialized"));
  common::log::info(kTarget, "Scanning for Whisper models in: {}", dir->string());
  std::vector<ModelInfo> models;
  std::size_t available = 0;
  for (const auto& entry : catalogue()) {
    const fs::path path = *dir / entry.file_name();
    std::error_code ec;
    // A missing file gives size 0 with ec clear. When file_size fails it returns the largest
    // possible value, which is why the next line tests ec before trusting the size.
    const auto size = fs::exists(path, ec) && !ec ? fs::file_size(path, ec) : 0;
    // The limit is inclusive: 1048576 bytes count as present, 1048575 do not. The content is not
    // looked at.
    const bool present = !ec && size >= 1024 * 1024;
    if (present) ++available;
    models.push_back(make_model_info(entry, *dir, present ? ModelStatus::available() : ModelStatus::missing()));
  }
  common::log::info(kTarget, "Found {} downloaded Whisper models", available);
  return models;
}

// --- Commands ------------------------------------------------------------------------

boost::asio::awaitable<CommandAnswer> whisper_init_command() {
  auto done = co_await runtime::spawn_blocking([] { return whisper_init(); });
  if (!done) co_return std::unexpected(std::move(done.error()));
  // JSON null stands for success without a value, here and in the other commands.
  co_return nullptr;
}

boost::asio::awaitable<CommandAnswer> whisper_get_models_directory_command() {
  auto engine = current_engine();
  if (!engine) co_return missing_engine();
  // A Linux path may hold any bytes, whereas a JSON string has to be UTF-8.
  co_return lossy_utf8(engine->models_dir().native());
}

boost::asio::awaitable<CommandAnswer> whisper_is_model_loaded_command() {
  auto engine = current_engine();
  if (!engine) co_return missing_engine();
  co_return engine->is_model_loaded();
}

boost::asio::awaitable<CommandAnswer> whisper_get_current_model_command() {
  auto engine = current_engine();
  if (!engine) co_return missing_engine();
  auto name = engine->get_current_model();
  // An engine without a current model is no error; the answer is null.
  if (!name) co_return nullptr;
  co_return *name;
}

boost::asio::awaitable<CommandAnswer> whisper_get_available_models_command() {
  auto engine = current_engine();
  // Without an engine the list is still answered, from file sizes in the models directory; once an
  // engine exists, its own discovery decides.
  if (!engine) {
    common::log::info(kTarget, "Whisper engine not initialized, scanning models directory directly");
    auto models = discover_models_standalone();
    if (!models) co_return std::unexpected(std::move(models.error()));
    co_return to_json(*models);
  }
  auto models = co_await runtime::spawn_blocking([engine] { return engine->discover_models(); });
  if (!models) co_return std::unexpected("Failed to discover models: " + models.error());
  co_return to_json(*models);
}

boost::asio::awaitable<CommandAnswer> whisper_has_available_models_command() {
  auto engine = current_engine();
  // Answers false instead of the missing-engine error that the neighbouring commands give.
  if (!engine) co_return false;
  auto models = co_await runtime::spawn_blocking([engine] { return engine->discover_models(); });
  if (!models) co_return std::unexpected("Failed to discover models: " + models.error());
  co_return any_available(*models);
}

// Answers the name of a model that is ready, loading one if necessary: the current model if its
// file still passes, otherwise the first Available one in discovery order.
boost::asio::awaitable<CommandAnswer> whisper_validate_model_ready_command() {
  auto engine = current_engine();
  if (!engine) co_return missing_engine();
  auto ready = co_await runtime::spawn_blocking([engine]() -> std::expected<std::string, std::string> {
    // A recording's worker loads the model from its file: the loaded copy
    // counts only while that file still passes the check a load makes.
    if (engine->is_model_loaded()) {
      // A missing name, missing info or a failed file check is not an error here; each falls
      // through to the search below.
      if (auto name = engine->get_current_model()) {
        const auto info = engine->model_info(*name);
        if (info && WhisperEngine::validate_model_file(info->path)) return *name;
      }
    }
    const auto models = engine->discover_models();
    for (const auto& m : models) {
      if (m.status.kind != ModelStatus::Kind::Available) continue;
      // The first Available model settles the outcome: if it fails to load, the error is returned
      // and later models are not tried.
      if (auto loaded = engine->load_model(m.name); !loaded) {
        return std::unexpected(std::format("Failed to load model {}: {}", m.name, loaded.error()));
      }
      return m.name;
    }
    return std::unexpected(
        std::string("No Whisper models are available. Please download a model to enable transcription."));
  });
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  co_return *ready;
}

boost::asio::awaitable<CommandAnswer> whisper_load_model_command(std::string model_name, Emit emit) {
  auto engine = current_engine();
  if (!engine) co_return missing_engine();
  // An event that cannot be sent is logged and does not stop the load. Capturing by reference
  // works because the lambda is used only within this coroutine, whose frame holds the parameters.
  auto send = [&](std::string_view event, const ordered_json& payload) {
    if (!emit(event, payload)) common::log::error(kTarget, "Failed to emit {} event: {}", event, "event not sent");
  };
  send("model-loading-started", ordered_json{{"modelName", model_name}});
  // The job owns copies of the engine pointer and the name, so it does not depend on this
  // coroutine's frame.
  auto loaded = co_await runtime::spawn_blocking([engine, model_name] { return engine->load_model(model_name); });
  if (!loaded) {
    std::string error = "Failed to load model: " + loaded.error();
    send("model-loading-failed", ordered_json{{"modelName", model_name}, {"error", error}});
    co_return std::unexpected(std::move(error));
  }
  send("model-loading-completed", ordered_json{{"modelName", model_name}});
  co_return nullptr;
}

boost::asio::awaitable<CommandAnswer> whisper_download_model_command(std::string model_name, Emit emit) {
  auto engine = current_engine();
  if (!engine) co_return missing_engine();
  // Copies emit, because the callback moves into the blocking job while the original is still
  // needed for the closing events below.
  ProgressCallback progress = [emit, model_name](std::uint8_t percent) {
    common::log::info(kTarget, "Download progress for {}: {}%", model_name, percent);
    if (!emit("model-download-progress", ordered_json{{"modelName", model_name}, {"progress", percent}})) {
      common::log::error(kTarget, "Failed to emit download progress event: {}", "event not sent");
    }
  };
  auto outer = co_await runtime::spawn_blocking(
      [engine, model_name, progress = std::move(progress)]() mutable -> std::expected<void, DownloadError> {
        return engine->download_model(model_name, std::move(progress));
      });
  // The outer result reports a failure of the blocking call, the inner one that of the download.
  // The former becomes a DownloadError that is not cancelled, so it too reaches the error event
  // below.
  std::expected<void, DownloadError> done =
      outer ? std::move(*outer) : std::unexpected(DownloadError{false, std::move(outer.error())});
  if (done) {
    if (!emit("model-download-complete", ordered_json{{"modelName", model_name}})) {
      common::log::error(kTarget, "Failed to emit download complete event: {}", "event not sent");
    }
    co_return nullptr;
  }
  const DownloadError& error = done.error();
  // Cancelling is no failure: the answer is null as after success, but neither a complete nor an
  // error event is sent.
  if (error.cancelled) {
    common::log::info(kTarget, "Download cancelled for {}", model_name);
    co_return nullptr;
  }
  // The event carries the bare message and the answer the prefixed one; when a load fails, both
  // carry the prefix.
  if (!emit("model-download-error", ordered_json{{"modelName", model_name}, {"error", error.message}})) {
    common::log::error(kTarget, "Failed to emit download error event: {}", "event not sent");
  }
  co_return std::unexpected("Failed to download model: " + error.message);
}

boost::asio::awaitable<CommandAnswer> whisper_cancel_download_command(std::string model_name) {
  auto engine = current_engine();
  if (!engine) co_return missing_engine();
  // Run as a blocking job because the engine is given a wait of kCancelWait, 5000 ms, which would
  // otherwise hold up the executor's thread.
  auto outcome = co_await runtime::spawn_blocking(
      [engine, model_name] { return engine->cancel_download_with_timeout(model_name, kCancelWait); });
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::string(to_string(*outcome));
}

boost::asio::awaitable<CommandAnswer> whisper_delete_corrupted_model_command(std::string model_name) {
  auto engine = current_engine();
  if (!engine) co_return missing_engine();
  auto deleted = co_await runtime::spawn_blocking([engine, model_name] { return engine->delete_model(model_name); });
  if (!deleted) co_return std::unexpected("Failed to delete model: " + deleted.error());
  co_return *deleted;
}

// Needs no engine, only the directory slot. The folder is created again if it has disappeared
// since it was set.
boost::asio::awaitable<CommandAnswer> open_models_folder_command(OpenFolder open) {
  auto dir = get_models_directory();
  if (!dir) co_return std::unexpected(std::string("Models directory not initialized"));
  std::error_code ec;
  if (!fs::exists(*dir, ec)) {
    ec = common::private_files::create_directories(*dir);
    if (ec) co_return std::unexpected("Failed to create directory: " + ec.message());
  }
  const std::string path = lossy_utf8(dir->native());
  if (auto opened = open(path); !opened) co_return std::unexpected("Failed to open folder: " + opened.error());
  common::log::info(kTarget, "Opened models folder: {}", path);
  co_return nullptr;
}

}  // namespace app_lib::whisper_engine
