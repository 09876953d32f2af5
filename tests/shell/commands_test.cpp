// Command dispatch: run modes, argument decoding, managed state and the one
// answer per call.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/commands.h"
#include "shell/headless.h"
#include "shell/paths.h"
#include "support.h"

namespace app_lib::shell {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Registers small commands on an Application, calls them and compares each answer or error text
// with the exact one expected. Most calls go through the fixture's call(), which invokes by name
// and waits on a future. Where the thread, the moment or the number of answers matters, a test
// fills an Invocation by hand and gives it to dispatch with a Reply whose callback does the
// recording. The event loop is never run, so command bodies run on the calling thread or on the
// runtime's workers. Expected errors are built with the same helper functions the program offers,
// which pins down the choice of error and its key, not the wording.
struct Meeting {
  std::string id;
};
// No test passes an object of this type to manage, so looking it up has to fail.
struct NeverRegistered {};

// A structured argument decoded by its own rules.
struct SavePathArgs {
  std::string save_path;
  // Called through c.arg<SavePathArgs>, and stops at the first problem: not an object, then no
  // save_path, then save_path not a string. The text returned here is only the inner part; the
  // caller wraps it with the argument's key and the command, so for {"args": {}} the answer names
  // "args" and contains the missing save_path.
  static std::expected<SavePathArgs, std::string> decode(const ordered_json& value) {
    if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct RecordingArgs"));
    auto it = value.find("save_path");
    if (it == value.end()) return std::unexpected(common::missing_field("save_path"));
    auto path = common::get_string(*it);
    if (!path) return std::unexpected(path.error());
    return SavePathArgs{*path};
  }
};

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest()
      : runtime_(runtime::Runtime::multi_thread({.worker_threads = 2})),
        backend_(std::make_shared<HeadlessBackend>()),
        app_(default_config(), fixed_paths(dir_ / "data", dir_ / "config"), backend_, runtime_.handle()) {}

  // Takes a Payload rather than plain JSON so that the decoding table can send raw bytes too. An
  // answer that takes longer than 60 seconds is recorded as a failure under the command's name.
  CommandResult call(const std::string& name, Payload payload = ordered_json::object()) {
    auto future = app_.invoke(name, std::move(payload));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready) << name;
    return future.get();
  }

  // app_ is declared last because it is built from the other three, and so it is also destroyed
  // first.
  testing::TempDir dir_;
  runtime::Runtime runtime_;
  std::shared_ptr<HeadlessBackend> backend_;
  Application app_;
};

TEST_F(CommandsTest, InlineCommandAnswersOnTheDeliveringThreadBeforeDispatchReturns) {
  std::thread::id body_thread;
  app_.commands().add_inline("echo_inline", [&](Call& c) -> CommandResult {
    body_thread = std::this_thread::get_id();
    auto text = c.arg<std::string>("text");
    if (!text) return std::unexpected(text.error());
    return *text;
  });
  std::optional<CommandResult> answer;
  std::thread::id answer_thread;
  Invocation inv;
  inv.command = "echo_inline";
  inv.payload = ordered_json{{"text", "hi"}};
  // The callback writes to locals by reference, which works because an inline command calls it
  // before dispatch returns, while they are still in scope.
  inv.reply = Reply("echo_inline", [&](CommandResult r) {
    answer = std::move(r);
    answer_thread = std::this_thread::get_id();
  });
  ASSERT_TRUE(app_.commands().dispatch(app_.handle(), inv));
  ASSERT_TRUE(answer.has_value());  // before dispatch returned
  // Two layers are opened here: the optional that shows an answer came, then the result inside it.
  EXPECT_EQ(**answer, "hi");
  EXPECT_EQ(body_thread, std::this_thread::get_id());
  EXPECT_EQ(answer_thread, std::this_thread::get_id());
  EXPECT_EQ(app_.commands().mode("echo_inline"), RunMode::inline_call);
}

