#pragma once
// The process-wide Whisper engine and models directory, and the front-end
// model commands over them. Command functions answer a JSON value or an
// error text and send their events through `Emit`.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::whisper_engine {

// WHISPER_ENGINE: empty until whisper_init succeeds; never emptied.
std::shared_ptr<WhisperEngine> current_engine();
// Builds the shared engine over get_models_directory() when there is none.
// Error: "Failed to initialize whisper engine: {}".
std::expected<void, std::string> whisper_init();
// The same with other engine options (the test harness).
std::expected<void, std::string> whisper_init(EngineOptions options);
// The options whisper_init() uses from now on. The harness sets its test
// hosts here, so an engine first built by a page's own init command or by
// the session's readiness check downloads from them too.
void set_default_options(EngineOptions options);

// MODELS_DIR: <app data>/models, created (mode 0700) if missing; left unset
// with an error record when creation fails. Without a data folder it fails
// with kNoAppDataDir and changes nothing: start-up stops rather than use
// another folder.
inline constexpr std::string_view kNoAppDataDir = "Failed to get app data dir";
std::expected<void, std::string> set_models_directory(
    const std::expected<std::filesystem::path, std::string>& app_data_dir);
std::optional<std::filesystem::path> get_models_directory();

// The twelve catalogue entries from the directory alone (no engine): a file
// of at least 1 MiB is Available, anything else Missing.
std::expected<std::vector<ModelInfo>, std::string> discover_models_standalone();

using CommandAnswer = std::expected<nlohmann::ordered_json, std::string>;
using Emit = std::function<bool(std::string_view event, const nlohmann::ordered_json& payload)>;
using OpenFolder = std::function<std::expected<void, std::string>(const std::string& path)>;

inline constexpr std::string_view kEngineMissing = "Whisper engine not initialized";
inline constexpr std::chrono::milliseconds kCancelWait{5000};

boost::asio::awaitable<CommandAnswer> whisper_init_command();
boost::asio::awaitable<CommandAnswer> whisper_get_models_directory_command();
boost::asio::awaitable<CommandAnswer> whisper_is_model_loaded_command();
boost::asio::awaitable<CommandAnswer> whisper_get_current_model_command();
boost::asio::awaitable<CommandAnswer> whisper_get_available_models_command();
boost::asio::awaitable<CommandAnswer> whisper_has_available_models_command();
boost::asio::awaitable<CommandAnswer> whisper_validate_model_ready_command();
boost::asio::awaitable<CommandAnswer> whisper_load_model_command(std::string model_name, Emit emit);
boost::asio::awaitable<CommandAnswer> whisper_download_model_command(std::string model_name, Emit emit);
boost::asio::awaitable<CommandAnswer> whisper_cancel_download_command(std::string model_name);
boost::asio::awaitable<CommandAnswer> whisper_delete_corrupted_model_command(std::string model_name);
boost::asio::awaitable<CommandAnswer> open_models_folder_command(OpenFolder open);

}  // namespace app_lib::whisper_engine
