#pragma once
// One value from one producer to one consumer.
//
//   auto [tx, rx] = oneshot<Result>();
//   std::move(tx).send(result);          // consumes the sender
//   std::optional<Result> r = co_await rx.recv();   // nullopt: sender dropped unsent
//
// Built on the channel, so receives share its cancellation and drop rules.
#include "runtime/channel.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <utility>

namespace app_lib::runtime {

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;

  // The value comes back when the receiver is gone.
  std::expected<void, SendError<T>> send(T value) && {
    if (!inner_) return std::unexpected(SendError<T>{std::move(value)});
    Sender<T> sender = std::move(*inner_);
    inner_.reset();
    return sender.send(std::move(value));
  }

  bool is_closed() const { return !inner_ || inner_->is_closed(); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(Sender<T> inner) : inner_(std::move(inner)) {}

  std::optional<Sender<T>> inner_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  // The value, or nullopt when the sender was dropped without sending.
  boost::asio::awaitable<std::optional<T>> recv() { return inner_.recv(); }

  // TryRecvError::closed: the sender was dropped unsent, or the value was already taken.
  std::expected<T, TryRecvError> try_recv() { return inner_.try_recv(); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(Receiver<T> inner) : inner_(std::move(inner)) {}

  Receiver<T> inner_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = channel<T>();
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace app_lib::runtime
