#include "support/scripted_server.h"

#include <format>
#include <stdexcept>

namespace app_lib::test_support {

using namespace std::chrono_literals;

ScriptedServer::ScriptedServer() : server_(std::make_unique<httplib::Server>()) { start(); }

ScriptedServer::ScriptedServer(const Leaf& leaf) : tls_(true) {
  httplib::SSLServer::PemMemory pem{};
  pem.cert_pem = leaf.cert_pem.data();
  pem.cert_pem_len = leaf.cert_pem.size();
  pem.key_pem = leaf.key_pem.data();
  pem.key_pem_len = leaf.key_pem.size();
  auto server = std::make_unique<httplib::SSLServer>(pem);
  if (!server->is_valid()) throw std::runtime_error("the test HTTPS server could not load its certificate");
  server_ = std::move(server);
  start();
}

ScriptedServer::~ScriptedServer() { stop(); }

void ScriptedServer::start() {
  auto route = [this](const httplib::Request& request, httplib::Response& response) { dispatch(request, response); };
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Delete(".*", route);
  server_->Patch(".*", route);
  server_->Options(".*", route);
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Binding comes before the thread starts, so the port is known, and a failure thrown, while
  // there is no thread to join.
  if (port_ <= 0) throw std::runtime_error("the test server could not bind a port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  server_->wait_until_ready();
}

// Releasing comes first because a handler still parked in hold() would keep its worker busy and
// the join would wait for it. The joinable check lets the destructor run after an explicit stop.
void ScriptedServer::stop() {
  release();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string ScriptedServer::base() const { return url_for("127.0.0.1", ""); }

std::string ScriptedServer::url_for(std::string_view host, std::string_view path) const {
  return std::format("{}://{}:{}{}", tls_ ? "https" : "http", host, port_, path);
}

// The handler is copied under the lock and called outside it: a stalling one takes the same mutex
// in hold(), and on() may replace the route meanwhile.
void ScriptedServer::dispatch(const httplib::Request& request, httplib::Response& response) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({request.method, request.path, request.body, request.headers});
    if (auto found = routes_.find(request.path); found != routes_.end()) handler = found->second;
  }
  // Notifying before the handler runs lets wait_for_requests() see a request whose reply is still
  // stalled.
  changed_.notify_all();
  if (!handler) {
    response.status = 404;
    response.set_content("no such route", "text/plain");
    return;
  }
  handler(request, response);
}

// Returns true if the client left, false once released. The lock is dropped around client_gone so
// that slow checks don't block other requests or the test.
bool ScriptedServer::hold(const std::function<bool()>& client_gone) {
  std::unique_lock lock(mutex_);
  while (!released_) {
    lock.unlock();
    const bool gone = client_gone();
    lock.lock();
    if (gone) {
      // note_closed() locks this same mutex, which is not recursive.
      lock.unlock();
      note_closed();
      return true;
    }
    // Nothing signals a client's departure, so the wait is short and the loop polls. It also
    // bounds the delay if release() notifies while the lock is dropped.
    changed_.wait_for(lock, 2ms);
  }
  return false;
}

void ScriptedServer::note_closed() {
  {
    std::lock_guard lock(mutex_);
    ++closed_;
    last_closed_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

void ScriptedServer::on(std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = std::move(handler);
}

void ScriptedServer::reply(std::string path, int status, std::string body, std::string content_type) {
  on(std::move(path), [status, body = std::move(body), content_type = std::move(content_type)](
                          const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content(body, content_type);
  });
}

void ScriptedServer::redirect(std::string path, int status, std::string location) {
  on(std::move(path), [status, location = std::move(location)](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_header("Location", location);
  });
}

void ScriptedServer::chunked(std::string path, std::vector<std::string> pieces) {
  on(std::move(path), [pieces = std::move(pieces)](const httplib::Request&, httplib::Response& response) {
    // The provider runs after this handler has returned, so it holds its own copy of the pieces.
    response.set_chunked_content_provider("application/octet-stream", [pieces](std::size_t, httplib::DataSink& sink) {
      for (const auto& piece : pieces) {
        if (!sink.write(piece.data(), piece.size())) return false;
      }
      sink.done();
      return true;
    });
  });
}

void ScriptedServer::stall(std::string path) {
  on(std::move(path), [this](const httplib::Request& request, httplib::Response& response) {
    hold([&request] { return request.is_connection_closed(); });
    response.status = 503;
    response.set_content("released", "text/plain");
  });
}

void ScriptedServer::stall_after(std::string path, std::string first) {
  on(std::move(path), [this, first = std::move(first)](const httplib::Request& request, httplib::Response& response) {
    // The request outlives its reply's provider (both live through one
    // exchange); its check sees the client leave, which writability does not.
    response.set_chunked_content_provider("application/octet-stream",
                                          [this, first, &request](std::size_t offset, httplib::DataSink& sink) {
                                            // Offset 0 marks the first call, so the opening bytes
                                            // go out once. A failed write is counted here, while
                                            // hold() counts a departure itself.
                                            if (offset == 0 && !sink.write(first.data(), first.size())) {
                                              note_closed();
                                              return false;
                                            }
                                            if (hold([&request] { return request.is_connection_closed(); })) {
                                              return false;
                                            }
                                            sink.done();
                                            return true;
                                          });
  });
}

// Announces more than it sends: declared 10 with "abc" gives a Content-Length of 10, three bytes,
// then a dropped connection.
void ScriptedServer::close_after(std::string path, std::size_t declared, std::string sent) {
  on(std::move(path), [declared, sent = std::move(sent)](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(declared, "application/octet-stream",
                                  [sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset == 0 && !sent.empty()) sink.write(sent.data(), sent.size());
                                    // Failing the provider makes the server drop the connection.
                                    return false;
                                  });
  });
}

std::size_t ScriptedServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t ScriptedServer::request_count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& request : requests_) count += request.path == path ? 1 : 0;
  return count;
}

std::vector<ServedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The count is a total, not new arrivals: after two requests, waiting for one more takes 3.
// Returns false on timeout.
bool ScriptedServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::size_t ScriptedServer::closed_count() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Only clients lost on stall() and stall_after() routes count towards this.
bool ScriptedServer::wait_for_closed(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return closed_ >= count; });
}

std::optional<std::chrono::steady_clock::time_point> ScriptedServer::last_closed_at() const {
  std::lock_guard lock(mutex_);
  return last_closed_;
}

// Nothing here clears the flag again, so later requests to stalling routes are answered without
// waiting.
void ScriptedServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

}  // namespace app_lib::test_support
