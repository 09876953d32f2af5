/*
 * Listens on a loopback port and answers each connection with whatever the test's script returns
 * for it. One background thread does all the serving, one connection at a time: it reads the
 * request head, records it, calls the script, sends the bytes, holds the connection if asked, and
 * closes it. The test's thread reads the recorded requests and ends holds under a shared mutex.
 * Scripts run on the server's thread, so whatever they capture must outlive the server.
 */
#pragma once
// A loopback HTTP server whose every answer is written by the test as raw
// bytes, so it can send what no well-behaved server sends: a 200 to a Range
// request, a wrong Content-Range, a body that ends short or stops halfway.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <format>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace app_lib::download_testing {

// The range is empty when the header was absent, which tests use to tell a full request from a
// resumed one.
struct SeenRequest {
  std::string target;                // "/path"
  std::optional<std::string> range;  // the Range header's value
};

// Every line of the head must end with CRLF, the last one too, because the server adds only the
// blank line.
struct Reply {
  std::string head;  // status line and headers, without the blank line
  std::string body;
  // Keep the connection open after the body, silent, until release() or the
  // server's end: a stalled transfer.
  bool hold = false;
};

// Content-Length comes from the body before it is moved away. Extra headers are appended as they
// are and need their own CRLF.
inline Reply plain(int status, std::string_view phrase, std::string body, std::string extra = {}) {
  Reply reply;
  reply.head = std::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n{}", status, phrase,
                           body.size(), extra);
  reply.body = std::move(body);
  return reply;
}

class ScriptedServer {
 public:
  using Script = std::function<Reply(const SeenRequest&, std::size_t index)>;

  // Port 0 is left in the address, so the system picks a free one and getsockname reads it back.
  // The socket is already listening when the constructor returns, so a client may connect before
  // the thread first polls.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    if (::listen(fd_, 16) != 0) throw std::runtime_error("listen");
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set under the mutex so that a held reply cannot miss the wake-up, and the socket
  // is closed only after the thread that polls it has ended.
  ~ScriptedServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    thread_.join();
    ::close(fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string url(std::string_view path = "/file") const {
    return std::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::string base() const { return std::format("http://127.0.0.1:{}", port_); }

  // Returns a copy. A request is recorded before its answer is sent, so a client that has its
  // answer will find it here.
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Ends a held connection.
  void release() {
    {
      std::lock_guard lock(mutex_);
      // Stays set, so later replies that ask to be held are not held either.
      release_ = true;
    }
    released_.notify_all();
  }

 private:
  // Each search starts after a CRLF, which skips the request line. The name must match in case and
  // be followed directly by a colon; "Range: bytes=1200-" gives "bytes=1200-".
  static std::optional<std::string> header(const std::string& head, std::string_view name) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      if (head.size() - at >= name.size() + 1 && head.compare(at, name.size(), name) == 0 &&
          head[at + name.size()] == ':') {
        auto start = head.find_first_not_of(' ', at + name.size() + 1);
        auto end = head.find("\r\n", start);
        return head.substr(start, end - start);
      }
    }
    return std::nullopt;
  }

  void serve() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 20 ms, so an idle server soon sees the stop flag.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char chunk[4096];
      // A head may arrive in several pieces. Five seconds of silence or a closed connection ends
      // the reading, and what came so far is used.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 5000) <= 0) break;
        const ssize_t n = ::read(client, chunk, sizeof chunk);
        if (n <= 0) break;
        head.append(chunk, static_cast<std::size_t>(n));
      }
      SeenRequest request;
      if (auto space = head.find(' '); space != std::string::npos) {
        // For "GET /file HTTP/1.1" the spaces are at 3 and 9, which gives the 5 characters
        // "/file".
        request.target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
      }
      request.range = header(head, "Range");
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex_);
        // The index is the number of earlier requests, so the first is 0. The lock is released
        // before the script runs.
        index = seen_.size();
        seen_.push_back(request);
      }
      Reply reply = script_(request, index);
      send_all(client, reply.head + "\r\n");
      send_all(client, reply.body);
      if (reply.hold) {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return stopping_ || release_; });
      }
      ::shutdown(client, SHUT_RDWR);
      ::close(client);
    }
  }

  static void send_all(int client, std::string_view rest) {
    while (!rest.empty()) {
      // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung up
      // into an error return instead of a SIGPIPE that would end the test program.
      const ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  // Guards the two flags and the request list; mutable so that requests() can lock it while const.
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  bool release_ = false;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

}  // namespace app_lib::download_testing