TEST_F(CommandsTest, OffThreadInlineCommandAnswersFromAWorkerAfterDispatchReturns) {
  auto release = std::make_shared<std::promise<void>>();
  // A shared future stays ready once released, so the second call to this command at the end of
  // the test passes the wait at once.
  std::shared_future<void> released = release->get_future().share();
  // Starts true so that only a body running on another thread can clear it; atomic because the
  // worker writes it and this thread reads it.
  std::atomic<bool> body_on_caller{true};
  const auto caller = std::this_thread::get_id();
  app_.commands().add_inline_off_thread("slow_inline", [&, released](Call& c) -> CommandResult {
    body_on_caller = std::this_thread::get_id() == caller;
    released.wait();  // a body that waits on something slow
    auto text = c.arg<std::string>("text");
    if (!text) return std::unexpected(text.error());
    return *text;
  });
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto answered = answer->get_future();
  Invocation inv;
  inv.command = "slow_inline";
  inv.payload = ordered_json{{"text", "later"}};
  inv.reply = Reply("slow_inline", [answer](CommandResult r) { answer->set_value(std::move(r)); });
  // If dispatch ran the body on this thread, it would never return: the promise the body waits for
  // is fulfilled only further down.
  ASSERT_TRUE(app_.commands().dispatch(app_.handle(), inv));  // returns while the body waits
  EXPECT_EQ(answered.wait_for(50ms), std::future_status::timeout);
  release->set_value();
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
  auto result = answered.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "later");
  EXPECT_FALSE(body_on_caller);
  // The mode still reads inline_call, so it does not tell on which thread the body runs.
  EXPECT_EQ(app_.commands().mode("slow_inline"), RunMode::inline_call);
  // Its argument errors and thrown exceptions answer like any inline body's.
  auto missing = call("slow_inline", ordered_json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), errors::missing_argument("text", "slow_inline"));
}

TEST_F(CommandsTest, TaskCommandRunsOnTheRuntimeAndDecodesInsideTheTask) {
  std::atomic<bool> ran{false};
  std::thread::id body_thread;
  app_.commands().add_task("count_words", [&](Call& c) -> boost::asio::awaitable<CommandResult> {
    body_thread = std::this_thread::get_id();
    auto words = c.arg<std::vector<std::string>>("words");
    if (!words) co_return std::unexpected(words.error());
    ran = true;
    co_return words->size();
  });
  auto ok = call("count_words", ordered_json{{"words", {"a", "b", "c"}}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, 3);
  EXPECT_NE(body_thread, std::this_thread::get_id());

  // The dispatcher accepts the call; the decoding error comes back as the answer.
  ran = false;
  // Dispatched by hand because call() shows only the answer, and here the return value of dispatch
  // matters as well.
  std::promise<CommandResult> promise;
  Invocation inv;
  inv.command = "count_words";
  inv.payload = ordered_json{{"words", "not a list"}};
  inv.reply = Reply(inv.command, [&](CommandResult r) { promise.set_value(std::move(r)); });
  // True means that the name was found and the call taken on, not that its arguments were good.
  EXPECT_TRUE(app_.commands().dispatch(app_.handle(), inv));
  auto failed = promise.get_future().get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), errors::invalid_argument("words", "count_words",
                                                     common::invalid_type(ordered_json("not a list"), "a sequence")));
  // ran was reset after the successful first call, so it would show a body that went on past the
  // decoding error.
  EXPECT_FALSE(ran);
}

TEST_F(CommandsTest, TaskCallsAreNotSerialised) {
  // With two workers the notification may come before the first task has begun to wait; the test
  // then relies on Notify keeping it for the later waiter.
  runtime::Notify release;
  app_.commands().add_task("wait_for_release", [&](Call&) -> boost::asio::awaitable<CommandResult> {
    co_await release.notified();
    co_return "first";
  });
  app_.commands().add_task("release", [&](Call&) -> boost::asio::awaitable<CommandResult> {
    release.notify_one();
    co_return "second";
  });
  // If calls ran one after another, the first would wait for a release that could not start, and
  // second.get() would hang.
  auto first = app_.invoke("wait_for_release");
  auto second = app_.invoke("release");
  // The later call answers while the earlier one still waits on it.
  EXPECT_EQ(*second.get(), "second");
  EXPECT_EQ(*first.get(), "first");
}

