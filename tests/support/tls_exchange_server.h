#pragma once
// A bare TLS server on 127.0.0.1 that records each request exactly as its
// bytes arrived (header order included) and answers with a fixed reply.
// With `close_after_reply` it ends each connection right after the reply
// without announcing it, as a server dropping an idle keep-alive connection
// does. One connection at a time; for tests of clients that hold a
// connection themselves.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/test_authority.h"

namespace app_lib::test_support {

struct TlsExchangeOptions {
  // End each connection right after its first reply.
  bool close_after_reply = false;
  // The newest protocol version the server speaks (TLS1_1_VERSION, ...);
  // zero: OpenSSL's default. Older versions are allowed as well.
  int max_version = 0;
};

class TlsExchangeServer {
 public:
  TlsExchangeServer(const Leaf& leaf, std::string reply, TlsExchangeOptions options = {})
      : reply_(std::move(reply)), close_after_reply_(options.close_after_reply), fd_(listen_loopback(&port_)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (options.max_version != 0) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, options.max_version);
    }
    // Records what the client offered; selects nothing, so no protocol is
    // agreed and the handshake goes on.
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int inlen, void* self) {
          auto* server = static_cast<TlsExchangeServer*>(self);
          std::lock_guard lock(server->mutex_);
          server->alpn_offers_.emplace_back(reinterpret_cast<const char*>(in), inlen);
          return SSL_TLSEXT_ERR_NOACK;
        },
        this);
    BIO* cert_bio = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx_, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
      throw std::runtime_error("TlsExchangeServer: bad certificate or key");
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsExchangeServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsExchangeServer(const TlsExchangeServer&) = delete;
  TlsExchangeServer& operator=(const TlsExchangeServer&) = delete;

  int port() const { return port_; }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `count` connections have been closed by this server.
  // Each handshake's ALPN offer in wire form ("\x08http/1.1"), and the
  // server name it asked for ("" without SNI).
  std::vector<std::string> alpn_offers() const {
    std::lock_guard lock(mutex_);
    return alpn_offers_;
  }
  std::vector<std::string> server_names() const {
    std::lock_guard lock(mutex_);
    return server_names_;
  }
  bool wait_for_closed(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closed_ >= count; });
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        {
          std::lock_guard lock(mutex_);
          server_names_.emplace_back(name == nullptr ? "" : name);
        }
        exchange(ssl, client);
      }
      SSL_free(ssl);
      ::close(client);
      {
        std::lock_guard lock(mutex_);
        ++closed_;
      }
      changed_.notify_all();
    }
  }

  // Reads requests until the client goes (or, closing, after one reply).
  void exchange(SSL* ssl, int client) {
    std::string pending;
    while (!stopping_) {
      const std::size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const std::string head = pending.substr(0, end + 4);
        if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
          length = std::stoul(head.substr(at + 16));
        }
        if (pending.size() >= end + 4 + length) {
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(pending.substr(0, end + 4 + length));
          }
          changed_.notify_all();
          pending.erase(0, end + 4 + length);
          SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
          if (close_after_reply_) {
            SSL_shutdown(ssl);
            ::shutdown(client, SHUT_RDWR);
            return;
          }
          continue;
        }
      }
      pollfd readable{client, POLLIN, 0};
      if (SSL_pending(ssl) == 0 && ::poll(&readable, 1, 50) <= 0) continue;
      char buffer[4096];
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(got));
    }
  }

  std::string reply_;
  bool close_after_reply_;
  int port_ = 0;
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> requests_;
  std::vector<std::string> alpn_offers_;
  std::vector<std::string> server_names_;
  std::size_t closed_ = 0;
};

}  // namespace app_lib::test_support
