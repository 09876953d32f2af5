#pragma once
// The Parakeet front-end commands over an engine, apart from the window
// shell: events go to a sink, the tray refresh and the folder opener are
// hooks, and "no engine" is a null pointer.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "parakeet_engine/parakeet_engine.h"

namespace app_lib::parakeet_engine {

inline constexpr std::string_view kCommandsTarget = "app_lib::parakeet_engine::commands";
inline constexpr std::string_view kNoEngine = "Parakeet engine not initialized";

using Answer = std::expected<nlohmann::ordered_json, std::string>;
// Sends one application-wide event; false when it could not be sent.
using EventSink = std::function<bool(std::string_view event, const nlohmann::ordered_json& payload)>;

struct DownloadHooks {
  EventSink emit;
  // Started after a successful download, not awaited.
  std::function<void()> refresh_tray;
};

Answer get_models_directory_command(const std::shared_ptr<ParakeetEngine>& engine);
boost::asio::awaitable<Answer> validate_model_ready_command(std::shared_ptr<ParakeetEngine> engine);
Answer has_available_models_command();
boost::asio::awaitable<Answer> is_model_loaded_command(std::shared_ptr<ParakeetEngine> engine);
Answer get_current_model_command(const std::shared_ptr<ParakeetEngine>& engine);
boost::asio::awaitable<Answer> load_model_command(std::shared_ptr<ParakeetEngine> engine, std::string name,
                                                  EventSink emit);
Answer get_available_models_command(const std::shared_ptr<ParakeetEngine>& engine);
Answer init_command();

// download and retry (retry logs first and otherwise does the same).
boost::asio::awaitable<Answer> download_model_command(std::shared_ptr<ParakeetEngine> engine, std::string name,
                                                      DownloadHooks hooks, bool retry = false);
boost::asio::awaitable<Answer> cancel_download_command(std::shared_ptr<ParakeetEngine> engine, std::string name,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
boost::asio::awaitable<Answer> delete_corrupted_model_command(std::shared_ptr<ParakeetEngine> engine,
                                                              std::string name);
// `open` starts the system's folder opener without waiting for it.
Answer open_models_folder_command(std::optional<std::filesystem::path> models_dir,
                                  const std::function<std::expected<void, std::string>(const std::string&)>& open);

// The progress event's payload for one report.
nlohmann::ordered_json progress_payload(std::string_view model, const DownloadProgress& progress);

}  // namespace app_lib::parakeet_engine