TEST_F(CommandsTest, MissingStateIsReportedWithKeyAndCommandAndTheBodyDoesNotRun) {
  bool ran = false;
  app_.commands().add_task("api_get_meetings", [&](Call& c) -> boost::asio::awaitable<CommandResult> {
    // Decodes all parameters in one step and gives a tuple, or the first error. The string in
    // StateArg is used to report a missing state; the object itself is found by its type.
    auto args = c.decode(StateArg<Meeting>{"state"}, OptArg<std::string>{"authToken"});
    if (!args) co_return std::unexpected(args.error());
    ran = true;
    co_return std::get<0>(*args)->id;
  });
  app_.commands().add_task("api_get_meeting_metadata", [&](Call& c) -> boost::asio::awaitable<CommandResult> {
    // Same kinds of parameter in the opposite order to the test's other command: with both the key
    // and the state absent, the first one listed decides the error.
    auto args = c.decode(Arg<std::string>{"meetingId"}, StateArg<Meeting>{"state"});
    if (!args) co_return std::unexpected(args.error());
    co_return std::get<0>(*args);
  });
  app_.commands().add_inline("needs_never", [](Call& c) -> CommandResult {
    auto s = c.state<NeverRegistered>("detectorState");
    if (!s) return std::unexpected(s.error());
    return nullptr;
  });

  auto missing = call("api_get_meetings");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), errors::missing_state("state", "api_get_meetings"));
  EXPECT_FALSE(ran);
  EXPECT_EQ(call("needs_never").error(), errors::missing_state("detectorState", "needs_never"));

  // Parameters decode in order: the absent key is reported before the state.
  EXPECT_EQ(call("api_get_meeting_metadata").error(), errors::missing_argument("meetingId", "api_get_meeting_metadata"));

  // The command was registered and had already failed once before this, so state is looked up at
  // each call and not when the command is added.
  ASSERT_TRUE(app_.handle().manage(std::make_shared<Meeting>(Meeting{"m-1"})));
  // A null authToken passes as an absent optional, so the state is the only thing this call needs.
  auto found = call("api_get_meetings", ordered_json{{"authToken", nullptr}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, "m-1");
}

// One row per decoding rule: the payload and the exact answer.
struct DecodeCase {
  const char* name;
  const char* command;
  Payload payload;
  // Holds either a value or an error, and the loop below picks its checks by which of the two it
  // is.
  CommandResult expected;
};

