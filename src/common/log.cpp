/*
 * Filters log records and delivers them to stderr, a rotating file and in-memory captures. A
 * record that passes the inline check against g_threshold reaches detail::emit, which formats it
 * once and hands it to Logger::deliver; there the logger's level and each capture's own level are
 * checked again. One Logger holds the shared state under its mutex. Code that changes the sinks,
 * the level or the list of captures must end with rebuild or update_threshold, otherwise the
 * inline check keeps working with the old threshold.
 */
#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <string>
#include <system_error>
#include <vector>

#include "common/log_capture.h"
#include "common/log_setup.h"

namespace app_lib::common::log {

namespace detail {
// Starts at off, so records are dropped until init or a capture lowers it.
std::atomic<unsigned char> g_threshold{static_cast<unsigned char>(Level::off)};
}  // namespace detail

// Owned jointly by a CaptureSink and the logger's list. min_level is const, so deliver can read it
// without taking this mutex.
struct CaptureSink::State {
  explicit State(Level level) : min_level(level) {}
  const Level min_level;
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {

constexpr std::string_view kOwnTarget = "app_lib::common::log";

// Prints level names padded to five characters so that the targets line up.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO "; break;
      case spdlog::level::warn: name = "WARN "; break;
      default: name = "ERROR"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones the formatter for its sinks, and the custom flag has to be cloned along with it.
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  // UTC, because the pattern ends the time with a literal Z.
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // "[2025-06-01T10:00:00.123Z INFO  app_lib::audio::pipeline] message"; the
  // target and the bracket are part of the payload.
  formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %* %v");
  return formatter;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

// Messages may carry text from outside (server answers, device names): line
// breaks and terminal controls are escaped so one record stays one line and
// cannot forge others or drive the console following the file.
void append_escaped(std::string& out, std::string_view text) {
  for (const char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and get escaped; as
    // unsigned they pass unchanged. An ESC byte becomes the four characters \x1b.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 0x20 && c != 0x7f) || c == '\t') {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      std::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
}

struct Logger {
  std::mutex mutex;
  bool initialized = false;
  Level level = Level::info;
  // Narrows stderr only, on top of level. It is kept even while there is no stderr sink, so that a
  // later init applies it.
  Level terminal_level = Level::trace;
  std::shared_ptr<spdlog::sinks::sink> stderr_sink;
  std::shared_ptr<spdlog::sinks::sink> file_sink;
  std::shared_ptr<spdlog::logger> output;  // null while there is nowhere to write
  std::vector<std::shared_ptr<CaptureSink::State>> captures;

  // Callers hold the mutex.
  void rebuild() {
    std::vector<spdlog::sink_ptr> sinks;
    if (stderr_sink) sinks.push_back(stderr_sink);
    if (file_sink) sinks.push_back(file_sink);
    // Sinks may already be set before init has run; they stay unused until initialized is true.
    if (!initialized || sinks.empty()) {
      output.reset();
    } else {
      // A new spdlog logger is built around the existing sinks, so an open log file stays open
      // when only the other sink changes.
      output = std::make_shared<spdlog::logger>("fennelstow", sinks.begin(), sinks.end());
      output->set_formatter(make_formatter());  // onto every sink
      output->set_level(spdlog::level::trace);  // filtered before formatting
      output->flush_on(spdlog::level::trace);
    }
    update_threshold();
  }

  void update_threshold() {
    auto threshold = output ? level : Level::off;
    // The lowest level wins: with output at warn (3) and a capture at debug (1) the threshold is
    // 1. Debug records then get past the inline check, which is why deliver has to compare levels
    // again.
    for (const auto& capture : captures) threshold = std::min(threshold, capture->min_level);
    detail::g_threshold.store(static_cast<unsigned char>(threshold), std::memory_order_relaxed);
  }

  void deliver(Level record_level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex);
    if (output && record_level >= level) {
      std::string payload;
      // The 2 is for "] "; escapes may still make the payload grow.
      payload.reserve(target.size() + message.size() + 2);
      payload.append(target).append("] ");
      append_escaped(payload, message);
      // Passed as a finished string, not as a format, so braces in a message are not interpreted a
      // second time.
      output->log(to_spdlog(record_level), spdlog::string_view_t(payload.data(), payload.size()));
    }
    for (const auto& capture : captures) {
      if (record_level < capture->min_level) continue;
      // Lock order is logger first, then capture. The CaptureSink readers take only the capture's
      // mutex, so the two cannot deadlock.
      std::lock_guard capture_lock(capture->mutex);
      // Captures keep the message as formatted, without the escaping used for the output.
      capture->records.push_back(Record{record_level, std::string(target), std::string(message)});
    }
  }
};

// Never destroyed: records logged from other static destructors or from
// threads still running at exit must find it intact.
Logger& logger() {
  static Logger* instance = new Logger;
  return *instance;
}

// Creates a missing log file private to the user; the rotating sink opens
// files by name and would create them with the default mode.
int open_private(const std::string& name) {
  // Non-blocking so that a FIFO in its place cannot hang start-up.
  return ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
}

// The log file, rotated by size so that no run can fill the disk: past
// max_bytes it becomes "<stem>.1<ext>" (the older ones move up, the oldest
// beyond max_files goes). Each record is flushed as it is logged (see
// rebuild), so a console following the file sees it at once.
std::expected<std::shared_ptr<spdlog::sinks::sink>, std::string> open_file_sink(const std::filesystem::path& path,
                                                                                 const FileLimits& limits) {
  auto failure = [&](int error) {
    return std::unexpected(
        std::format("Could not open log file {}: {}", path.string(), std::generic_category().message(error)));
  };
  // Opened here first to create the file with mode 0600 and to check what sits at the path, before
  // spdlog opens it by name.
  const int fd = open_private(path.string());
  if (fd < 0) return failure(errno);
  struct stat info {};
  // Saved in a variable because close may overwrite errno. Anything but a regular file, such as a
  // device, is reported as EINVAL.
  int error = 0;
  if (::fstat(fd, &info) != 0)
    error = errno;
  else if (!S_ISREG(info.st_mode))
    error = EINVAL;
  ::close(fd);
  if (error != 0) return failure(error);
  spdlog::file_event_handlers handlers;
  // Runs at each rotation too, when the old file has been renamed and a new one must be created
  // private again. A failure is ignored here, since spdlog's own open follows.
  handlers.before_open = [](const spdlog::filename_t& name) {
    if (const int created = open_private(name); created >= 0) ::close(created);
  };
  // Children never inherit the log.
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    if (file != nullptr) ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
  };
  try {
    // Limits of 0 are raised to 1: spdlog refuses a zero size, and one older file is always kept.
    // The false stops spdlog from rotating at start-up, so a new run appends to the existing file.
    return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        path.string(), std::max<std::size_t>(limits.max_bytes, 1), std::max<std::size_t>(limits.max_files, 1),
        false, handlers);
  } catch (const std::exception& e) {
    return std::unexpected(std::format("Could not open log file {}: {}", path.string(), e.what()));
  }
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<Level> parse_level(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Only the text is lowered, so the names compared below must be lower case. " Warning " is
  // trimmed, lowered and matches "warning".
  auto equals = [&](std::string_view name) {
    return text.size() == name.size() &&
           std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) { return ascii_lower(a) == b; });
  };
  if (equals("trace")) return Level::trace;
  if (equals("debug")) return Level::debug;
  if (equals("info")) return Level::info;
  if (equals("warn") || equals("warning")) return Level::warn;
  if (equals("error")) return Level::error;
  if (equals("off")) return Level::off;
  return std::nullopt;
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: break;
  }
  return "OFF";
}

