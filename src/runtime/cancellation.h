#pragma once
// Cooperative cancellation flag shared by cheap copies.
//
// cancel() is sticky and wakes every cancelled() waiter. A child token is
// cancelled with its parent (or at once, if the parent already is) but can
// also be cancelled alone without touching the parent.
//
// To stop an operation when the token fires, race them:
//   using namespace boost::asio::experimental::awaitable_operators;
//   auto r = co_await (rx.recv() || token.cancelled());
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace app_lib::runtime {

namespace detail {
struct TokenCore;
}

class CancellationToken {
 public:
  CancellationToken();

  // True when this call is the one that cancelled the token.
  bool cancel() const;
  bool is_cancelled() const noexcept;
  // Completes once the token is cancelled (at once if it already is).
  boost::asio::awaitable<void> cancelled() const;

  CancellationToken child() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenCore> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::TokenCore> core_;
};

}  // namespace app_lib::runtime
