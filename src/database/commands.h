#pragma once
// The database module's small front-end commands, as plain functions over
// what they need; the command table registers them. Log target
// app_lib::database::commands.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "database/app_state.h"
#include "database/defaults.h"

namespace app_lib::database {

inline constexpr std::string_view kCommandsTarget = "app_lib::database::commands";
inline constexpr std::string_view kDatabaseInitializedEvent = "database-initialized";
inline constexpr std::string_view kUnlockFirst = "Unlock your notebook first.";

// The application data directory, or why it cannot be resolved.
using AppDataDir = std::function<std::expected<std::filesystem::path, std::string>()>;
// Starts the system's folder opener on a path without waiting for it.
using OpenFolder = std::function<std::expected<void, std::string>(const std::string& path)>;
// Sends an event with a JSON null payload to every window.
using EmitNullEvent = std::function<std::expected<void, std::string>(std::string_view event)>;

// The directory (not the notebook file) as text, invalid UTF-8 replaced.
// Errors: "Failed to get app data dir: " + error.
std::expected<std::string, std::string> get_database_directory(const AppDataDir& app_data_dir);

// Creates the directory when missing and opens it in the file manager.
// Errors: "Failed to get app data dir: …", "Failed to create directory: …",
// "Failed to open folder: …".
std::expected<void, std::string> open_database_folder(const AppDataDir& app_data_dir, const OpenFolder& open);

// Writes the missing default settings of the open notebook and emits
// "database-initialized". Locked: "Failed to initialize database:
// encountered unexpected or invalid data: Unlock your notebook first.".
boost::asio::awaitable<std::expected<void, std::string>> initialize_fresh_database(const AppStateSlot& app_state,
                                                                                   RecommendNotesModel recommend,
                                                                                   EmitNullEvent emit);

// True when no notebook file exists (its metadata cannot be read), false
// when it does, whatever its size. Error: "failed to get app data dir".
std::expected<bool, std::string> check_first_launch(const AppDataDir& app_data_dir);

// Each maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace app_lib::database
