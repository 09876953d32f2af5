#include "shell/commands.h"

#include <atomic>
#include <exception>
#include <format>

#include "common/log.h"
#include "runtime/runtime.h"

namespace app_lib::shell {

namespace {

constexpr std::string_view kTarget = "app_lib::shell";

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

CommandResult run_inline(const CommandRegistry::InlineBody& body, Call& call) {
  try {
    return body(call);
  } catch (...) {
    return std::unexpected(errors::body_failed(call.command(), describe(std::current_exception())));
  }
}

// Owns the call for the life of the task; the body is the registry's, which
// outlives every call.
boost::asio::awaitable<void> run_task(std::shared_ptr<const void> keep_entry, const CommandRegistry::TaskBody* body,
                                      Call call, Reply reply) {
  CommandResult result;
  try {
    result = co_await (*body)(call);
  } catch (...) {
    result = std::unexpected(errors::body_failed(call.command(), describe(std::current_exception())));
  }
  reply.send(std::move(result));
  (void)keep_entry;
}

}  // namespace

// --- Reply ------------------------------------------------------------------

struct Reply::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};

  ~State() {
    if (answered.exchange(true) || !sink) return;
    try {
      sink(std::unexpected(errors::no_answer(command)));
    } catch (...) {
    }
  }
};

Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

bool Reply::send(CommandResult result) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(result));
  return true;
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

// --- Error texts ------------------------------------------------------------

namespace errors {
std::string missing_argument(std::string_view key, std::string_view command) {
  return std::format("command `{}` is missing its required argument `{}`", command, key);
}
std::string invalid_argument(std::string_view key, std::string_view command, std::string_view description) {
  return std::format("invalid argument `{}` for command `{}`: {}", key, command, description);
}
std::string byte_payload(std::string_view key, std::string_view command) {
  return invalid_argument(key, command, std::format("expected a JSON value for `{}` but the call carried a byte payload", key));
}
std::string missing_state(std::string_view key, std::string_view command) {
  return std::format("state `{}` of command `{}` is not available: it has not been registered", key, command);
}
std::string not_found(std::string_view command) { return std::format("command `{}` not found", command); }
std::string not_allowed(std::string_view command) { return std::format("command `{}` not allowed", command); }
std::string no_answer(std::string_view command) {
  return std::format("command `{}` ended without an answer", command);
}
std::string body_failed(std::string_view command, std::string_view what) {
  return std::format("command `{}` failed: {}", command, what);
}
}  // namespace errors

// --- Call -------------------------------------------------------------------

Call::Call(AppHandle app, std::string command, Payload payload, std::string window_label)
    : app_(std::move(app)),
      command_(std::move(command)),
      payload_(std::move(payload)),
      window_label_(std::move(window_label)) {}

std::expected<const nlohmann::ordered_json*, std::string> Call::lookup(std::string_view key) const {
  const auto* json = std::get_if<nlohmann::ordered_json>(&payload_);
  if (json == nullptr) return std::unexpected(errors::byte_payload(key, command_));
  // A call without arguments may carry null or a non-object; it then has no keys.
  if (!json->is_object()) return nullptr;
  auto it = json->find(key);
  if (it == json->end()) return nullptr;
  return &*it;
}

// --- CommandRegistry --------------------------------------------------------

bool CommandRegistry::add(std::string name, Entry entry) {
  if (entries_.contains(name)) {
    common::log::error(kTarget, "Command `{}` registered twice; the first registration stays", name);
    return false;
  }
  order_.push_back(name);
  entries_.emplace(std::move(name), std::make_shared<const Entry>(std::move(entry)));
  return true;
}

bool CommandRegistry::add_inline(std::string name, InlineBody body) {
  return add(std::move(name), Entry{RunMode::inline_call, std::move(body), {}});
}

bool CommandRegistry::add_task(std::string name, TaskBody body) {
  return add(std::move(name), Entry{RunMode::task, {}, std::move(body)});
}

bool CommandRegistry::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

std::optional<RunMode> CommandRegistry::mode(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second->mode;
}

bool CommandRegistry::dispatch(const AppHandle& app, Invocation& call) const {
  auto it = entries_.find(std::string_view(call.command));
  if (it == entries_.end()) return false;
  std::shared_ptr<const Entry> entry = it->second;
  Reply reply = std::move(call.reply);
  Call decoded(app, std::move(call.command), std::move(call.payload), std::move(call.window_label));
  if (entry->mode == RunMode::inline_call) {
    reply.send(run_inline(entry->inline_body, decoded));
    return true;
  }
  const TaskBody* body = &entry->task_body;
  app.runtime().spawn(run_task(std::move(entry), body, std::move(decoded), std::move(reply)));
  return true;
}

void CommandRegistry::dispatch_or_reject(const AppHandle& app, Invocation call) const {
  if (!dispatch(app, call)) call.reply.send(std::unexpected(errors::not_found(call.command)));
}

std::string result_text(const nlohmann::ordered_json& value) { return common::dump_compact(value); }

}  // namespace app_lib::shell
