/*
 * Carries a named command call from lookup to its single answer. dispatch finds the entry, takes
 * the call apart and runs the body directly on the calling thread, on a blocking-pool thread, or
 * as a coroutine spawned on the runtime. Each route turns an exception thrown by the body into an
 * error text, weighs payload and result, sends through Reply and only then may give freed memory
 * back. Copies of a Reply share one atomic flag, which holds a call to one answer. The registry
 * has no lock, so registration has to be over before calls arrive.
 */
#include "shell/commands.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <format>
#include <vector>

#include "common/capped_text.h"
#include "common/log.h"
#include "common/memory.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"

namespace app_lib::shell {

namespace {

constexpr std::string_view kTarget = "app_lib::shell";

// Rethrows the stored exception so that the catch clauses can read its type. The pointer must not
// be null; the callers here pass std::current_exception() from inside a handler, where it is set.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

using common::Capped;

// Roughly how many bytes a payload or an answer holds, counted up to
// `enough`: the walk stops there, so a small call costs next to nothing.
std::size_t weight_of(const nlohmann::ordered_json& value, std::size_t enough) {
  std::size_t total = 0;
  // An explicit stack instead of recursion, so deeply nested JSON cannot exhaust the call stack.
  // The visiting order does not matter to a sum.
  std::vector<const nlohmann::ordered_json*> left{&value};
  while (!left.empty() && total < enough) {
    const nlohmann::ordered_json* next = left.back();
    left.pop_back();
    // Each node costs its own size plus its text: {"a":"xyz"} counts two nodes, 1 byte of key and
    // 3 of string. The limit is tested between nodes, so one long string can carry the total past
    // it.
    total += sizeof(nlohmann::ordered_json);
    if (next->is_string()) {
      total += next->get_ref<const std::string&>().size();
    } else if (next->is_object()) {
      for (auto it = next->begin(); it != next->end(); ++it) {
        total += it.key().size();
        left.push_back(&it.value());
      }
    } else if (next->is_array()) {
      for (const auto& item : *next) left.push_back(&item);
    }
  }
  return total;
}

// Raw bytes know their size; JSON is walked only up to the threshold after_answer compares with,
// as a larger figure would change nothing.
std::size_t weight_of(const Payload& payload) {
  if (const auto* bytes = std::get_if<RawBytes>(&payload)) return bytes->data.size();
  return weight_of(std::get<nlohmann::ordered_json>(payload), common::memory::kLargeBufferBytes);
}

std::size_t weight_of(const CommandResult& result) {
  return result ? weight_of(*result, common::memory::kLargeBufferBytes) : result.error().size();
}

// After a large call the freed memory goes back to the system, so that
// resident memory returns near its baseline instead of staying at its peak.
void after_answer(std::size_t weight) {
  if (weight >= common::memory::kLargeBufferBytes) common::memory::release_free_memory();
}

// Keeps exceptions from reaching the delivering thread or the pool. The body only borrows the
// call, so the command name is still there for the error text.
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
  // Measured here because the payload is gone by the time the answer is sent.
  std::size_t weight = weight_of(call.payload());
  CommandResult result;
  {
    // Released before the answer goes out, so a trim after it finds the
    // payload's memory free.
    Call owned(std::move(call));
    try {
      // The body holds a reference to owned across its suspensions; owned lives in this
      // coroutine's frame until the await is over.
      result = co_await (*body)(owned);
    } catch (...) {
      result = std::unexpected(errors::body_failed(owned.command(), describe(std::current_exception())));
    }
  }
  // The larger of the two counts, not their sum: either one alone must reach the threshold. The
  // result is weighed before send moves it away.
  weight = std::max(weight, weight_of(result));
  reply.send(std::move(result));
  after_answer(weight);
  (void)keep_entry;
}

// The inline body on a blocking-pool thread; the answer goes out when it ends.
boost::asio::awaitable<void> run_off_thread(std::shared_ptr<const void> keep_entry,
                                            const CommandRegistry::InlineBody* body, Call call, Reply reply) {
  std::size_t weight = weight_of(call.payload());
  // Shared between this coroutine and the closure on the pool thread, so the call outlives the
  // body whichever lets go first.
  auto owned = std::make_shared<Call>(std::move(call));
  CommandResult result = co_await runtime::spawn_blocking([body, owned] { return run_inline(*body, *owned); });
  // Drops this side's hold on the payload before the answer goes out.
  owned.reset();
  weight = std::max(weight, weight_of(result));
  reply.send(std::move(result));
  after_answer(weight);
  (void)keep_entry;
}

}  // namespace

// --- Reply ------------------------------------------------------------------

struct Reply::State {
  std::string command;
  Sink sink;
  // Atomic because copies of one Reply may be used from different threads.
  std::atomic<bool> answered{false};

