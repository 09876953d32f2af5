#pragma once
// The settings a notebook carries from its first unlock on: a notes-model
// row and a speech-model row, each written only when missing and never
// overwritten afterwards.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "database/pool.h"

namespace app_lib::database {

inline constexpr std::string_view kDefaultNotesProvider = "builtin-ai";
inline constexpr std::string_view kFallbackNotesModel = "qwen3.5:2b";
inline constexpr std::string_view kDefaultWhisperModel = "large-v3";
inline constexpr std::string_view kDefaultSpeechProvider = "parakeet";
inline constexpr std::string_view kDefaultSpeechModel = "parakeet-tdt-0.6b-v3-int8";

inline constexpr std::string_view kCannotReadSettings = "Cannot read notebook settings";
inline constexpr std::string_view kCannotInitNotesModel = "Cannot initialize notes model settings";
inline constexpr std::string_view kCannotReadSpeechSettings = "Cannot read speech settings";
inline constexpr std::string_view kCannotInitSpeechModel = "Cannot initialize speech model settings";

// The recommended built-in notes model for this machine; asked only when a
// notebook has no settings row yet. Empty, or answering none, means
// kFallbackNotesModel.
using RecommendNotesModel = std::function<std::optional<std::string>()>;

// Blocking, on one connection. Fails with one of the four texts above; the
// SQL error behind it is dropped.
std::expected<void, std::string> initialize_vault_defaults(Connection& db, const RecommendNotesModel& recommend);

// The same on the pool, from a coroutine (the work runs on the blocking pool).
boost::asio::awaitable<std::expected<void, std::string>> initialize_vault_defaults(
    std::shared_ptr<ConnectionPool> pool, RecommendNotesModel recommend);

}  // namespace app_lib::database
