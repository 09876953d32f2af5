#pragma once
// The process-wide logger. Every record carries a target (the module path,
// e.g. "app_lib::audio::pipeline", or "fennelstow" for the entry point).
// Until log::init() runs, and in processes that never call it (the speech
// worker), records cost one atomic load and are dropped unformatted.
// Start-up and file output: common/log_setup.h; test capture: common/log_capture.h.
#include <atomic>
#include <format>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/capped_text.h"

namespace app_lib::common::log {

// Ordered by severity; `off` only as a filter level.
enum class Level : unsigned char { trace, debug, info, warn, error, off };

// The environment variable holding the level read by init() (a C string, so
// it can go straight to setenv).
inline constexpr char kLogLevelVariable[] = "FENNELSTOW_LOG";

// "trace", "debug", "info", "warn" (or "warning"), "error", "off"; any case,
// surrounding blanks ignored.
std::optional<Level> parse_level(std::string_view text) noexcept;
// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF".
std::string_view level_name(Level level) noexcept;

namespace detail {
// Lowest level any destination takes; Level::off while there is none.
extern std::atomic<unsigned char> g_threshold;
void emit(Level level, std::string_view target, std::string_view format, std::format_args args) noexcept;
}  // namespace detail

// Whether a record of this level would go anywhere: lets callers skip
// costly work (statistics computed only for a debug line).
inline bool enabled(Level level) noexcept {
  return static_cast<unsigned char>(level) >= detail::g_threshold.load(std::memory_order_relaxed) &&
         level != Level::off;
}

namespace detail {
// Text arguments may come from outside and be of any size: each is shown
// capped (common/capped_text.h). Other arguments pass as they are.
template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                                std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
decltype(auto) shown(const T& value) {
  if constexpr (kIsText<std::decay_t<T>>)
    return Capped{std::string_view(value)};
  else
    return (value);
}

template <class... Shown>
void emit_shown(Level level, std::string_view target, std::string_view format, const Shown&... args) {
  emit(level, target, format, std::make_format_args(args...));
}
}  // namespace detail

// Messages use std::format: a fixed one-decimal float is "{:.1f}" (plain
// "{:.1}" means one significant digit). Text arguments longer than
// kShownCharacters are cut: "<first 200 characters>… (N bytes)".
template <class... Args>
void write(Level level, std::string_view target, std::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) detail::emit_shown(level, target, format.get(), detail::shown(args)...);
}

template <class... Args>
void trace(std::string_view target, std::format_string<Args...> format, Args&&... args) {
  write(Level::trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, std::format_string<Args...> format, Args&&... args) {
  write(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, std::format_string<Args...> format, Args&&... args) {
  write(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, std::format_string<Args...> format, Args&&... args) {
  write(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, std::format_string<Args...> format, Args&&... args) {
  write(Level::error, target, format, std::forward<Args>(args)...);
}

}  // namespace app_lib::common::log
