#pragma once
// The notebook's connection pool: at most `max_connections` keyed
// connections, opened on demand, handed out to waiters strictly in arrival
// order, closed when idle or old. Connections are blocking SQLite handles,
// so everything that touches one runs on a blocking thread, never on the
// event loop: from a coroutine use `run`; from a blocking thread use
// `with_connection` or `acquire`.
//
//   auto rows = co_await pool->run([&](Connection& c) -> std::expected<Rows, std::string> { ... });
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/sqlite.h"
#include "runtime/blocking.h"

namespace app_lib::database {

inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr std::string_view kPoolClosed = "attempted to acquire a connection on a closed pool";

// A failure to obtain a connection: a time-out, a closed pool, or the SQLite
// error of opening and keying a new connection.
struct PoolError {
  std::string text;
  std::optional<int> sqlite_code;  // extended result code when SQLite failed

  static PoolError from(const SqlError& error) { return {error.text(), error.code}; }
};

using PoolClock = std::chrono::steady_clock;

struct PoolOptions {
  std::size_t max_connections = 2;
  // Measured on the real steady clock: it bounds how long a caller blocks.
  std::chrono::nanoseconds acquire_timeout = std::chrono::seconds(30);
  // Measured on `clock`, so tests can age connections without waiting.
  std::optional<std::chrono::nanoseconds> idle_timeout = std::chrono::seconds(600);
  std::optional<std::chrono::nanoseconds> max_lifetime = std::chrono::seconds(1800);
  bool test_before_acquire = true;
  std::chrono::nanoseconds slow_acquire_warning = std::chrono::seconds(2);
  std::function<PoolClock::time_point()> clock;  // PoolClock::now when empty
  // A background thread closes idle connections when they expire; without
  // it they are closed at the next acquire or reap_expired().
  bool background_reaper = true;
  // The longest the reaper sleeps before looking again (so a changed idle
  // set or clock is noticed).
  std::chrono::nanoseconds reaper_max_sleep = std::chrono::minutes(1);
};

// Opens one fully set-up connection.
using Connector = std::function<std::expected<std::unique_ptr<Connection>, SqlError>()>;

class ConnectionPool;

// A connection on loan; goes back to the pool when destroyed. A connection
// returned inside an open transaction is rolled back first (and discarded
// if that fails).
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }
  Connection& get() const { return *connection_; }

  // Close this connection instead of returning it for reuse.
  void discard() { discard_ = true; }

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> connection,
                   PoolClock::time_point created)
      : pool_(std::move(pool)), connection_(std::move(connection)), created_(created) {}
  void give_back() noexcept;

  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Connection> connection_;
  PoolClock::time_point created_;
  bool discard_ = false;
};

namespace detail {
template <class R>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// How an acquire failure turns into the error type of a caller's function:
// the text for std::string, the whole PoolError for types built from it.
template <class E>
E pool_error_as(const PoolError& error) {
  if constexpr (std::is_constructible_v<E, const PoolError&>) {
    return E(error);
  } else {
    static_assert(std::is_constructible_v<E, const std::string&>,
                  "the function's error type must be std::string or constructible from PoolError");
    return E(error.text);
  }
}
}  // namespace detail

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  struct Private {};

 public:
  static std::shared_ptr<ConnectionPool> create(Connector connector, PoolOptions options = {});
  ConnectionPool(Private, Connector connector, PoolOptions options);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  // Blocks (on the calling thread) until a connection is free, a new one may
  // be opened, the acquire time-out passes, or the pool closes.
  std::expected<PooledConnection, PoolError> acquire();

  // Runs f(Connection&) on the calling (blocking) thread with a loaned
  // connection. f returns std::expected<T, E>; an acquire failure becomes
  // E (see detail::pool_error_as).
  template <class F>
  auto with_connection(F&& f) -> std::invoke_result_t<F&, Connection&> {
    using Result = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::is_expected<Result>::value, "the function must return std::expected");
    auto lease = acquire();
    if (!lease) return std::unexpected(detail::pool_error_as<typename Result::error_type>(lease.error()));
    return f(lease->get());
  }

  // From a coroutine: runs with_connection(f) on the runtime's blocking
  // pool (waiting for a connection there too) and resumes on the caller's
  // executor. Same result type as with_connection; a blocking pool that has
  // shut down reports "the blocking pool is shut down" as the error.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> run(F f) {
    using Result = std::invoke_result_t<F&, Connection&>;
    using Error = typename Result::error_type;
    auto self = shared_from_this();
    auto out = co_await runtime::spawn_blocking(
        [self, fn = std::move(f)]() mutable -> Result { return self->with_connection(fn); });
    if constexpr (std::is_same_v<Error, std::string>) {
      co_return out;
    } else {
      if (!out) co_return Result(std::unexpect, detail::pool_error_as<Error>(PoolError{std::move(out.error()), {}}));
      co_return std::move(*out);
    }
  }

  // Refuses new acquires at once, fails every waiter, closes idle
  // connections and blocks until every loaned connection has come back and
  // been closed. Must not be called while holding a loan. Idempotent.
  void close();
  bool is_closed() const;

  // Closes idle connections past their idle time-out or lifetime.
  void reap_expired();

  // Open connections, loaned or idle (including ones being opened).
  std::size_t size() const;
  std::size_t idle_count() const;
  // Callers queued for a connection.
  std::size_t waiting() const;
  const PoolOptions& options() const { return options_; }

 private:
  friend class PooledConnection;
  struct Idle {
    std::unique_ptr<Connection> connection;
    PoolClock::time_point created;
    PoolClock::time_point idle_since;
  };
  // What a waiter is handed: a connection, or the right to open one.
  struct Grant {
    std::optional<Idle> idle;
    bool permit = false;
  };
  struct Waiter {
    std::condition_variable cv;
    std::optional<Grant> grant;
    bool closed = false;
  };

  PoolClock::time_point now() const;
  bool expired(const Idle& idle, PoolClock::time_point now) const;
  bool try_grant_locked(Grant& grant);
  // A slot whose connection is gone: hand it to the first waiter or free it.
  void pass_slot_locked();
  void release(std::unique_ptr<Connection> connection, PoolClock::time_point created, bool discard) noexcept;
  void reaper_loop(std::stop_token stop);

  Connector connector_;
  PoolOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable drained_;       // size_ reached 0 after close
  std::condition_variable_any reaper_cv_;
  std::vector<Idle> idle_;                // most recently returned last
  std::list<std::shared_ptr<Waiter>> waiters_;
  std::size_t size_ = 0;
  bool closed_ = false;
  std::jthread reaper_;
};

}  // namespace app_lib::database
