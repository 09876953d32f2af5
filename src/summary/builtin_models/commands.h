#pragma once
// The built-in model commands over the one model manager of the process:
// creating it (once: concurrent first callers wait for the one creation
// and share its manager; a filled slot is never replaced), the query
// commands and the management commands with their progress events.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "state.h"
#include "summary/summary_engine/model_manager.h"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::summary::builtin_models {

namespace model_manager = summary_engine::model_manager;
using model_manager::ModelManager;
using ManagerResult = std::expected<std::shared_ptr<ModelManager>, std::string>;

inline constexpr std::string_view kCommandsTarget = "app_lib::summary::summary_engine::commands";
inline constexpr char kProgressEvent[] = "builtin-ai-download-progress";
inline constexpr char kNotInitialized[] = "Model manager not initialized";

// Makes and initialises a manager; the error is already worded.
using Factory = std::function<boost::asio::awaitable<ManagerResult>()>;

struct Created {
  std::shared_ptr<ModelManager> manager;
  bool fresh = false;  // this call made it
};

// The manager in the slot, made by `make` when the slot is empty. Creations
// run one at a time; the slot's own lock is held only to look and to fill.
boost::asio::awaitable<std::expected<Created, std::string>> create_once(ModelManagerState& state, Factory make);

// The manager in the slot, if any.
boost::asio::awaitable<std::shared_ptr<ModelManager>> current(ModelManagerState& state);

// What the commands and the start-up task need of the application.
struct Host {
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  // Makes the manager for a models folder (the application's default
  // catalogue unless a test brings its own).
  std::function<std::shared_ptr<ModelManager>(std::filesystem::path)> new_manager =
      [](std::filesystem::path dir) { return ModelManager::new_with_models_dir(std::move(dir)); };
};
Host host_for(const shell::AppHandle& app);

// <app data>/models/summary.
std::filesystem::path models_dir_under(const std::filesystem::path& app_data_dir);

boost::asio::awaitable<std::expected<void, std::string>> init_model_manager(const Host& host,
                                                                            ModelManagerState& state);
// The start-up task's creation; `new_manager` may fail ("Failed to create
// ModelManager: ...").
using FallibleNew = std::function<ManagerResult(std::optional<std::filesystem::path>)>;
boost::asio::awaitable<std::expected<void, std::string>> init_model_manager_at_startup(const Host& host,
                                                                                       ModelManagerState& state,
                                                                                       FallibleNew new_manager);

// --- Commands (results as the front end receives them) ------------------
using Json = nlohmann::ordered_json;
using JsonResult = std::expected<Json, std::string>;

std::string builtin_ai_get_recommended_model();
boost::asio::awaitable<JsonResult> builtin_ai_get_available_summary_model(const Host& host, ModelManagerState& state);
boost::asio::awaitable<JsonResult> builtin_ai_is_model_ready(const Host& host, ModelManagerState& state,
                                                             std::string model_name, bool refresh);
boost::asio::awaitable<JsonResult> builtin_ai_list_models(const Host& host, ModelManagerState& state);
boost::asio::awaitable<JsonResult> builtin_ai_get_model_info(const Host& host, ModelManagerState& state,
                                                             std::string model_name);
boost::asio::awaitable<JsonResult> builtin_ai_download_model(const Host& host, ModelManagerState& state,
                                                             std::string model_name);
boost::asio::awaitable<JsonResult> builtin_ai_cancel_download(const Host& host, ModelManagerState& state,
                                                              std::string model_name);
boost::asio::awaitable<JsonResult> builtin_ai_delete_model(ModelManagerState& state, std::string model_name);

// The event payloads, keys in their fixed order.
Json downloading_payload(std::string_view model, const model_manager::DownloadProgress& progress);
Json completed_payload(std::string_view model);
Json error_payload(std::string_view model, std::string_view error);
Json cancelled_payload(std::string_view model);

}  // namespace app_lib::summary::builtin_models
