/*
 * Turns the static command table into live entries of the shell's registry. register_commands
 * walks groups() and wraps each entry in a closure; when a call arrives, the closure runs decode
 * over the entry's parameter list, answers with the error text if a parameter fails, and otherwise
 * hands the body the context, the call and the decoded Args. Values travel type-erased in
 * std::any, so the C++ type stored for a Type or State must be exactly the one a body later asks
 * Args for.
 */
#include "commands/dispatch.h"

#include "shell/desktop_portal.h"

#include <array>
#include <cstdint>
#include <format>
#include <stdexcept>
#include <utility>

#include "commands/arg_types.h"
#include "database/app_state.h"
#include "state.h"

namespace app_lib::commands {

namespace {

using Decoded = std::expected<std::any, std::string>;

// The optional wrapper is stripped before storing: an absent value becomes an empty std::any, a
// present one a std::any holding T itself. Args::optional<T> depends on this, since it tests
// has_value and then casts straight to T.
template <class T>
Decoded json_param(const shell::Call& call, const Param& param) {
  if (param.optional) {
    auto value = call.optional_arg<T>(param.key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::any{};
    return std::any(std::move(**value));
  }
  // A required parameter always ends up as a filled std::any or an error, so Args::get and take
  // can cast without testing for absence.
  auto value = call.arg<T>(param.key);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::any(std::move(*value));
}

// param.optional is not consulted here: a state that cannot be fetched fails the call.
template <class T>
Decoded state_param(const shell::Call& call, const Param& param) {
  auto value = call.state<T>(param.key);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::any(std::move(*value));
}

// kind is tested first because it decides which of param.state and param.type is read.
Decoded decode_one(const shell::Call& call, const Param& param) {
  if (param.kind == Param::Kind::state) {
    switch (param.state) {
      case State::app_state: return state_param<database::AppState>(call, param);
      case State::model_manager: return state_param<ModelManagerState>(call, param);
      case State::parallel_processor: return state_param<ParallelProcessorState>(call, param);
      case State::notification_manager: return state_param<NotificationManagerSlot>(call, param);
      case State::system_audio_detector: return state_param<SystemAudioDetectorSlot>(call, param);
    }
    // Thrown, not returned as an error text, because it signals a fault in the table and not in
    // the caller's arguments.
    throw std::logic_error("unknown state kind");
  }
  switch (param.type) {
    case Type::text: return json_param<std::string>(call, param);
    case Type::boolean: return json_param<bool>(call, param);
    case Type::i32: return json_param<std::int32_t>(call, param);
    case Type::u32: return json_param<std::uint32_t>(call, param);
    case Type::u64: return json_param<std::uint64_t>(call, param);
    // Stored as std::uint64_t just like u64, so bodies must ask Args for std::uint64_t.
    case Type::usize: return json_param<std::uint64_t>(call, param);
    case Type::f32: return json_param<float>(call, param);
    case Type::f64: return json_param<double>(call, param);
    case Type::text_list: return json_param<std::vector<std::string>>(call, param);
    case Type::f32_list: return json_param<std::vector<float>>(call, param);
    case Type::json_list: return json_param<std::vector<nlohmann::ordered_json>>(call, param);
    case Type::any_json: return json_param<nlohmann::ordered_json>(call, param);
    case Type::recording_args: return json_param<RecordingArgs>(call, param);
    case Type::recording_preferences: return json_param<RecordingPreferences>(call, param);
    case Type::onboarding_status: return json_param<OnboardingStatus>(call, param);
    case Type::notification: return json_param<Notification>(call, param);
    case Type::notification_settings: return json_param<NotificationSettings>(call, param);
    case Type::scrub_options: return json_param<ScrubOptions>(call, param);
    case Type::purpose: return json_param<Purpose>(call, param);
  }
  throw std::logic_error("unknown argument type");
}

}  // namespace

// --- Args ---------------------------------------------------------------------

shell::opener::Opener& desktop_opener(const Context& context) {
  // Built on the first call and shared by later ones. The returned reference may instead point
  // into context, so it must not outlive it.
  static shell::opener::PortalOpener portal;
  return context.link_opener ? *context.link_opener : portal;
}

// values_[i] belongs to params_[i]. The parameter list is only viewed, so it must outlive the
// Args.
Args::Args(std::span<const Param> params, std::vector<std::any> values) : params_(params), values_(std::move(values)) {}

// For api_get_meeting, whose parameters are meetingId, state and authToken, the key "authToken"
// gives 2. With a duplicate key the first match wins.
std::size_t Args::index(std::string_view key) const {
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].key == key) return i;
  }
  throw std::logic_error(std::format("the command has no parameter `{}`", key));
}