void detail::emit(Level level, std::string_view target, std::string_view format, std::format_args args) noexcept {
  try {
    // Formatted before deliver takes the mutex, so an argument whose formatter logs something
    // itself does not deadlock.
    const std::string message = std::vformat(format, args);
    logger().deliver(level, target, message);
  } catch (...) {
    // A record that cannot be formatted or written is lost; logging never
    // fails its caller.
  }
}

void init(const InitOptions& options) {
  // Carried out of the locked block: error() ends in deliver, which takes the same non-recursive
  // mutex, so reporting the failure inside would deadlock.
  std::string file_error;
  {
    auto& state = logger();
    std::lock_guard lock(state.mutex);
    const char* variable = std::getenv(kLogLevelVariable);
    state.level = Level::info;
    // An unknown value falls back to info. "off" is a known value and silences stderr and file,
    // while captures go on receiving.
    if (variable != nullptr) state.level = parse_level(variable).value_or(Level::info);
    state.initialized = true;
    state.stderr_sink.reset();
    if (options.to_stderr) {
      state.stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
      state.stderr_sink->set_level(to_spdlog(state.terminal_level));
    }
    // The options alone decide: a file attached before this call is let go, even if they name
    // none.
    state.file_sink.reset();
    if (options.file) {
      auto sink = open_file_sink(*options.file, options.file_limits);
      if (sink)
        state.file_sink = std::move(*sink);
      else
        file_error = std::move(sink.error());
    }
    state.rebuild();
  }
  if (!file_error.empty()) error(kOwnTarget, "{}", file_error);
}