TEST_F(CommandsTest, ArgumentDecodingTable) {
  auto& r = app_.commands();
  r.add_inline("take_i32", [](Call& c) -> CommandResult {
    auto v = c.arg<std::int32_t>("value");
    if (!v) return std::unexpected(v.error());
    return *v;
  });
  r.add_inline("take_u32", [](Call& c) -> CommandResult {
    auto v = c.arg<std::uint32_t>("value");
    if (!v) return std::unexpected(v.error());
    return *v;
  });
  r.add_inline("take_u8", [](Call& c) -> CommandResult {
    auto v = c.arg<std::uint8_t>("value");
    if (!v) return std::unexpected(v.error());
    return *v;
  });
  r.add_inline("take_f32", [](Call& c) -> CommandResult {
    auto v = c.arg<float>("value");
    if (!v) return std::unexpected(v.error());
    // Returned through f32_json so that 0.6 comes back as 0.6 and not as the longer decimal form
    // of the nearest float.
    return common::f32_json(*v);
  });
  r.add_inline("take_bool", [](Call& c) -> CommandResult {
    auto v = c.arg<bool>("value");
    if (!v) return std::unexpected(v.error());
    return *v;
  });
  r.add_inline("take_optional_text", [](Call& c) -> CommandResult {
    auto v = c.optional_arg<std::string>("micDeviceName");
    if (!v) return std::unexpected(v.error());
    // The outer result tells whether decoding worked, the inner optional whether a value was
    // given. The marker text makes an absent or null value visible in the answer.
    return *v ? ordered_json(**v) : ordered_json("<absent>");
  });
  // Handed on as it is: a null under the key counts as a value here, whereas a required integer
  // rejects it.
  r.add_inline("take_any", [](Call& c) -> CommandResult { return c.arg<ordered_json>("summary"); });
  r.add_inline("stop_recording", [](Call& c) -> CommandResult {
    auto v = c.arg<SavePathArgs>("args");
    if (!v) return std::unexpected(v.error());
    return v->save_path;
  });
  // Reads no argument, and so accepts bytes and an array: the form of the payload matters only
  // once a body asks for a key.
  r.add_inline("no_arguments", [](Call&) -> CommandResult { return "ran"; });

  // These repeat the values used in the failing rows below, because the expected description comes
  // from running the same getter on them. Changing a row's value means changing its constant too.
  const ordered_json s5 = "5";
  const ordered_json f15 = 1.5;
  const ordered_json big = 3000000000LL;
  const ordered_json neg = -1;
  const ordered_json b256 = 256;
  const ordered_json one = 1;
  const ordered_json null = nullptr;
  const ordered_json empty_obj = ordered_json::object();
  auto bad = [](const char* key, const char* cmd, std::string description) -> CommandResult {
    return std::unexpected(errors::invalid_argument(key, cmd, description));
  };
  // A byte payload has no keys to look up. Even an optional argument then fails with byte_payload
  // instead of counting as absent.
  const RawBytes bytes{{0x01, 0x02}};

  // Ranges are tried at and beyond their ends: -2147483648 fits an i32 and 3000000000 does not,
  // 4294967295 is the largest u32, and 256 is one more than a u8 holds.
  const std::vector<DecodeCase> cases = {
      {"in range", "take_i32", ordered_json{{"value", -2147483648LL}}, -2147483648LL},
      {"extra keys ignored", "take_i32", ordered_json{{"other", "x"}, {"value", 7}, {"more", nullptr}}, 7},
      {"missing", "take_i32", ordered_json::object(), std::unexpected(errors::missing_argument("value", "take_i32"))},
      {"payload null has no keys", "take_i32", ordered_json(), std::unexpected(errors::missing_argument("value", "take_i32"))},
      {"string for integer", "take_i32", ordered_json{{"value", "5"}}, bad("value", "take_i32", common::get_i32(s5).error())},
      {"fraction", "take_i32", ordered_json{{"value", 1.5}}, bad("value", "take_i32", common::get_i32(f15).error())},
      {"beyond i32", "take_i32", ordered_json{{"value", 3000000000LL}}, bad("value", "take_i32", common::get_i32(big).error())},
      {"null for required", "take_i32", ordered_json{{"value", nullptr}}, bad("value", "take_i32", common::get_i32(null).error())},
      {"negative u32", "take_u32", ordered_json{{"value", -1}}, bad("value", "take_u32", common::get_u32(neg).error())},
      {"u32 max", "take_u32", ordered_json{{"value", 4294967295LL}}, 4294967295LL},
      {"beyond u8", "take_u8", ordered_json{{"value", 256}}, bad("value", "take_u8", common::get_u8(b256).error())},
      {"f32 shortest", "take_f32", ordered_json{{"value", 0.6}}, common::f32_json(0.6f)},
      {"f32 from integer", "take_f32", ordered_json{{"value", 2}}, 2.0},
      {"no 0/1 for bool", "take_bool", ordered_json{{"value", 1}}, bad("value", "take_bool", common::get_bool(one).error())},
      {"optional absent", "take_optional_text", ordered_json::object(), "<absent>"},
      {"optional null", "take_optional_text", ordered_json{{"micDeviceName", nullptr}}, "<absent>"},
      {"optional given", "take_optional_text", ordered_json{{"micDeviceName", "USB"}}, "USB"},
      {"optional wrong type", "take_optional_text", ordered_json{{"micDeviceName", 1}},
       bad("micDeviceName", "take_optional_text", common::get_string(one).error())},
      {"bytes for optional", "take_optional_text", bytes,
       std::unexpected(errors::byte_payload("micDeviceName", "take_optional_text"))},
      {"bytes for required", "take_i32", bytes, std::unexpected(errors::byte_payload("value", "take_i32"))},
      {"any value keeps null", "take_any", ordered_json{{"summary", nullptr}}, nullptr},
      {"structured missing", "stop_recording", ordered_json::object(),
       std::unexpected(errors::missing_argument("args", "stop_recording"))},
      {"structured lacks field", "stop_recording", ordered_json{{"args", empty_obj}},
       bad("args", "stop_recording", common::missing_field("save_path"))},
      {"structured ok", "stop_recording", ordered_json{{"args", {{"save_path", "/tmp/x"}}}}, "/tmp/x"},
      {"no arguments, bytes", "no_arguments", bytes, "ran"},
      {"no arguments, array", "no_arguments", ordered_json::array({1, 2}), "ran"},
  };
  for (const auto& c : cases) {
    auto got = call(c.command, c.payload);
    if (c.expected) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      // Compared as text because JSON values 2 and 2.0 are equal as numbers; the text also shows
      // whether an integer read as a float is returned as a float.
      EXPECT_EQ(common::dump_compact(*got), common::dump_compact(*c.expected)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": " << common::dump_compact(*got);
      EXPECT_EQ(got.error(), c.expected.error()) << c.name;
    }
  }
  // Messages name both the key and the command.
  EXPECT_NE(errors::missing_argument("meetingId", "api_get_meeting").find("meetingId"), std::string::npos);
  EXPECT_NE(errors::missing_argument("meetingId", "api_get_meeting").find("api_get_meeting"), std::string::npos);
}

