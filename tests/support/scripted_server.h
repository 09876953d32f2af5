#pragma once
// A loopback HTTP or HTTPS server on cpp-httplib whose routes a test
// scripts: fixed replies, redirects, chunked replies, stalls that hold the
// connection until the client leaves, and bodies cut off mid-way. It counts
// requests and notices when a client closes a stalled connection, so tests
// wait on what the server saw instead of sleeping.
//
//   TestAuthority ca;
//   ScriptedServer server(ca.leaf_for("service.test"));
//   server.reply("/v1/x", 200, "hello");
//   server.url_for("service.test", "/v1/x")   // https://service.test:PORT/v1/x
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/served_request.h"
#include "support/test_authority.h"

namespace app_lib::test_support {

class ScriptedServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP on 127.0.0.1, any free port.
  ScriptedServer();
  // HTTPS on 127.0.0.1 with this certificate and key.
  explicit ScriptedServer(const Leaf& leaf);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool tls() const { return tls_; }
  int port() const { return port_; }
  // scheme://127.0.0.1:PORT
  std::string base() const;
  std::string url(std::string_view path) const { return base() + std::string(path); }
  // scheme://HOST:PORT/path, for names the client resolves to 127.0.0.1.
  std::string url_for(std::string_view host, std::string_view path) const;

  // Routes match the path exactly, any method; other paths answer 404.
  void on(std::string path, Handler handler);
  void reply(std::string path, int status, std::string body, std::string content_type = "text/plain");
  void redirect(std::string path, int status, std::string location);
  // Transfer-Encoding: chunked, one chunk per piece.
  void chunked(std::string path, std::vector<std::string> pieces);
  // Sends nothing at all until the client leaves or release() is called.
  void stall(std::string path);
  // Sends the headers and `first` as a chunk, then holds the connection.
  void stall_after(std::string path, std::string first);
  // Announces `declared` body bytes, sends `sent`, then closes the connection.
  void close_after(std::string path, std::size_t declared, std::string sent);

  std::size_t request_count() const;
  std::size_t request_count(std::string_view path) const;
  std::vector<ServedRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // How many held connections the client closed, and when the last one went.
  std::size_t closed_count() const;
  bool wait_for_closed(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::optional<std::chrono::steady_clock::time_point> last_closed_at() const;

  // Ends every stall, now and later (the held replies then finish).
  void release();
  void stop();

 private:
  void start();
  void dispatch(const httplib::Request& request, httplib::Response& response);
  // Holds until the client has gone (true) or the stall is released (false).
  bool hold(const std::function<bool()>& client_gone);
  void note_closed();

  bool tls_ = false;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Handler, std::less<>> routes_;
  std::vector<ServedRequest> requests_;
  std::size_t closed_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_closed_;
  bool released_ = false;
};

}  // namespace app_lib::test_support
