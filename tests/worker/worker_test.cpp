/*
 * Drives a Worker against the scripted child built from fake_worker_child.cpp, whose first
 * argument picks how it behaves, and checks the exact error text and what is left of the process.
 * The fixture owns an io_context and turns the coroutine calls for spawn, request and finish into
 * blocking ones, so a test reads as a plain sequence. A worker goes from the handshake through
 * requests to finish, or is dropped, which kills the child. Many tests end by asking the kernel
 * for remaining children, so a child left unreaped by an earlier test would fail a later one in
 * the same process.
 */
#include "confidential_security/worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace confidential_security {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

// As in the application: a child that closes its input early must not kill us.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  // With the signal ignored, writing to a closed pipe fails with EPIPE, which the tests for a
  // closed input depend on. An ignored signal also stays ignored across exec, so the child's
  // default setting has to be restored on purpose.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};
// The variable exists for its initializer, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kIgnoreSigpipe =
    ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

constexpr const char* kChild = FAKE_WORKER_CHILD;

// A child that has exited but has not been waited for keeps its /proc entry, so true means reaped
// and not merely dead.
bool process_gone(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }

// Every child this process started has been reaped.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class WorkerTest : public ::testing::Test {
 protected:
  // Runs one coroutine to its end on io_ and returns its result. Between two calls the context is
  // not running, so no handler of the worker makes progress there.
  template <typename T>
  T run(awaitable<T> op) {
    // Optional, so that T needs no default constructor.
    std::optional<T> out;
    boost::asio::co_spawn(
        io_, [&]() -> awaitable<void> { out.emplace(co_await std::move(op)); },
        [](std::exception_ptr error) {
          // Rethrowing here carries the exception out of io_.run() to the test, so the empty
          // result below is not dereferenced.
          if (error) std::rethrow_exception(error);
        });
    // A context that ran out of work stays stopped, and run() would then return at once without
    // running the new coroutine; a test's second call needs this.
    io_.restart();
    io_.run();
    return std::move(*out);
  }

  std::expected<Worker, std::string> spawn(std::vector<std::string> args,
                                           std::chrono::milliseconds handshake = kHandshakeLimit,
                                           const LockedMemoryOps& memory = system_locked_memory_ops()) {
    return run(Worker::spawn(kChild, std::move(args), handshake, memory));
  }

  // Throws because GoogleTest's ASSERT macros work only in functions returning void; the exception
  // fails the test that called it.
  Worker started(std::vector<std::string> args, const LockedMemoryOps& memory = system_locked_memory_ops()) {
    auto worker = spawn(std::move(args), kHandshakeLimit, memory);
    if (!worker) throw std::runtime_error("spawn failed: " + worker.error());
    return std::move(*worker);
  }

  std::expected<std::string, std::string> request(Worker& worker, std::string frame,
                                                  std::chrono::milliseconds limit = 60s) {
    return run(worker.request(std::move(frame), limit));
  }

  std::expected<void, std::string> finish(Worker& worker, std::chrono::milliseconds limit = 60s) {
    return run(worker.finish(limit));
  }

  boost::asio::io_context io_;
};

