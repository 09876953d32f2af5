/*
 * Turns front-end requests into calls on the engine and packs each result as an Answer, either a
 * JSON value or an error text. Commands that are given an engine pointer refuse a null one before
 * they send an event. Loading and downloading also report through the event sink, and a failed
 * send is logged without changing the command's result. The coroutines take their shared_ptr by
 * value, which keeps the engine alive while they are suspended.
 */
#include "parakeet_engine/commands.h"

#include <format>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/private_files.h"

namespace app_lib::parakeet_engine {

namespace {

namespace fs = std::filesystem;
namespace log = common::log;
using nlohmann::ordered_json;
constexpr std::string_view kTarget = kCommandsTarget;

std::unexpected<std::string> no_engine() { return std::unexpected(std::string(kNoEngine)); }

// Starts the payload shared by the load and download events. Callers add their own keys to the
// returned object.
ordered_json model_payload(std::string_view model) {
  ordered_json payload = ordered_json::object();
  payload["modelName"] = model;
  return payload;
}

// An empty sink is treated like a failed send: it is logged and the command goes on.
void emit_logged(const EventSink& emit, std::string_view event, const ordered_json& payload,
                 std::string_view failure_prefix) {
  if (emit && emit(event, payload)) return;
  log::error(kTarget, "{}{}", failure_prefix, "the event could not be sent");
}

}  // namespace

// "completed" requires exactly 100. The engine caps its running reports at 99, so this status
// appears with the last report, after the directory has been validated.
ordered_json progress_payload(std::string_view model, const DownloadProgress& progress) {
  ordered_json payload = ordered_json::object();
  payload["modelName"] = model;
  payload["progress"] = progress.progress;
  payload["downloaded_bytes"] = progress.downloaded_bytes;
  payload["total_bytes"] = progress.total_bytes;
  payload["downloaded_mb"] = progress.downloaded_mb;
  payload["total_mb"] = progress.total_mb;
  payload["speed_mbps"] = progress.speed_mbps;
  payload["status"] = progress.progress == 100 ? "completed" : "downloading";
  return payload;
}

Answer get_models_directory_command(const std::shared_ptr<ParakeetEngine>& engine) {
  if (!engine) return no_engine();
  return engine->models_dir().string();
}

// Answers with the name of a loaded model, loading one first if necessary. If a model is loaded
// but no current name is returned, it falls through to discovery.
boost::asio::awaitable<Answer> validate_model_ready_command(std::shared_ptr<ParakeetEngine> engine) {
  if (!engine) co_return no_engine();
  if (co_await engine->is_model_loaded()) {
    if (auto current = engine->get_current_model()) co_return *current;
  }
  auto models = engine->discover_models();
  if (!models) co_return std::unexpected(std::format("Failed to discover Parakeet models: {}", models.error()));
  // Takes the first available int8 model, otherwise the first available one of another kind. With
  // fp32 available, int8 missing and int8 available, in that order, the third is chosen. The
  // pointer refers into models, which must stay unchanged while it is used.
  const ModelInfo* chosen = nullptr;
  for (const auto& info : *models) {
    if (info.status.kind != ModelStatus::Kind::available) continue;
    if (info.quantization == QuantizationType::int8) {
      chosen = &info;
      break;
    }
    if (chosen == nullptr) chosen = &info;
  }
  if (chosen == nullptr) {
    co_return std::unexpected(
        "No Parakeet models are available. Please download a model to enable fast transcription.");
  }
  const std::string name = chosen->name;
  if (auto loaded = co_await engine->load_model(name); !loaded) {
    co_return std::unexpected(std::format("Failed to load Parakeet model {}: {}", name, loaded.error()));
  }
  co_return name;
}

// Needs no engine argument, so the null check of the other commands does not apply.
Answer has_available_models_command() {
  auto any = parakeet_has_available_models();
  if (!any) return std::unexpected(std::move(any.error()));
  return *any;
}

boost::asio::awaitable<Answer> is_model_loaded_command(std::shared_ptr<ParakeetEngine> engine) {
  if (!engine) co_return no_engine();
  co_return co_await engine->is_model_loaded();
}

// Having no current model is a successful answer of null, distinct from the error for a missing
// engine.
Answer get_current_model_command(const std::shared_ptr<ParakeetEngine>& engine) {
  if (!engine) return no_engine();
  auto current = engine->get_current_model();
  if (!current) return nullptr;
  return *current;
}

// Sends the started event before the load and then either completed or failed. With a null engine
// none of them is sent. Success answers null.
boost::asio::awaitable<Answer> load_model_command(std::shared_ptr<ParakeetEngine> engine, std::string name,
                                                  EventSink emit) {
  if (!engine) co_return no_engine();
  emit_logged(emit, "parakeet-model-loading-started", model_payload(name),
              "Failed to emit parakeet-model-loading-started event: ");
  auto loaded = co_await engine->load_model(name);
  if (loaded) {
    emit_logged(emit, "parakeet-model-loading-completed", model_payload(name),
                "Failed to emit parakeet-model-loading-completed event: ");
    co_return nullptr;
  }
  // The failed event and the returned error carry this same text.
  std::string text = std::format("Failed to load Parakeet model: {}", loaded.error());
  ordered_json payload = model_payload(name);
  payload["error"] = text;
  emit_logged(emit, "parakeet-model-loading-failed", payload, "Failed to emit parakeet-model-loading-failed event: ");
  co_return std::unexpected(std::move(text));
}

// Runs discovery on each call, so the list reflects what the engine finds now. The order is the
// one discovery returns.
Answer get_available_models_command(const std::shared_ptr<ParakeetEngine>& engine) {
  if (!engine) return no_engine();
  auto models = engine->discover_models();
  if (!models) return std::unexpected(std::format("Failed to discover Parakeet models: {}", models.error()));
  ordered_json list = ordered_json::array();
  for (const auto& info : *models) list.push_back(info.to_json());
  return list;
}

Answer init_command() {
  auto done = parakeet_init();
  if (!done) return std::unexpected(std::move(done.error()));
  return nullptr;
}

// Downloads one model and maps three outcomes: success and cancellation answer null, failure
// answers an error. The tray is refreshed on success only. The retry flag affects nothing but the
// first log line.
boost::asio::awaitable<Answer> download_model_command(std::shared_ptr<ParakeetEngine> engine, std::string name,
                                                      DownloadHooks hooks, bool retry) {
  if (retry) log::info(kTarget, "Retrying download for: {}", name);
  if (!engine) co_return no_engine();
  // The callback keeps its own copy of the sink and is moved into the engine, while this one is
  // still needed for the closing events.
  EventSink emit = hooks.emit;
  // The engine calls this from the blocking worker during the transfer and once more from its
  // coroutine at the end, so the sink must accept calls from both.
  ProgressCallback on_progress = [emit, name](const DownloadProgress& progress) {
    log::info(kTarget, "Parakeet download progress for {}: {:.1f} MB / {:.1f} MB ({:.1f} MB/s) - {}%", name,
              progress.downloaded_mb, progress.total_mb, progress.speed_mbps, progress.progress);
    emit_logged(emit, "parakeet-model-download-progress", progress_payload(name, progress),
                "Failed to emit parakeet download progress event: ");
  };
  // A failed discovery does not stop the download. If the engine does not know the name, the
  // download call returns its own error.
  if (auto discovered = engine->discover_models(); !discovered) {
    log::warn(kTarget, "Failed to discover models before download: {}", discovered.error());
  }
  auto outcome = co_await engine->download_model_detailed(name, std::move(on_progress));
  if (outcome) {
    emit_logged(emit, "parakeet-model-download-complete", model_payload(name),
                "Failed to emit parakeet download complete event: ");
    log::info(kTarget, "Parakeet model download complete - updating tray menu");
    if (hooks.refresh_tray) hooks.refresh_tray();
    co_return nullptr;
  }
  // Tested before the error path because a cancelled run also arrives as an error. It is announced
  // as a progress event with status "cancelled" and progress 0, not as a download error.
  if (outcome.error().cancelled) {
    ordered_json payload = model_payload(name);
    payload["progress"] = 0;
    payload["status"] = "cancelled";
    emit_logged(emit, "parakeet-model-download-progress", payload, "Failed to emit Parakeet cancellation event: ");
    log::info(kTarget, "Parakeet download cancelled: {}", name);
    co_return nullptr;
  }
  // The event carries the bare text; the returned error puts a prefix before it.
  const std::string& text = outcome.error().text();
  ordered_json payload = model_payload(name);
  payload["error"] = text;
  emit_logged(emit, "parakeet-model-download-error", payload, "Failed to emit parakeet download error event: ");
  co_return std::unexpected(std::format("Failed to download Parakeet model: {}", text));
}

// A wait that runs out is not an error here: the answer is then the text for the pending outcome,
// and the download may still be stopping. An unknown or already finished download answers as
// cancelled.
boost::asio::awaitable<Answer> cancel_download_command(std::shared_ptr<ParakeetEngine> engine, std::string name,
                                                       std::chrono::milliseconds timeout) {
  if (!engine) co_return no_engine();
  auto outcome = co_await engine->cancel_download_with_timeout(std::move(name), timeout);
  if (!outcome) co_return std::unexpected(std::format("Failed to cancel Parakeet download: {}", outcome.error()));
  co_return to_string(*outcome);
}

boost::asio::awaitable<Answer> delete_corrupted_model_command(std::shared_ptr<ParakeetEngine> engine,
                                                              std::string name) {
  if (!engine) co_return no_engine();
  auto deleted = co_await engine->delete_model(std::move(name));
  if (!deleted) co_return std::unexpected(std::format("Failed to delete Parakeet model: {}", deleted.error()));
  co_return *deleted;
}

// Creates the folder when it is absent, so the opener is given an existing path. A missing
// models_dir is an error, and so is a failed creation or a failed opener.
Answer open_models_folder_command(std::optional<fs::path> models_dir,
                                  const std::function<std::expected<void, std::string>(const std::string&)>& open) {
  if (!models_dir) return std::unexpected("Parakeet models directory not initialized");
  const fs::path folder = *models_dir / "parakeet";
  std::error_code ec;
  // A missing path can show up as an error code or as a not-found status depending on the standard
  // library, so both are tested. Other status errors also lead to the creation attempt, whose own
  // error is then the one reported.
  const auto status = fs::status(folder, ec);
  if (ec || !fs::exists(status)) {
    ec = common::private_files::create_directories(folder);
    if (ec) return std::unexpected(std::format("Failed to create directory: {} (os error {})", ec.message(), ec.value()));
  }
  if (auto opened = open(folder.string()); !opened) {
    return std::unexpected(std::format("Failed to open folder: {}", opened.error()));
  }
  log::info(kTarget, "Opened Parakeet models folder: {}", folder.string());
  return nullptr;
}

}  // namespace app_lib::parakeet_engine