std::expected<void, std::string> attach_file(const std::filesystem::path& path, const FileLimits& limits) {
  // Opened before taking the lock, so other threads can log meanwhile, and a failure leaves the
  // current file sink in place.
  auto sink = open_file_sink(path, limits);
  if (!sink) return std::unexpected(std::move(sink.error()));
  auto& state = logger();
  std::lock_guard lock(state.mutex);
  state.file_sink = std::move(*sink);
  // Before init this leaves output null, so the attached file receives nothing yet.
  state.rebuild();
  return {};
}

void detach_file() {
  auto& state = logger();
  std::lock_guard lock(state.mutex);
  state.file_sink.reset();
  // The old output still holds the sink; the file is closed when rebuild replaces or drops that
  // output.
  state.rebuild();
}

void set_max_level(Level level) {
  auto& state = logger();
  std::lock_guard lock(state.mutex);
  state.level = level;
  // No rebuild needed: the spdlog logger itself lets everything through, and deliver compares with
  // level.
  state.update_threshold();
}

void set_terminal_level(Level level) {
  auto& state = logger();
  std::lock_guard lock(state.mutex);
  state.terminal_level = level;
  // The threshold stays as it is, because records held back from stderr may still be wanted by the
  // file or a capture.
  if (state.stderr_sink) state.stderr_sink->set_level(to_spdlog(level));
}

Level max_level() {
  auto& state = logger();
  std::lock_guard lock(state.mutex);
  return state.level;
}

bool initialized() {
  auto& state = logger();
  std::lock_guard lock(state.mutex);
  return state.initialized;
}

CaptureSink::CaptureSink(Level min_level) : state_(std::make_shared<State>(min_level)) {
  auto& state = logger();
  std::lock_guard lock(state.mutex);
  // Registration does not depend on init, so a capture also works while output is null.
  state.captures.push_back(state_);
  state.update_threshold();
}

CaptureSink::~CaptureSink() {
  auto& state = logger();
  std::lock_guard lock(state.mutex);
  // Compares pointers, so just this sink's state goes. deliver holds the same mutex throughout its
  // loop, so no record is added once the destructor has returned.
  std::erase(state.captures, state_);
  state.update_threshold();
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(state_->mutex);
  // A copy made under the lock, which stays valid while other threads keep logging.
  return state_->records;
}

std::vector<std::string> CaptureSink::messages(std::string_view target) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& record : state_->records)
    if (record.target == target) out.push_back(record.message);
  return out;
}

bool CaptureSink::contains(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  // All three parts must match exactly; a part of a message is not enough.
  return std::ranges::any_of(state_->records, [&](const Record& record) {
    return record.level == level && record.target == target && record.message == message;
  });
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mutex);
  // The sink stays registered and goes on collecting.
  state_->records.clear();
}

}  // namespace app_lib::common::log
