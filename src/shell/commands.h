#pragma once
// Front-end commands: the registry of named commands, how a call reaches a
// body, argument decoding and the one answer per call.
//
//   registry.add_task("api_get_meeting", [](Call& call) -> boost::asio::awaitable<CommandResult> {
//     auto args = call.decode(Arg<std::string>{"meetingId"}, StateArg<AppState>{"state"},
//                             OptArg<std::string>{"authToken"});
//     if (!args) co_return std::unexpected(args.error());
//     auto& [meeting_id, state, auth_token] = *args;
//     ...
//   });
//
// Inline commands run on the thread that delivers the call and answer before
// dispatch returns, except those added with add_inline_off_thread: their
// body runs on the runtime's blocking pool and the answer goes out when it
// ends, so a body that waits on the network never holds the window's thread. Task commands are spawned detached on the application's
// runtime and decode inside the task, so their argument errors arrive
// through the answer. A body's thrown exception becomes its error text.
// The registry is filled while the application is built and only read after.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "shell/app.h"

namespace app_lib::shell {

// A body's outcome: any JSON value (null for no result), or an error text.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// A call whose body is raw bytes rather than a JSON object.
struct RawBytes {
  std::vector<std::uint8_t> data;
  bool operator==(const RawBytes&) const = default;
};
using Payload = std::variant<nlohmann::ordered_json, RawBytes>;

// The reply channel of one call: the first answer goes to the caller, later
// ones are dropped. When the last copy goes away unanswered (a task destroyed
// with the runtime), the caller receives errors::no_answer.
class Reply {
 public:
  using Sink = std::function<void(CommandResult)>;
  Reply() = default;  // answers nowhere
  Reply(std::string command, Sink sink);
  // true when this answer was the one delivered.
  bool send(CommandResult result) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  Payload payload = nlohmann::ordered_json::object();
  std::string window_label = "main";
  Reply reply;
};

// The shell's own refusal texts; each names the key and the command.
namespace errors {
std::string missing_argument(std::string_view key, std::string_view command);
std::string invalid_argument(std::string_view key, std::string_view command, std::string_view description);
std::string byte_payload(std::string_view key, std::string_view command);
std::string missing_state(std::string_view key, std::string_view command);
std::string not_found(std::string_view command);
std::string not_allowed(std::string_view command);
std::string no_answer(std::string_view command);
std::string body_failed(std::string_view command, std::string_view what);
}  // namespace errors

// Decoding of one JSON value into T; the error is the JSON reader's
// description. Specialise it, or give T a member
//   static std::expected<T, std::string> decode(const nlohmann::ordered_json&);
template <class T>
struct ArgDecoder {
  static std::expected<T, std::string> decode(const nlohmann::ordered_json& value)
    requires requires(const nlohmann::ordered_json& j) {
      { T::decode(j) } -> std::same_as<std::expected<T, std::string>>;
    }
  {
    return T::decode(value);
  }
};

#define APP_LIB_SHELL_SCALAR_DECODER(TYPE, GETTER)                                     \
  template <>                                                                          \
  struct ArgDecoder<TYPE> {                                                            \
    static std::expected<TYPE, std::string> decode(const nlohmann::ordered_json& v) { \
      return ::app_lib::common::GETTER(v);                                             \
    }                                                                                  \
  };
APP_LIB_SHELL_SCALAR_DECODER(std::string, get_string)
APP_LIB_SHELL_SCALAR_DECODER(bool, get_bool)
APP_LIB_SHELL_SCALAR_DECODER(std::uint8_t, get_u8)
APP_LIB_SHELL_SCALAR_DECODER(std::uint32_t, get_u32)
APP_LIB_SHELL_SCALAR_DECODER(std::int32_t, get_i32)
APP_LIB_SHELL_SCALAR_DECODER(std::uint64_t, get_u64)
APP_LIB_SHELL_SCALAR_DECODER(std::int64_t, get_i64)
APP_LIB_SHELL_SCALAR_DECODER(float, get_f32)
APP_LIB_SHELL_SCALAR_DECODER(double, get_f64)
#undef APP_LIB_SHELL_SCALAR_DECODER

// Any JSON value, null included.
template <>
struct ArgDecoder<nlohmann::ordered_json> {
  static std::expected<nlohmann::ordered_json, std::string> decode(const nlohmann::ordered_json& v) { return v; }
};

template <class T>
struct ArgDecoder<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> decode(const nlohmann::ordered_json& v) {
    if (!v.is_array()) return std::unexpected(common::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = ArgDecoder<T>::decode(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

class Call;

// Parameter descriptors for Call::decode, decoded in the order given.
template <class T>
struct Arg {  // required JSON argument
  using value_type = T;
  std::string_view key;
};
template <class T>
struct OptArg {  // absent or null gives nullopt
  using value_type = std::optional<T>;
  std::string_view key;
};
template <class T>
struct StateArg {  // managed state; the key only names it in the error
  using value_type = std::shared_ptr<T>;
  std::string_view key;
};

class Call {
 public:
  Call(AppHandle app, std::string command, Payload payload, std::string window_label);

  const std::string& command() const noexcept { return command_; }
  const std::string& window_label() const noexcept { return window_label_; }
  const Payload& payload() const noexcept { return payload_; }
  bool has_byte_payload() const noexcept { return std::holds_alternative<RawBytes>(payload_); }
  AppHandle& app() noexcept { return app_; }
  const AppHandle& app() const noexcept { return app_; }

  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr) return std::unexpected(errors::missing_argument(key, command_));
    auto value = ArgDecoder<T>::decode(**found);
    if (!value) return std::unexpected(errors::invalid_argument(key, command_, value.error()));
    return std::move(*value);
  }

  template <class T>
  std::expected<std::optional<T>, std::string> optional_arg(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
    auto value = ArgDecoder<T>::decode(**found);
    if (!value) return std::unexpected(errors::invalid_argument(key, command_, value.error()));
    return std::optional<T>{std::move(*value)};
  }

  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view key) const {
    auto value = app_.try_state<T>();
    if (!value) return std::unexpected(errors::missing_state(key, command_));
    return value;
  }