TEST(Utf8Validation, AcceptsWellFormedAndRefusesTheRest) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  // The cases sit on both sides of each boundary: ED 9F BF is the last code point before the
  // surrogates and ED A0 80 the first surrogate. Each is a C string, so it ends at its first NUL
  // and none can contain one.
  const Case cases[] = {
      {"", true},
      {"plain ascii {\"k\":1}\r", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", true},
      {"\xED\x9F\xBF", true},          // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},          // U+E000, just above them
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xC0\xAF", false},             // overlong '/'
      {"\xC1\xBF", false},             // overlong
      {"\xE0\x80\xAF", false},         // overlong, three bytes
      {"\xE0\x9F\xBF", false},         // overlong U+07FF
      {"\xF0\x80\x80\xAF", false},     // overlong, four bytes
      {"\xF0\x8F\xBF\xBF", false},     // overlong U+FFFF
      {"\xED\xA0\x80", false},         // U+D800
      {"\xED\xBF\xBF", false},         // U+DFFF
      {"\xF4\x90\x80\x80", false},     // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},                 // lone continuation
      {"\xC3", false},                 // truncated at the end
      {"\xE2\x82", false},
      {"\xC3\x28", false},             // continuation missing
      {"ok\xF0\x9D\x84", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(std::string(c.bytes));
  }
}

// One way for a start to fail: what to launch, how long the handshake may take and the whole error
// text expected.
struct SpawnFailure {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  std::chrono::milliseconds handshake;
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const SpawnFailure& c, std::ostream* os) { *os << c.name; }

class SpawnFailureTest : public WorkerTest, public ::testing::WithParamInterface<SpawnFailure> {};

TEST_P(SpawnFailureTest, FailsWithTheExactTextAndLeavesNoChild) {
  const auto& c = GetParam();
  auto worker = run(Worker::spawn(c.program, c.args, c.handshake));
  ASSERT_FALSE(worker.has_value());
  EXPECT_EQ(worker.error(), c.error);
  EXPECT_TRUE(no_children_left());
}

// The NUL case gives its length, 5, because a plain literal would be cut to "ec". Error lines
// yield the text after the prefix, which may be empty. Exiting silently and exiting without a line
// feed give the same error, as in both the output ends before a whole line. The closing lambda
// supplies the test name suffixes, which must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Handshake, SpawnFailureTest,
    ::testing::Values(
        SpawnFailure{"RelativePath", "fake_worker_child", {"echo"}, kHandshakeLimit, std::string(kWorkerStartError)},
        SpawnFailure{"MissingProgram", "/nonexistent/fake_worker_child", {}, kHandshakeLimit,
                     std::string(kWorkerStartError)},
        SpawnFailure{"NulInArgument", kChild, {std::string("ec\0ho", 5)}, kHandshakeLimit,
                     std::string(kWorkerStartError)},
        SpawnFailure{"ReadyWithCarriageReturn", kChild, {"ready-crlf"}, kHandshakeLimit,
                     std::string(kNotConfirmedError)},
        SpawnFailure{"OtherFirstLine", kChild, {"garbage"}, kHandshakeLimit, std::string(kNotConfirmedError)},
        SpawnFailure{"EmptyErrorLine", kChild, {"error-empty"}, kHandshakeLimit, ""},
        SpawnFailure{"ErrorLine", kChild, {"error-text", "Sandbox refused: r\xC3\xA9glage"}, kHandshakeLimit,
                     "Sandbox refused: r\xC3\xA9glage"},
        SpawnFailure{"ExitBeforeWriting", kChild, {"exit-silent"}, kHandshakeLimit,
                     std::string(kInvalidResponseError)},
        SpawnFailure{"NoLineFeed", kChild, {"no-lf-handshake"}, kHandshakeLimit,
                     std::string(kInvalidResponseError)},
        SpawnFailure{"NotUtf8", kChild, {"bad-utf8-handshake"}, kHandshakeLimit, std::string(kEncodingError)},
        SpawnFailure{"NeverReady", kChild, {"never-ready"}, 300ms, std::string(kHandshakeTimeoutError)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, ExchangesLinesAndFinishesCleanly) {
  Worker worker = started({"echo"});
  const pid_t pid = worker.pid();
  ASSERT_GT(pid, 0);
  // An empty frame is a valid request, and only the line feed is framing: the carriage return must
  // come back as part of the answer.
  for (const std::string frame : {"{\"text\":\"bonjour \xC3\xA0 tous\"}", "", "ends with a carriage return\r"}) {
    EXPECT_EQ(request(worker, frame), frame);
  }
  EXPECT_TRUE(finish(worker).has_value());
  EXPECT_EQ(worker.pid(), -1);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(no_children_left());
}

TEST_F(WorkerTest, EmptyAnswerLineIsAnEmptyAnswer) {
  Worker worker = started({"empty-line"});
  EXPECT_EQ(request(worker, "{}"), "");
}

TEST_F(WorkerTest, AnswerLineLimitCountsItsLineFeed) {
  {
    // The child adds a line feed to its answer, so kMaxAnswerLine - 1 letters make a line of
    // exactly the limit.
    Worker worker = started({"answer-bytes", std::to_string(kMaxAnswerLine - 1)});
    auto answer = request(worker, "{}");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->size(), kMaxAnswerLine - 1);
    EXPECT_EQ(answer->find_first_not_of('a'), std::string::npos);
  }
  {
    // One letter more makes the line kMaxAnswerLine + 1 bytes with its line feed, which is
    // refused.
    Worker worker = started({"answer-bytes", std::to_string(kMaxAnswerLine)});
    EXPECT_EQ(request(worker, "{}"), std::unexpected(std::string(kInvalidResponseError)));
  }
  EXPECT_TRUE(no_children_left());
}

// Unlike the answer limit, this one leaves out the line feed: the child reports the length without
// it and must still see kMaxRequestFrame.
TEST_F(WorkerTest, RequestOfExactlyTheLimitReachesTheChild) {
  Worker worker = started({"report-length"});
  EXPECT_EQ(request(worker, std::string(kMaxRequestFrame, 'x')), std::to_string(kMaxRequestFrame));
  EXPECT_TRUE(finish(worker).has_value());
}

TEST_F(WorkerTest, RequestOverTheLimitIsRefusedBeforeTheChildSeesAnything) {
  Worker worker = started({"report-length"});
  EXPECT_EQ(request(worker, std::string(kMaxRequestFrame + 1, 'x')),
            std::unexpected(std::string(kRequestTooLargeError)));
  EXPECT_EQ(request(worker, "{}"), std::unexpected(std::string(kWorkerClosedError)));
  // The child exits cleanly only if no byte of a partial line ever arrived.
  EXPECT_TRUE(finish(worker).has_value());
}

TEST_F(WorkerTest, LockedMemoryRefusalPassesThroughAndSendsNothing) {
  // Forwards to the system operations except for the third, which reports failure with -1.
  static constexpr LockedMemoryOps kRefusing{
      [] { return system_locked_memory_ops().page_size(); },
      [](std::size_t length) { return system_locked_memory_ops().map(length); },
      [](void*, std::size_t) { return -1; },
      [](void* addr, std::size_t length) { system_locked_memory_ops().unlock_and_unmap(addr, length); },
  };
  Worker worker = started({"report-length"}, kRefusing);
  EXPECT_EQ(request(worker, "{\"secret\":1}"), std::unexpected(std::string(kLockError)));
  // The child exits with 4 if bytes without a line feed are left over, so a clean finish rules out
  // a partly sent frame.
  EXPECT_TRUE(finish(worker).has_value());
}

struct AnswerFailure {
  const char* name;
  std::vector<std::string> args;
  std::string error;
};

void PrintTo(const AnswerFailure& c, std::ostream* os) { *os << c.name; }

class AnswerFailureTest : public WorkerTest, public ::testing::WithParamInterface<AnswerFailure> {};

// Whatever broke the first exchange, the second request gets the closed error and not the first
// one again.
TEST_P(AnswerFailureTest, FailsAndRefusesFurtherRequests) {
  Worker worker = started(GetParam().args);
  EXPECT_EQ(request(worker, "{\"q\":1}"), std::unexpected(GetParam().error));
  EXPECT_EQ(request(worker, "{\"q\":2}"), std::unexpected(std::string(kWorkerClosedError)));
}

// The close-stdin child closes its input before it says it is ready, so the failed write does not
// depend on timing.
INSTANTIATE_TEST_SUITE_P(
    Exchange, AnswerFailureTest,
    ::testing::Values(AnswerFailure{"NotUtf8", {"bad-utf8"}, std::string(kEncodingError)},
                      AnswerFailure{"NoLineFeed", {"partial-answer"}, std::string(kInvalidResponseError)},
                      AnswerFailure{"InputClosed", {"close-stdin"}, std::string(kSendError)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, LineFeedMeetingAClosedInputIsReported) {
  // The child shrinks its input pipe to one page and closes it once a frame
  // has filled it, so the frame is written and the line feed is not.
  Worker worker = started({"close-after-fill"});
  // Parent and child ask for the same page size. With 4096-byte pages, 4096 letters fill the pipe
  // exactly, and the line feed finds no room until the child closes its end.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(request(worker, std::string(page, 'x')), std::unexpected(std::string(kCompleteError)));
}

TEST_F(WorkerTest, TimedOutRequestLeavesTheWorkerUnusable) {
  Worker worker = started({"slow"});
  const pid_t pid = worker.pid();
  // The child sleeps 60 seconds before answering, far beyond the 300 ms limit. Its late line must
  // not be taken for the answer to a later request, hence the closed error next.
  EXPECT_EQ(request(worker, "{}", 300ms), std::unexpected(std::string(kRequestTimeoutError)));
  EXPECT_EQ(request(worker, "{}"), std::unexpected(std::string(kWorkerClosedError)));
  { Worker dropped = std::move(worker); }
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(no_children_left());
}

TEST_F(WorkerTest, NonZeroExitIsUnsuccessful) {
  Worker worker = started({"exit3"});
  EXPECT_EQ(finish(worker), std::unexpected(std::string(kExitError)));
  EXPECT_TRUE(no_children_left());
}

// In sanitizer builds the leak checker cannot run under the child's sandbox
// and would turn a clean exit into a failure, so the child runs without it.
// This child leaks on purpose and is not sandboxed: with the checker on, its
// exit status would say so.
TEST_F(WorkerTest, ChildExitsCleanlyWhateverItLeaves) {
  // The child waits for the end of its input, then drops 64 blocks of 128 bytes, 8192 in all, and
  // returns 0.
  Worker worker = started({"leak-at-exit"});
  EXPECT_TRUE(finish(worker).has_value());
  EXPECT_TRUE(no_children_left());
}

TEST_F(WorkerTest, ChildIgnoringEndOfInputIsKilledAtTheFinishLimit) {
  Worker worker = started({"ignore-eof"});
  const pid_t pid = worker.pid();
  // The child reads to the end of its input and then pauses forever, so only a kill can end it; by
  // the time finish returns it must also be reaped.
  EXPECT_EQ(finish(worker, 300ms), std::unexpected(std::string(kForcedTerminationError)));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(no_children_left());
}

TEST_F(WorkerTest, DroppingAStartedWorkerKillsAndReapsTheChild) {
  std::optional<Worker> worker(started({"echo"}));
  const pid_t pid = worker->pid();
  // Shows that the process was there to begin with; otherwise the same check after the reset would
  // prove nothing.
  ASSERT_FALSE(process_gone(pid));
  worker.reset();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(no_children_left());
}

TEST_F(WorkerTest, WorkerWithoutItsChildRefusesWork) {
  Worker worker = started({"echo"});
  // Moving hands over the child: the source reports pid -1 and refuses both calls, just as the
  // owner does once it has finished.
  Worker owner = std::move(worker);
  EXPECT_EQ(worker.pid(), -1);
  EXPECT_EQ(request(worker, "{}"), std::unexpected(std::string(kWorkerClosedError)));
  EXPECT_EQ(finish(worker), std::unexpected(std::string(kWorkerClosedError)));

  EXPECT_TRUE(finish(owner).has_value());
  EXPECT_EQ(request(owner, "{}"), std::unexpected(std::string(kWorkerClosedError)));
  EXPECT_EQ(finish(owner), std::unexpected(std::string(kWorkerClosedError)));
}

TEST_F(WorkerTest, OverlappingRequestIsRefusedWithoutDisturbingTheFirst) {
  Worker worker = started({"echo"});
  std::optional<std::expected<std::string, std::string>> first, second;
  // The coroutines use this lambda's captures after it returns, so it has to stay a named local
  // that outlives io_.run().
  auto send = [&](std::string frame, auto& out) -> awaitable<void> {
    out.emplace(co_await worker.request(std::move(frame), 60s));
  };
  auto rethrow = [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  };
  // Both are queued before the context runs, so the second starts while the first awaits its
  // answer.
  boost::asio::co_spawn(io_, send("one", first), rethrow);
  boost::asio::co_spawn(io_, send("two", second), rethrow);
  io_.restart();
  io_.run();
  EXPECT_EQ(first, "one");
  EXPECT_EQ(second, std::unexpected(std::string(kWorkerClosedError)));
  // This refusal, unlike a failed exchange, leaves the worker usable.
  EXPECT_EQ(request(worker, "three"), "three");
}

// The caller's cancellation can land while the exchange is between two of
// its steps (a write done, the read not yet started); it must still end the
// request, at whichever step it lands.
TEST_F(WorkerTest, CancellationEndsTheRequestWhereverItLands) {
  // Each round lets the request advance by a different number of turns of the event loop, from 0
  // to 39, before it is cancelled.
  for (int turns = 0; turns < 40; ++turns) {
    SCOPED_TRACE(turns);
    Worker worker = started({"slow"});
    const pid_t pid = worker.pid();
    std::optional<std::size_t> winner;
    auto race = [&]() -> awaitable<void> {
      auto pass_turns = [turns]() -> awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < turns; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
      };
      // The operator cancels the loser but waits for it to finish, so a winner is set only once
      // the request has really ended. Index 1 is pass_turns.
      winner = (co_await (worker.request("{}", 600s) || pass_turns())).index();
    };
    boost::asio::co_spawn(io_, race(), boost::asio::detached);
    io_.restart();
    // Bounds the wait: a request that missed its cancellation would leave winner empty after 20
    // seconds instead of hanging on its 600-second limit.
    io_.run_for(20s);
    ASSERT_EQ(winner, 1u) << "the request outlived its cancellation";
    EXPECT_EQ(request(worker, "{}"), std::unexpected(std::string(kWorkerClosedError)));
    { Worker dropped = std::move(worker); }
    EXPECT_TRUE(process_gone(pid));
  }
  EXPECT_TRUE(no_children_left());
}

TEST_F(WorkerTest, ChildStartsWithOnlyItsPipesAndDefaultSignals) {
  // A descriptor without close-on-exec and a blocked signal in the parent
  // must not reach the child, nor the ignored SIGPIPE.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
  // The signal mask and open descriptors are inherited through fork and exec, so both must be in
  // place during this call. They are undone before the first assertion, which could leave the test
  // early.
  auto worker = spawn({"inspect"});
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(stray);
  ASSERT_TRUE(worker.has_value()) << worker.error();
  // The child leaves out the descriptor it uses to list the others, so 0, 1 and 2 are all it may
  // hold.
  EXPECT_EQ(request(*worker, "{}"), "fds=0,1,2 sigpipe=default blocked=none stderr=/dev/null");
}

}  // namespace
}  // namespace confidential_security