  // Runs when the last Reply copy is gone. Exceptions from the sink are swallowed, since one
  // leaving a destructor would end the process.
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

// No error text carries a whole argument back: values are capped where they
// are put into a text, and this catches any place that does not.
constexpr std::size_t kErrorCharacters = 5 * common::kShownCharacters;

bool Reply::send(CommandResult result) const {
  // exchange returns the previous value, so of two racing senders exactly one sees false and goes
  // on. A default-constructed Reply has no state and reports false.
  if (!state_ || state_->answered.exchange(true)) return false;
  // A shown part shorter than the text means it is over the limit; only then is the error rebuilt.
  if (!result && common::shown_part(result.error(), kErrorCharacters).size() < result.error().size())
    result = std::unexpected(common::capped(result.error(), kErrorCharacters));
  if (state_->sink) state_->sink(std::move(result));
  return true;
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

// --- Error texts ------------------------------------------------------------

namespace errors {
// Keys and command names come from the caller: each is shown capped.
std::string missing_argument(std::string_view key, std::string_view command) {
  return std::format("command `{}` is missing its required argument `{}`", Capped{command}, Capped{key});
}
std::string invalid_argument(std::string_view key, std::string_view command, std::string_view description) {
  // The description goes in uncapped, and the total is bounded later in Reply::send.
  return std::format("invalid argument `{}` for command `{}`: {}", Capped{key}, Capped{command}, description);
}
std::string byte_payload(std::string_view key, std::string_view command) {
  return invalid_argument(key, command,
                          std::format("expected a JSON value for `{}` but the call carried a byte payload", Capped{key}));
}
std::string missing_state(std::string_view key, std::string_view command) {
  return std::format("state `{}` of command `{}` is not available: it has not been registered", Capped{key},
                     Capped{command});
}
std::string not_found(std::string_view command) { return std::format("command `{}` not found", Capped{command}); }
std::string not_allowed(std::string_view command) { return std::format("command `{}` not allowed", Capped{command}); }
std::string no_answer(std::string_view command) {
  return std::format("command `{}` ended without an answer", Capped{command});
}
std::string body_failed(std::string_view command, std::string_view what) {
  return std::format("command `{}` failed: {}", Capped{command}, Capped{what});
}
}  // namespace errors

// --- Call -------------------------------------------------------------------

Call::Call(AppHandle app, std::string command, Payload payload, std::string window_label)
    : app_(std::move(app)),
      command_(std::move(command)),
      payload_(std::move(payload)),
      window_label_(std::move(window_label)) {}

// Three outcomes: an error for raw bytes, nullptr for an absent key, otherwise a pointer into
// payload_ that is valid only while this Call lives. A key holding JSON null counts as found;
// optional_arg treats it as absent, while arg hands it to the decoder.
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
  // Checked before either container changes, so order_ and entries_ keep naming the same commands.
  if (entries_.contains(name)) {
    common::log::error(kTarget, "Command `{}` registered twice; the first registration stays", name);
    return false;
  }
  // Copies the name, so it has to come before the move into the map.
  order_.push_back(name);
  entries_.emplace(std::move(name), std::make_shared<const Entry>(std::move(entry)));
  return true;
}

bool CommandRegistry::add_inline(std::string name, InlineBody body) {
  return add(std::move(name), Entry{RunMode::inline_call, std::move(body), {}});
}

bool CommandRegistry::add_inline_off_thread(std::string name, InlineBody body) {
  // The trailing true sets off_thread; mode() still reports inline_call for such a command.
  return add(std::move(name), Entry{RunMode::inline_call, std::move(body), {}, true});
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
  // Must return before anything is moved out of call, because dispatch_or_reject still needs its
  // command and reply.
  if (it == entries_.end()) return false;
  std::shared_ptr<const Entry> entry = it->second;
  Reply reply = std::move(call.reply);
  Call decoded(app, std::move(call.command), std::move(call.payload), std::move(call.window_label));
  if (entry->mode == RunMode::inline_call && entry->off_thread) {
    // The pointer is taken before entry is moved. It stays valid because the move passes on
    // ownership without relocating the Entry, and the coroutine's keep_entry parameter holds it
    // until the end.
    const InlineBody* body = &entry->inline_body;
    app.runtime().spawn(run_off_thread(std::move(entry), body, std::move(decoded), std::move(reply)));
    return true;
  }
  if (entry->mode == RunMode::inline_call) {
    std::size_t weight = weight_of(decoded.payload());
    CommandResult result;
    {
      // The inner scope frees the payload before the answer is sent, as in run_task.
      Call owned(std::move(decoded));
      result = run_inline(entry->inline_body, owned);
    }
    weight = std::max(weight, weight_of(result));
    reply.send(std::move(result));
    after_answer(weight);
    return true;
  }
  const TaskBody* body = &entry->task_body;
  // Only spawned here: argument errors and the answer come later, through the moved reply.
  app.runtime().spawn(run_task(std::move(entry), body, std::move(decoded), std::move(reply)));
  return true;
}

void CommandRegistry::dispatch_or_reject(const AppHandle& app, Invocation call) const {
  if (!dispatch(app, call)) call.reply.send(std::unexpected(errors::not_found(call.command)));
}

std::string result_text(const nlohmann::ordered_json& value) { return common::dump_compact(value); }

}  // namespace app_lib::shell
