#pragma once
// Plain loopback servers for HTTP tests: a cpp-httplib server that records
// every request and answers all of them with one handler, a raw socket
// server that writes canned bytes (for replies no well-behaved server
// sends), a port that refuses connections and one that accepts them but
// never answers. ScriptedServer (scripted_server.h) adds TLS, per-path
// scripts, stalls and close detection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/served_request.h"

namespace app_lib::test_support {

using Recorded = ServedRequest;

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LoopbackServer(Handler handler, const char* host = "127.0.0.1", int port = 0)
      : handler_(std::move(handler)) {
    auto route = [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({request.method, request.path, request.body, request.headers});
      }
      handler_(request, response);
    };
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Put(".*", route);
    server_.Delete(".*", route);
    server_.Patch(".*", route);
    if (port == 0) {
      port_ = server_.bind_to_any_port(host);
    } else {
      port_ = server_.bind_to_port(host, port) ? port : -1;
    }
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }

  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool bound() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Recorded> requests_;
};

// A listening TCP socket on 127.0.0.1 with a free port.
inline int listen_loopback(int* port, bool listen_too = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind failed");
  if (listen_too && ::listen(fd, 16) != 0) throw std::runtime_error("listen failed");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// A port bound but not listening: connections are refused, and no other
// test can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort() : fd_(listen_loopback(&port_, false)) {}
  ~RefusingPort() { ::close(fd_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  int fd_;
};

// Accepts connections (the kernel does, from the backlog) and never answers.
class SilentServer {
 public:
  SilentServer() : fd_(listen_loopback(&port_)) {}
  ~SilentServer() { ::close(fd_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  int fd_;
};

// Answers each connection with fixed bytes once the request's headers (and
// a body of the announced Content-Length) have arrived, then closes it.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)), fd_(listen_loopback(&port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char chunk[4096];
      while (true) {
        const auto end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t body = 0;
          if (auto at = request.find("Content-Length: "); at != std::string::npos && at < end) {
            body = std::stoul(request.substr(at + 16));
          }
          if (request.size() >= end + 4 + body) break;
        }
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 5000) <= 0) break;
        const ssize_t n = ::read(client, chunk, sizeof chunk);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      std::string_view rest = reply_;
      while (!rest.empty()) {
        const ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(client);
    }
  }

  std::string reply_;
  int port_ = 0;
  int fd_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

}  // namespace app_lib::test_support
