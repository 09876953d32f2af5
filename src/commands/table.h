#pragma once
// The front-end command table as data: every command in registration order
// with its run mode and its parameters in decoding order. Each serving
// module's share lives in a file of its own here (shell_commands.cpp,
// audio.cpp, ...), together with its bodies. An entry without a body decodes
// its arguments like any other and then answers not_available(name).
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/commands.h"

namespace app_lib::commands {

enum class Mode : unsigned char { inline_call, task };

// JSON argument types, named as the front end sees them.
enum class Type : unsigned char {
  text,
  boolean,
  i32,
  u32,
  u64,
  usize,  // an unsigned integer of the platform's width
  f32,
  f64,
  text_list,
  f32_list,
  json_list,
  any_json,
  recording_args,
  recording_preferences,
  onboarding_status,
  notification,
  notification_settings,
  scrub_options,
  purpose,
};

// Managed state a command may take.
enum class State : unsigned char {
  app_state,              // the open notebook
  model_manager,          // ModelManagerState
  parallel_processor,     // ParallelProcessorState
  notification_manager,   // NotificationManagerSlot
  system_audio_detector,  // SystemAudioDetectorSlot
};

struct Param {
  enum class Kind : unsigned char { json, state };
  Kind kind = Kind::json;
  std::string_view key;
  Type type = Type::text;  // json only
  bool optional = false;   // json only: absent or null reads as absent
  State state = State::app_state;  // state only
};

constexpr Param arg(std::string_view key, Type type) { return Param{Param::Kind::json, key, type, false, {}}; }
constexpr Param opt(std::string_view key, Type type) { return Param{Param::Kind::json, key, type, true, {}}; }
constexpr Param managed(std::string_view key, State state) {
  return Param{Param::Kind::state, key, Type::text, false, state};
}

inline constexpr std::size_t kMaxParams = 8;

class ParamList {
 public:
  constexpr ParamList() = default;
  constexpr ParamList(std::initializer_list<Param> params) {
    for (const Param& p : params) items_[count_++] = p;
  }
  constexpr std::span<const Param> view() const { return {items_.data(), count_}; }
  constexpr std::size_t size() const { return count_; }

 private:
  std::array<Param, kMaxParams> items_{};
  std::size_t count_ = 0;
};

struct Context;
class Args;
using InlineBody = shell::CommandResult (*)(const Context&, shell::Call&, Args&);
using TaskBody = boost::asio::awaitable<shell::CommandResult> (*)(const Context&, shell::Call&, Args&);

struct Entry {
  std::string_view name;
  Mode mode = Mode::task;
  ParamList params;
  // At most one, matching the mode; none: the call answers not_available.
  InlineBody inline_body = nullptr;
  TaskBody task_body = nullptr;
  // Inline only: the body waits on something slow, so the shell runs it on
  // a worker thread and answers when it ends.
  bool off_main_thread = false;
};

struct Group {
  std::string_view module;
  std::span<const Entry> entries;
};

// Registration order: shell, audio, notebook, parakeet, whisper, recording,
// nearai, catalogues, builtin_ai, summary, updates, desktop.
std::span<const Group> groups();

const Group& shell_group();
const Group& audio_group();
const Group& notebook_group();
const Group& parakeet_group();
const Group& whisper_group();
const Group& recording_group();
const Group& nearai_group();
const Group& catalogues_group();
const Group& builtin_ai_group();
const Group& summary_group();
const Group& updates_group();
const Group& desktop_group();

// The answer of a command that has no body in this build.
std::string not_available(std::string_view command);

// "text", "list of texts", "AppState", ...: for messages and tests.
std::string_view type_name(Type type);
std::string_view state_name(State state);

}  // namespace app_lib::commands
