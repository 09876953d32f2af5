#include "confidential_security/worker.h"

#include "confidential_security/unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace confidential_security {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReaderBuffer = 8192;
// One byte past the longest accepted line, so an overlong line is seen as such.
constexpr std::size_t kReadLimit = kMaxAnswerLine + 1;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Wipes the whole buffer, not just the visible characters: short strings keep
// their bytes inside the object, long ones in a heap block the caller no
// longer sees once the string is emptied.
void discard(std::string& text) noexcept {
  wipe(text.data(), text.capacity());
  std::string().swap(text);
}


// The child's ends are duplicated onto 0 and 1; keeping every pipe end above
// 2 means no duplication can overwrite another end when the parent itself
// runs with a standard descriptor closed.
bool lift_above_standard(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  UniqueFd lifted(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  fd = std::move(lifted);
  return fd.get() >= 0;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  return lift_above_standard(read_end) && lift_above_standard(write_end);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool prepare(int child_stdin, int child_stdout) {
    if (!actions_ok_ || !attr_ok_) return false;
    sigset_t defaults;
    sigset_t mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    // The application ignores SIGPIPE and may block signals on its threads;
    // neither may leak into the child.
    return posix_spawn_file_actions_adddup2(&actions_, child_stdin, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, child_stdout, 1) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0 &&
           posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
           posix_spawnattr_setsigmask(&attr_, &mask) == 0 &&
           posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The child's environment: this process's own, except in builds that carry
// the leak checker. It suspends every thread through a tracer at exit, which
// the child's sandbox refuses, and would then fail the child's exit status;
// the child alone starts with it turned off, this process keeps it.
class ChildEnvironment {
 public:
  ChildEnvironment() {
#if defined(__SANITIZE_ADDRESS__)
    bool asan = false, lsan = false;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      // Options are read left to right, so the appended one wins.
      const bool options = text.starts_with("ASAN_OPTIONS=") || text.starts_with("LSAN_OPTIONS=");
      if (options) text += ":detect_leaks=0";
      asan = asan || text.starts_with("ASAN_OPTIONS=");
      lsan = lsan || text.starts_with("LSAN_OPTIONS=");
      entries_.push_back(std::move(text));
    }
    if (!asan) entries_.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    if (!lsan) entries_.emplace_back("LSAN_OPTIONS=detect_leaks=0");
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
#endif
  }

  char* const* get() const { return pointers_.empty() ? environ : pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// The operation's result, or nothing when it was cancelled. A cancellation
// that lands while an operation is pending ends it with an error code; one
// that lands between two operations is only recorded, and throws at the next
// step: turning that throw off would let the next step wait where no
// cancellation reaches it any more.
template <typename T>
awaitable<std::optional<T>> unless_cancelled(awaitable<T> op) {
  try {
    co_return co_await std::move(op);
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::operation_aborted) throw;
  }
  co_return std::nullopt;
}

awaitable<void> expire(asio::steady_timer& timer) {
  auto [ignored] = co_await timer.async_wait(kNoThrow);
  (void)ignored;
}

// The operation's result, or nothing when the limit came first or the caller
// cancelled. The limit is counted from the call; the abandoned operation has
// ended on return.
template <typename T>
awaitable<std::optional<T>> within(awaitable<T> op, std::chrono::milliseconds limit) {
  // Far beyond any real limit, yet safe to add to the clock in nanoseconds.
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365 * 100);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::min(limit, kLongest));
  auto outcome = co_await (unless_cancelled(std::move(op)) || expire(timer));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  char32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;  // continuation byte, C0/C1 overlong lead, or F5..FF
  }
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return 0;
  if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return 0;
  return length;
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

class FrameReader {
 public:
  explicit FrameReader(const asio::any_io_executor& executor) : stream(executor) {}
  ~FrameReader() { wipe(buffer.data(), buffer.size()); }
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  asio::posix::stream_descriptor stream;
  std::array<char, kReaderBuffer> buffer{};
  std::size_t begin = 0;
  std::size_t end = 0;
};

awaitable<std::expected<std::string, std::string>> Worker::read_frame(FrameReader& reader) {
  std::string line;
  while (line.size() < kReadLimit) {
    if (reader.begin == reader.end) {
      reader.begin = reader.end = 0;
      auto [ec, count] = co_await reader.stream.async_read_some(asio::buffer(reader.buffer), kNoThrow);
      if (ec == asio::error::eof) break;
      if (ec) {
        discard(line);
        co_return fail(kReadError);
      }
      if (count == 0) break;
      reader.end = count;
    }
    const char* start = reader.buffer.data() + reader.begin;
    const std::size_t available = std::min(reader.end - reader.begin, kReadLimit - line.size());
    const void* feed = std::memchr(start, '\n', available);
    const std::size_t take = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1
                                             : available;
    line.append(start, take);
    // Answer bytes stay in the buffer only until they are handed on.
    wipe(reader.buffer.data() + reader.begin, take);
    reader.begin += take;
    if (feed != nullptr) break;
  }
  if (line.empty() || line.size() > kMaxAnswerLine || line.back() != '\n') {
    discard(line);
    co_return fail(kInvalidResponseError);
  }
  line.pop_back();
  if (!is_valid_utf8(line)) {
    discard(line);
    co_return fail(kEncodingError);
  }
  co_return line;
}

struct Worker::Impl {
  Impl(const asio::any_io_executor& executor, const LockedMemoryOps& memory_ops)
      : exit_watch(executor), output(executor), memory(&memory_ops) {}
  ~Impl() {
    if (pid > 0 && !reaped) {
      kill_child();
      reap();
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The pid cannot name another process until it is reaped here, so kill()
  // stands in safely where the pidfd cannot be used.
  bool kill_child() {
    if (exit_watch.is_open() &&
        ::syscall(SYS_pidfd_send_signal, exit_watch.native_handle(), SIGKILL, nullptr, 0) == 0) {
      return true;
    }
    return ::kill(pid, SIGKILL) == 0;
  }

  // Only called once the child has exited or been killed, so it does not wait long.
  bool reap() {
    int status = 0;
    pid_t result;
    do {
      result = ::waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    if (result != pid) return false;
    reaped = true;
    wait_status = status;
    return true;
  }

  awaitable<bool> exited() {
    auto [ec] = co_await exit_watch.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);
    co_return !ec;
  }

  awaitable<bool> wait_and_reap() {
    if (!co_await exited()) co_return false;
    co_return reap();
  }

  awaitable<std::expected<std::string, std::string>> exchange(std::string_view frame) {
    auto [write_error, written] = co_await asio::async_write(*input, asio::buffer(frame.data(), frame.size()), kNoThrow);
    if (write_error || written != frame.size()) co_return fail(kSendError);
    static constexpr char kLineFeed = '\n';
    auto [feed_error, fed] = co_await asio::async_write(*input, asio::buffer(&kLineFeed, 1), kNoThrow);
    if (feed_error || fed != 1) co_return fail(kCompleteError);
    co_return co_await read_frame(output);
  }

  pid_t pid = -1;
  bool reaped = false;
  int wait_status = 0;
  asio::posix::stream_descriptor exit_watch;  // the child's pidfd
  std::optional<asio::posix::stream_descriptor> input;
  FrameReader output;
  const LockedMemoryOps* memory;
  bool poisoned = false;
  bool busy = false;
};

Worker::Worker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Worker::Worker(Worker&& other) noexcept = default;
Worker& Worker::operator=(Worker&& other) noexcept = default;
Worker::~Worker() = default;

pid_t Worker::pid() const { return impl_ ? impl_->pid : -1; }

awaitable<std::expected<Worker, std::string>> Worker::spawn(std::string program, std::vector<std::string> args,
                                                            std::chrono::milliseconds handshake_limit,
                                                            const LockedMemoryOps& memory) {
  // Formed before the child exists, so that any failure after the start
  // drops it and kills the child.
  auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor, memory);

  if (!program.starts_with('/') || has_nul(program)) co_return fail(kWorkerStartError);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program.data());
  for (auto& arg : args) {
    if (has_nul(arg)) co_return fail(kWorkerStartError);
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  UniqueFd child_stdin, parent_stdin, parent_stdout, child_stdout;
  if (!make_pipe(child_stdin, parent_stdin) || !make_pipe(parent_stdout, child_stdout)) {
    co_return fail(kWorkerStartError);
  }
  SpawnSetup setup;
  if (!setup.prepare(child_stdin.get(), child_stdout.get())) co_return fail(kWorkerStartError);
  const ChildEnvironment environment;
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environment.get()) != 0) {
    co_return fail(kWorkerStartError);
  }
  impl->pid = pid;
  child_stdin.reset();
  child_stdout.reset();

  boost::system::error_code ec;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) co_return fail(kWorkerStartError);
  impl->exit_watch.assign(pidfd.get(), ec);
  if (ec) co_return fail(kWorkerStartError);
  pidfd.release();

  impl->input.emplace(impl->exit_watch.get_executor());
  impl->input->assign(parent_stdin.get(), ec);
  if (ec) co_return fail(kMissingPipeError);
  parent_stdin.release();
  impl->output.stream.assign(parent_stdout.get(), ec);
  if (ec) co_return fail(kMissingOutputError);
  parent_stdout.release();

  auto first = co_await within(read_frame(impl->output), handshake_limit);
  if (!first) co_return fail(kHandshakeTimeoutError);
  if (!*first) co_return std::unexpected(std::move(*first).error());
  const std::string& line = **first;
  if (line.starts_with(kErrorPrefix)) co_return std::unexpected(line.substr(kErrorPrefix.size()));
  if (line != kReadyLine) co_return fail(kNotConfirmedError);
  co_return Worker(std::move(impl));
}

