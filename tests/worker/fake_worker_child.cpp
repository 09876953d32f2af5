// A stand-in for a model worker. argv[1] picks its behaviour; each mode
// misbehaves in one way the parent must cope with.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where leak-at-exit drops its blocks; volatile, so the allocations stay.
void* volatile leak_sink = nullptr;

namespace {

constexpr std::string_view kReady = "confidential-worker-ready-v1";
constexpr std::string_view kErrorPrefix = "confidential-worker-error-v1:";

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(90);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void say(std::string_view line) { write_all(std::string(line) + "\n"); }

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

// Lines from standard input; pending() is what arrived after the last line feed.
class LineReader {
 public:
  std::optional<std::string> next() {
    for (;;) {
      const auto feed = buffer_.find('\n');
      if (feed != std::string::npos) {
        std::string line = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

void drain_input() {
  LineReader reader;
  while (reader.next()) {
  }
}

std::string inspect() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "cannot list descriptors";
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string out = "fds=";
  for (std::size_t i = 0; i < fds.size(); ++i) out += (i ? "," : "") + std::to_string(fds[i]);

  struct sigaction action {};
  ::sigaction(SIGPIPE, nullptr, &action);
  out += action.sa_handler == SIG_DFL ? " sigpipe=default" : " sigpipe=changed";

  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  bool any = false;
  for (int sig = 1; sig < SIGRTMAX; ++sig) any = any || sigismember(&blocked, sig) == 1;
  out += any ? " blocked=some" : " blocked=none";

  char target[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
  out += " stderr=" + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Drops every reference to a few heap blocks, out of reach of this frame.
[[gnu::noinline]] void leak_blocks() {
  for (int i = 0; i < 64; ++i) leak_sink = std::malloc(128);
  leak_sink = nullptr;
}

// Shrinks the input pipe to one page, then closes the input once a request
// has filled it, so the parent's closing line feed meets a closed pipe.
[[noreturn]] void close_after_fill() {
  const int size = ::fcntl(0, F_SETPIPE_SZ, static_cast<int>(::sysconf(_SC_PAGESIZE)));
  if (size < 0) {
    say(std::string(kErrorPrefix) + "cannot shrink input pipe");
    std::_Exit(1);
  }
  say(kReady);
  for (;;) {
    int queued = 0;
    if (::ioctl(0, FIONREAD, &queued) == 0 && queued >= size) break;
    ::usleep(1000);
  }
  ::close(0);
  sleep_forever();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const char* param = argc > 2 ? argv[2] : "";

  // Handshake misbehaviour.
  if (mode == "ready-crlf") {
    write_all(std::string(kReady) + "\r\n");
    drain_input();
    return 0;
  }
  if (mode == "error-empty") {
    say(kErrorPrefix);
    return 0;
  }
  if (mode == "error-text") {
    say(std::string(kErrorPrefix) + param);
    return 0;
  }
  if (mode == "garbage") {
    say("confidential-worker-ready-v2");
    drain_input();
    return 0;
  }
  if (mode == "bad-utf8-handshake") {
    say("\xED\xA0\x80");  // a UTF-16 surrogate
    drain_input();
    return 0;
  }
  if (mode == "no-lf-handshake") {
    write_all(kReady);
    return 0;
  }
  if (mode == "exit-silent") return 0;
  if (mode == "never-ready") sleep_forever();
  if (mode == "close-after-fill") close_after_fill();
  if (mode == "close-stdin") {
    // Closed before the ready line, so no request can slip into the pipe.
    ::close(0);
    say(kReady);
    sleep_forever();
  }

  say(kReady);
  LineReader reader;

  if (mode == "echo") {
    while (auto line = reader.next()) say(*line);
    return 0;
  }
  if (mode == "exit3") {
    drain_input();
    return 3;
  }
  if (mode == "ignore-eof") {
    drain_input();
    sleep_forever();
  }
  if (mode == "slow") {
    while (reader.next()) {
      ::sleep(60);
      say("late");
    }
    return 0;
  }
  if (mode == "answer-bytes") {
    const std::string answer(std::strtoull(param, nullptr, 10), 'a');
    while (reader.next()) say(answer);
    return 0;
  }
  if (mode == "empty-line") {
    while (reader.next()) say("");
    return 0;
  }
  if (mode == "report-length") {
    while (auto line = reader.next()) say(std::to_string(line->size()));
    // A clean exit says that nothing but whole lines ever arrived.
    return reader.pending() == 0 ? 0 : 4;
  }
  if (mode == "bad-utf8") {
    while (reader.next()) say("\xC0\xAF");  // an overlong '/'
    return 0;
  }
  if (mode == "partial-answer") {
    if (reader.next()) write_all("abc");
    return 0;
  }
  if (mode == "leak-at-exit") {
    drain_input();
    leak_blocks();
    return 0;
  }
  if (mode == "inspect") {
    while (reader.next()) say(inspect());
    return 0;
  }
  return 64;
}