std::expected<Args, std::string> decode(const shell::Call& call, std::span<const Param> params) {
  std::vector<std::any> values;
  values.reserve(params.size());
  for (const Param& param : params) {
    // Stops at the first failure, so later parameters are not decoded and their errors go
    // unreported.
    auto value = decode_one(call, param);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return Args(params, std::move(values));
}

void register_commands(shell::CommandRegistry& registry, std::shared_ptr<const Context> context) {
  for (const Group& group : groups()) {
    for (const Entry& entry : group.entries) {
      const Entry* e = &entry;  // the table is static
      if (entry.mode == Mode::inline_call) {
        shell::CommandRegistry::InlineBody body = [e, context](shell::Call& call) -> shell::CommandResult {
          // Decoding comes before the check for a missing body, so bad arguments are reported even
          // for a command that is not available.
          auto args = decode(call, e->params.view());
          if (!args) return std::unexpected(std::move(args.error()));
          if (e->inline_body == nullptr) return std::unexpected(not_available(e->name));
          return e->inline_body(*context, call, *args);
        };
        if (entry.off_main_thread) {
          registry.add_inline_off_thread(std::string(entry.name), std::move(body));
        } else {
          registry.add_inline(std::string(entry.name), std::move(body));
        }
      } else {
        // The captures live in the closure object, not in the coroutine frame, so the registry
        // must keep the closure alive until the coroutine ends.
        registry.add_task(std::string(entry.name),
                          [e, context](shell::Call& call) -> boost::asio::awaitable<shell::CommandResult> {
                            auto args = decode(call, e->params.view());
                            if (!args) co_return std::unexpected(std::move(args.error()));
                            if (e->task_body == nullptr) co_return std::unexpected(not_available(e->name));
                            // args sits in this frame, so the body's reference to it stays valid
                            // while the body is suspended.
                            co_return co_await e->task_body(*context, call, *args);
                          });
      }
    }
  }
}

// --- Table-wide helpers ---------------------------------------------------------

std::span<const Group> groups() {
  // The order here is the registration order. Being static, the array can be handed out as a span.
  static const std::array<Group, 12> all = {
      shell_group(),     audio_group(),      notebook_group(),   parakeet_group(),
      whisper_group(),   recording_group(),  nearai_group(),     catalogues_group(),
      builtin_ai_group(), summary_group(),   updates_group(),    desktop_group(),
  };
  return all;
}

std::string not_available(std::string_view command) { return std::format("{} is not available yet", command); }

// u64 and usize are worded differently although both decode to std::uint64_t. A value without a
// case gives "?", where decode_one throws.
std::string_view type_name(Type type) {
  switch (type) {
    case Type::text: return "text";
    case Type::boolean: return "boolean";
    case Type::i32: return "32-bit integer";
    case Type::u32: return "unsigned 32-bit integer";
    case Type::u64: return "unsigned 64-bit integer";
    case Type::usize: return "unsigned integer";
    case Type::f32: return "32-bit float";
    case Type::f64: return "64-bit float";
    case Type::text_list: return "list of texts";
    case Type::f32_list: return "list of 32-bit floats";
    case Type::json_list: return "list of JSON values";
    case Type::any_json: return "any JSON value";
    case Type::recording_args: return "RecordingArgs";
    case Type::recording_preferences: return "RecordingPreferences";
    case Type::onboarding_status: return "OnboardingStatus";
    case Type::notification: return "Notification";
    case Type::notification_settings: return "NotificationSettings";
    case Type::scrub_options: return "ScrubOptions";
    case Type::purpose: return "Purpose";
  }
  return "?";
}

std::string_view state_name(State state) {
  switch (state) {
    case State::app_state: return "AppState";
    case State::model_manager: return "ModelManagerState";
    case State::parallel_processor: return "ParallelProcessorState";
    case State::notification_manager: return "the notification manager slot";
    case State::system_audio_detector: return "the system-audio detector slot";
  }
  return "?";
}

}  // namespace app_lib::commands