awaitable<std::expected<std::string, std::string>> Worker::request(std::string frame,
                                                                   std::chrono::milliseconds limit) {
  Impl* impl = impl_.get();
  if (impl == nullptr || impl->busy) {
    // Finished, moved from, or already mid-exchange: a second exchange on the
    // same pipe would mix two requests.
    discard(frame);
    co_return fail(kWorkerClosedError);
  }
  if (frame.size() > kMaxRequestFrame) {
    discard(frame);
    impl->poisoned = true;
    co_return fail(kRequestTooLargeError);
  }
  auto locked = LockedBytes::create(frame, *impl->memory);
  discard(frame);
  if (!locked) {
    impl->poisoned = true;
    co_return std::unexpected(std::move(locked).error());
  }
  if (impl->poisoned || !impl->input) co_return fail(kWorkerClosedError);

  impl->busy = true;
  auto answer = co_await within(impl->exchange(locked->view()), limit);
  impl->busy = false;
  { LockedBytes released = std::move(*locked); }

  std::expected<std::string, std::string> result =
      answer ? std::move(*answer) : std::expected<std::string, std::string>(fail(kRequestTimeoutError));
  if (!result) impl->poisoned = true;
  co_return result;
}

awaitable<std::expected<void, std::string>> Worker::finish(std::chrono::milliseconds limit) {
  if (!impl_ || impl_->busy) co_return fail(kWorkerClosedError);
  // Taken out of the worker so that it is released whatever happens below.
  std::unique_ptr<Impl> impl = std::move(impl_);
  impl->input.reset();

  auto waited = co_await within(impl->wait_and_reap(), limit);
  if (waited.has_value() || impl->reaped) {
    // The exit may have been reaped just as the limit fell; it still counts.
    if (!impl->reaped) co_return fail(kExitError);
    const int status = impl->wait_status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return std::expected<void, std::string>{};
    co_return fail(kExitError);
  }

  if (!impl->kill_child()) co_return fail(kStopError);
  if (!co_await impl->exited()) co_return fail(kStopError);
  if (!impl->reap()) co_return fail(kReapError);
  co_return fail(kForcedTerminationError);
}

}  // namespace confidential_security
