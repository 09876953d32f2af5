#pragma once
// Unbounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = channel<Chunk>();
//
// Senders are copyable; the channel closes when the last one is gone, after
// which the receiver still drains what is queued and then sees the end.
// send() never blocks and hands the value back when the receiver is gone.
// Receives are cancellable (a cancelled receive takes nothing off the
// queue) and safe when the Receiver object is destroyed meanwhile: a
// pending receive then ends as closed. One task receives at a time.
#include "runtime/detail/wait.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace app_lib::runtime {

// The receiver is gone; the value comes back unsent.
template <class T>
struct SendError {
  T value;
};

enum class TryRecvError { empty, closed };
enum class RecvTimeoutError { timeout, closed };

namespace detail {

struct ChannelCore : WaitCore {
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue receivers;

  virtual bool has_items_locked() const noexcept = 0;
};

// Park until an item is queued, the last sender is gone or the receiver is dropped.
boost::asio::awaitable<void> wait_channel(std::shared_ptr<ChannelCore> core);
boost::asio::awaitable<WaitResult> wait_channel_for(std::shared_ptr<ChannelCore> core,
                                                    std::chrono::nanoseconds timeout);
// Unlocks, then wakes any parked receive.
void wake_receivers(std::unique_lock<std::mutex> lock, ChannelCore& core);

template <class T>
struct ChannelState final : ChannelCore {
  std::deque<T> items;

  bool has_items_locked() const noexcept override { return !items.empty(); }

  std::expected<T, TryRecvError> take() {
    std::lock_guard lock(mutex);
    if (!items.empty()) {
      T value = std::move(items.front());
      items.pop_front();
      return value;
    }
    if (senders == 0 || !receiver_alive) return std::unexpected(TryRecvError::closed);
    return std::unexpected(TryRecvError::empty);
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  std::expected<void, SendError<T>> send(T value) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
    state_->items.push_back(std::move(value));
    detail::wake_receivers(std::move(lock), *state_);
    return {};
  }

  // The receiver is gone: every send fails from now on.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    if (--state->senders == 0) detail::wake_receivers(std::move(lock), *state);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; nullopt once every sender is gone and the queue is drained.
  boost::asio::awaitable<std::optional<T>> recv() { return recv_from(state_); }

  // As recv(), giving up after `timeout` on the steady clock. A queued item
  // wins over both a timeout and the end of the channel.
  boost::asio::awaitable<std::expected<T, RecvTimeoutError>> recv_for(std::chrono::nanoseconds timeout) {
    return recv_from_for(state_, timeout);
  }

  std::expected<T, TryRecvError> try_recv() { return state_->take(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // The pending operation holds the state, never the Receiver.
  static boost::asio::awaitable<std::optional<T>> recv_from(std::shared_ptr<detail::ChannelState<T>> state) {
    for (;;) {
      auto item = state->take();
      if (item) co_return std::optional<T>(std::move(*item));
      if (item.error() == TryRecvError::closed) co_return std::nullopt;
      co_await detail::wait_channel(state);
    }
  }

  static boost::asio::awaitable<std::expected<T, RecvTimeoutError>> recv_from_for(
      std::shared_ptr<detail::ChannelState<T>> state, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto item = state->take();
      if (item) co_return std::move(*item);
      if (item.error() == TryRecvError::closed) co_return std::unexpected(RecvTimeoutError::closed);
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero() ||
          co_await detail::wait_channel_for(state, left) == detail::WaitResult::timed_out) {
        item = state->take();
        if (item) co_return std::move(*item);
        co_return std::unexpected(item.error() == TryRecvError::closed ? RecvTimeoutError::closed
                                                                       : RecvTimeoutError::timeout);
      }
    }
  }

  // Queued items are destroyed outside the lock: their destructors may do anything.
  void release() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    std::deque<T> dropped;
    std::unique_lock lock(state->mutex);
    state->receiver_alive = false;
    dropped.swap(state->items);
    detail::wake_receivers(std::move(lock), *state);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace app_lib::runtime