TEST_F(CommandsTest, NamesMatchExactly) {
  app_.commands().add_inline("is_recording", [](Call&) -> CommandResult { return false; });
  // A different case, a trailing space, a missing last letter and an empty name: none of them may
  // reach is_recording.
  for (const char* name : {"Is_recording", "is_recording ", "is_recordin", ""}) {
    Invocation inv;
    inv.command = name;
    bool answered = false;
    inv.reply = Reply(name, [&](CommandResult) { answered = true; });
    EXPECT_FALSE(app_.commands().dispatch(app_.handle(), inv)) << name;
    EXPECT_FALSE(answered) << "an unmatched call is left to the caller";
    // dispatch only reports that nothing matched; invoke is what turns this into a not_found
    // answer.
    EXPECT_EQ(call(name).error(), errors::not_found(name));
  }
  EXPECT_TRUE(call("is_recording"));
  // A second registration under the same name keeps the first.
  EXPECT_FALSE(app_.commands().add_inline("is_recording", [](Call&) -> CommandResult { return true; }));
  EXPECT_EQ(*call("is_recording"), false);
}

TEST_F(CommandsTest, EveryCallIsAnsweredExactlyOnce) {
  // An exception does not escape to the caller: its what() text becomes the error, here "boom",
  // and the task below is treated alike.
  app_.commands().add_inline("throws_inline", [](Call&) -> CommandResult { throw std::runtime_error("boom"); });
  app_.commands().add_task("throws_task", [](Call&) -> boost::asio::awaitable<CommandResult> {
    throw std::runtime_error("bang");
    // Never reached, but a co_return makes the lambda a coroutine. Without it the exception would
    // be thrown while the awaitable is being created, not inside the running task.
    co_return nullptr;
  });
  EXPECT_EQ(call("throws_inline").error(), errors::body_failed("throws_inline", "boom"));
  EXPECT_EQ(call("throws_task").error(), errors::body_failed("throws_task", "bang"));

  std::vector<CommandResult> answers;
  {
    Reply reply("c", [&](CommandResult r) { answers.push_back(std::move(r)); });
    // Copies share one answered state, so after the original has sent, the copy is refused and its
    // value 2 never reaches the callback.
    Reply copy = reply;
    EXPECT_TRUE(reply.send(1));
    EXPECT_FALSE(copy.send(2));
    EXPECT_TRUE(copy.answered());
  }
  {
    // Goes out of scope without sending, and its end supplies the no_answer error, so a forgotten
    // reply cannot leave a caller waiting.
    Reply unanswered("forgotten", [&](CommandResult r) { answers.push_back(std::move(r)); });
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(*answers[0], 1);
  EXPECT_EQ(answers[1].error(), errors::no_answer("forgotten"));
}

TEST_F(CommandsTest, TaskStillRunningAtShutdownIsAnsweredOnce) {
  app_.commands().add_task("sleeps", [](Call&) -> boost::asio::awaitable<CommandResult> {
    // One hour ensures that the task cannot finish by itself before the shutdown below, whether or
    // not it has reached the timer by then.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return nullptr;
  });
  std::atomic<int> count{0};
  std::promise<CommandResult> promise;
  Invocation inv;
  inv.command = "sleeps";
  inv.reply = Reply("sleeps", [&](CommandResult r) {
    // Only the first answer goes into the promise, since a second set_value would throw. The
    // counter still rises, so a duplicate would show in the final check.
    if (count++ == 0) promise.set_value(std::move(r));
  });
  ASSERT_TRUE(app_.commands().dispatch(app_.handle(), inv));
  // No time is allowed for tasks to finish. The pending call must still get an answer, and it has
  // to be an error, as the body never reached its co_return.
  runtime_.shutdown(std::chrono::milliseconds(0));
  auto answer = promise.get_future().get();
  EXPECT_FALSE(answer);
  EXPECT_EQ(count.load(), 1);
}

}  // namespace
}  // namespace app_lib::shell
