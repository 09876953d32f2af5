#pragma once
// The process-wide logger. Every record carries a target (the module path,
// e.g. "app_lib::audio::pipeline", or "fennelstow" for the entry point).
// Until log::init() runs, and in processes that never call it (the speech
// worker), records cost one atomic load and are dropped unformatted.
// Start-up and file output: common/log_setup.h; test capture: common/log_capture.h.
#include <atomic>
#include <format>
#include <optional>
#include <string_view>
#include <utility>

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

// Messages use std::format: a fixed one-decimal float is "{:.1f}" (plain
// "{:.1}" means one significant digit).
template <class... Args>
void write(Level level, std::string_view target, std::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) detail::emit(level, target, format.get(), std::make_format_args(args...));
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