  // Decodes every parameter in order; the first failure is the answer.
  template <class... P>
  std::expected<std::tuple<typename P::value_type...>, std::string> decode(const P&... params) const {
    std::tuple<std::optional<typename P::value_type>...> slots;
    std::string error;
    bool ok = decode_into<0>(slots, error, params...);
    if (!ok) return std::unexpected(std::move(error));
    return std::apply(
        [](auto&... slot) { return std::tuple<typename P::value_type...>(std::move(*slot)...); }, slots);
  }

 private:
  // nullptr when the key is absent; an error for a byte payload.
  std::expected<const nlohmann::ordered_json*, std::string> lookup(std::string_view key) const;

  template <class T>
  std::expected<T, std::string> one(const Arg<T>& p) const { return arg<T>(p.key); }
  template <class T>
  std::expected<std::optional<T>, std::string> one(const OptArg<T>& p) const { return optional_arg<T>(p.key); }
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> one(const StateArg<T>& p) const { return state<T>(p.key); }

  template <std::size_t I, class Slots>
  bool decode_into(Slots&, std::string&) const { return true; }
  template <std::size_t I, class Slots, class First, class... Rest>
  bool decode_into(Slots& slots, std::string& error, const First& first, const Rest&... rest) const {
    auto value = one(first);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    std::get<I>(slots).emplace(std::move(*value));
    return decode_into<I + 1>(slots, error, rest...);
  }

  AppHandle app_;
  std::string command_;
  Payload payload_;
  std::string window_label_;
};

enum class RunMode { inline_call, task };

class CommandRegistry {
 public:
  using InlineBody = std::function<CommandResult(Call&)>;
  // The registry keeps the body alive for the process, so a lambda coroutine
  // may use its captures.
  using TaskBody = std::function<boost::asio::awaitable<CommandResult>(Call&)>;

  // false (and an error record) when the name is taken; the first entry stays.
  bool add_inline(std::string name, InlineBody body);
  // An inline command (same mode, same decoding) whose body runs on a
  // blocking-pool thread; dispatch returns before it answers.
  bool add_inline_off_thread(std::string name, InlineBody body);
  bool add_task(std::string name, TaskBody body);

  bool contains(std::string_view name) const;
  std::optional<RunMode> mode(std::string_view name) const;
  // In registration order.
  const std::vector<std::string>& names() const noexcept { return order_; }

  // Exact, case-sensitive lookup. Unmatched: returns false and leaves `call`
  // untouched for the caller to refuse. Matched: takes the call and returns
  // true; an inline command has answered by then, a task command has been
  // spawned on app.runtime().
  bool dispatch(const AppHandle& app, Invocation& call) const;
  // dispatch(), answering an unmatched name with errors::not_found.
  void dispatch_or_reject(const AppHandle& app, Invocation call) const;

 private:
  struct Entry {
    RunMode mode;
    InlineBody inline_body;
    TaskBody task_body;
    bool off_thread = false;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  bool add(std::string name, Entry entry);

  std::unordered_map<std::string, std::shared_ptr<const Entry>, Hash, std::equal_to<>> entries_;
  std::vector<std::string> order_;
};

// Compact JSON text of a result value (the one writer of the JSON layer).
std::string result_text(const nlohmann::ordered_json& value);

}  // namespace app_lib::shell
