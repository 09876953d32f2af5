/*
 * Makes the first start of the application the primary one and passes later starts to it over a
 * Unix socket. Under a file lock, acquire tries to connect; it then either sends its arguments and
 * working directory and waits for an answer, or clears a dead socket and listens. The primary's
 * own thread accepts connections one at a time, checks the peer's user, decodes one line of JSON,
 * answers and calls the handler. The handler runs on that thread and must not destroy the
 * instance, since the destructor joins the thread.
 */
#include "shell/single_instance.h"

#include "confidential_security/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <format>
#include <thread>

#include "common/json.h"
#include "common/log.h"

namespace app_lib::shell {

namespace {

constexpr std::string_view kTarget = "app_lib::shell";
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kIoTimeoutMs = 5000;

std::string errno_text(int error) { return std::strerror(error); }

using Fd = confidential_security::UniqueFd;

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path holds 108 bytes on Linux including the final zero, so a path of 107 bytes fits and
  // one of 108 is refused instead of being cut to another name.
  if (text.size() >= sizeof addr.sun_path) {
    return std::unexpected(std::format("single-instance socket path {} is too long", text));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The kernel fills in these credentials, so the other process cannot claim a different user in its
// message.
std::expected<uid_t, std::string> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(std::format("cannot read peer credentials: {}", errno_text(errno)));
  }
  return cred.uid;
}

bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // A timeout gives 0 and so false; an error or hangup on the descriptor gives true, and the
    // send or recv that follows reports it.
    return n > 0;
  }
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    if (!wait_ready(fd, POLLOUT, kIoTimeoutMs)) return false;
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // A stream may take part of the text: if 4 of 10 bytes went out, the loop sends the other 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first newline (not included), within the size limit and
// the time limit per read.
std::optional<std::string> read_line(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    if (!wait_ready(fd, POLLIN, kIoTimeoutMs)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return out;
    }
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

// One element that is not a string refuses the whole message; an empty args array is accepted and
// other keys are ignored.
std::optional<SecondStart> decode_start(std::string_view text) {
  auto parsed = common::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto args = parsed->find("args");
  auto cwd = parsed->find("cwd");
  if (args == parsed->end() || !args->is_array() || cwd == parsed->end() || !cwd->is_string()) return std::nullopt;
  SecondStart start;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    start.args.push_back(a.get<std::string>());
  }
  start.cwd = cwd->get<std::string>();
  return start;
}

std::string encode_start(const SecondStart& start) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["args"] = start.args;
  message["cwd"] = start.cwd;
  // JSON escapes newlines inside strings, so the one added here is the first in the message and
  // read_line can stop at it.
  return common::dump_compact(message) + "\n";
}

}  // namespace

struct SingleInstance::Thread {
  std::thread thread;
};

std::filesystem::path SingleInstance::socket_path(const std::filesystem::path& dir, std::string_view identifier) {
  return dir / std::format("{}.instance.sock", identifier);
}

std::expected<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>, std::string> SingleInstance::acquire(
    const std::filesystem::path& socket_file, const SecondStart& start, Handler on_second_start) {
  auto addr = address_of(socket_file);
  if (!addr) return std::unexpected(addr.error());

  // Two starts at once must not both decide they are first.
  const auto lock_path = socket_file.string() + ".lock";
  // The lock lasts until acquire returns and Fd closes it, so a second start connects only once
  // the first is already listening.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return std::unexpected(std::format("cannot open {}: {}", lock_path, errno_text(errno)));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(std::format("cannot lock {}: {}", lock_path, errno_text(errno)));
  }

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) return std::unexpected(std::format("cannot create a socket: {}", errno_text(errno)));
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
    auto uid = peer_uid(client.get());
    if (!uid) return std::unexpected(uid.error());
    if (*uid != ::geteuid()) {
      return std::unexpected(
          std::format("the instance listening on {} belongs to another user", socket_file.string()));
    }
    if (!send_all(client.get(), encode_start(start))) {
      return std::unexpected(std::format("cannot reach the running instance: {}", errno_text(errno)));
    }
    // The message has gone out already, so a missing answer is just logged; taking over here could
    // leave two instances running.
    if (!read_line(client.get())) {
      common::log::warn(kTarget, "The running instance did not acknowledge this start");
    }
    return std::pair{Role::handed_over, std::unique_ptr<SingleInstance>()};
  }
  // Kept aside because closing the client below may change errno.
  const int connect_error = errno;
  if (connect_error != ECONNREFUSED && connect_error != ENOENT) {
    return std::unexpected(
        std::format("cannot connect to {}: {}", socket_file.string(), errno_text(connect_error)));
  }
  client.reset();

  if (connect_error == ECONNREFUSED) {
    // Nobody listens: a socket left by an instance that died.
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as not a socket and stays in place,
    // as an ordinary file does.
    if (::lstat(socket_file.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        return std::unexpected(std::format("{} exists and is not a socket", socket_file.string()));
      }
      ::unlink(socket_file.c_str());
    }
  }

  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return std::unexpected(std::format("cannot create a socket: {}", errno_text(errno)));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(std::format("cannot bind {}: {}", socket_file.string(), errno_text(errno)));
  }
  // No one can connect before listen, so the owner-only mode is in place by the first connection.
  if (::chmod(socket_file.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0) {
    const int error = errno;
    ::unlink(socket_file.c_str());
    return std::unexpected(std::format("cannot listen on {}: {}", socket_file.string(), errno_text(error)));
  }
  std::unique_ptr<SingleInstance> instance(
      new SingleInstance(socket_file, listener.release(), std::move(on_second_start)));
  return std::pair{Role::primary, std::move(instance)};
}

SingleInstance::SingleInstance(std::filesystem::path path, int listen_fd, Handler handler)
    : path_(std::move(path)), listen_fd_(listen_fd), handler_(std::move(handler)), thread_(std::make_unique<Thread>()) {
  // Set before the thread starts, because serve reads it at once.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_->thread = std::thread([this] { serve(); });
}

// The write wakes poll in serve, and the descriptors are closed after the join because the thread
// uses them until it ends.
SingleInstance::~SingleInstance() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  if (thread_->thread.joinable()) thread_->thread.join();
  ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  ::unlink(path_.c_str());
}

void SingleInstance::serve() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, stop_fd_ >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      common::log::error(kTarget, "Single-instance listener stopped: {}", errno_text(errno));
      return;
    }
    // Checked before the listener, so a connection that arrives along with the stop signal is not
    // served.
    if (stop_fd_ >= 0 && fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    Fd peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    // The client may have gone since poll; the nonblocking listener then fails here instead of
    // holding the thread.
    if (peer.get() < 0) continue;
    auto uid = peer_uid(peer.get());
    if (!uid || *uid != ::geteuid()) {
      common::log::warn(kTarget, "Refused a single-instance connection from another user");
      continue;
    }
    auto line = read_line(peer.get());
    std::optional<SecondStart> start;
    if (line) start = decode_start(*line);
    if (!start) {
      common::log::warn(kTarget, "Ignored a malformed single-instance message");
      continue;
    }
    // Answered before the handler runs, so the other process does not wait for a slow handler.
    send_all(peer.get(), "ok\n");
    peer.reset();
    if (handler_) {
      try {
        handler_(std::move(*start));
      } catch (const std::exception& e) {
        common::log::error(kTarget, "Single-instance handler failed: {}", e.what());
      }
    }
  }
}

}  // namespace app_lib::shell
