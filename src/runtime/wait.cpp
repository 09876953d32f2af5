#include "runtime/detail/wait.h"

#include "runtime/detail/context_anchor.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <iterator>
#include <optional>
#include <utility>

namespace app_lib::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct WaitNode {
  // First, so that it goes last: the executor and the handler (whose
  // coroutine frames hold executors too) must never outlive their context,
  // and the last holder of a node may be a thread that woke it long after
  // the waiter's runtime ended.
  std::shared_ptr<void> anchor;
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor executor;  // the waiter's own, where it resumes
  WaitQueue* queue = nullptr;  // set while parked
  std::list<WaitNodePtr>::iterator position;
};

void WaitQueue::push_back(const WaitNodePtr& node) {
  nodes_.push_back(node);
  node->queue = this;
  node->position = std::prev(nodes_.end());
}

WaitNodePtr WaitQueue::pop_front() {
  if (nodes_.empty()) return nullptr;
  WaitNodePtr node = std::move(nodes_.front());
  nodes_.pop_front();
  node->queue = nullptr;
  return node;
}

std::vector<WaitNodePtr> WaitQueue::take_all() {
  std::vector<WaitNodePtr> all;
  all.reserve(nodes_.size());
  while (auto node = pop_front()) all.push_back(std::move(node));
  return all;
}

void WaitQueue::erase(WaitNode& node) {
  node.queue = nullptr;
  nodes_.erase(node.position);
}

namespace {

// The node is off every queue, so nobody else touches its handler now.
void complete(const WaitNodePtr& node, error_code ec) {
  auto handler = std::move(node->handler);
  auto executor = std::move(node->executor);
  if (!handler) return;
  asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

// From a cancellation slot or a timer: only a node still parked is ended;
// one already woken is left to its wake. By value: the resumed waiter may
// destroy the slot handler holding the caller's copies. Those hold the node
// weakly (its queue holds it while it is parked): a strong hold from the
// waiter's own frames would keep its runtime alive through them.
void unpark(std::shared_ptr<WaitCore> core, std::weak_ptr<WaitNode> weak, error_code reason) {
  WaitNodePtr node = weak.lock();
  if (!node) return;
  std::unique_lock lock(core->mutex);
  if (node->queue == nullptr) return;
  node->queue->erase(*node);
  lock.unlock();
  complete(node, reason);
}

// `after_park` runs under the core's mutex once the node is parked, so that
// nothing can wake the node before it has run.
template <class Token>
auto async_park(std::shared_ptr<WaitCore> core, WaitNodePtr node, ParkFn park,
                std::move_only_function<void()> after_park, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [](auto handler, std::shared_ptr<WaitCore> core, WaitNodePtr node, ParkFn park,
         std::move_only_function<void()> after_park) {
        asio::any_io_executor executor = asio::get_associated_executor(handler, asio::system_executor());
        // Taken here, on the waiter's side, while its context is surely alive.
        node->anchor = hold_context(executor);
        // Erasing the handler takes over its cancellation slot and offers one
        // of its own: only a handler installed there is ever called.
        asio::any_completion_handler<void(error_code)> erased(std::move(handler));
        // Installed before parking: the slot belongs to the waiting
        // coroutine, which may resume on another thread right after unlock.
        auto slot = asio::get_associated_cancellation_slot(erased);
        if (slot.is_connected()) {
          slot.assign([core, weak = std::weak_ptr<WaitNode>(node)](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) unpark(core, weak, asio::error::operation_aborted);
          });
        }
        std::unique_lock lock(core->mutex);
        node->executor = std::move(executor);
        node->handler = std::move(erased);
        if (!park(node)) {
          lock.unlock();
          complete(node, error_code{});
          return;
        }
        if (after_park) after_park();
      },
      token, std::move(core), std::move(node), std::move(park), std::move(after_park));
}

// The wake may have raced with a cancellation that found the node already
// off its queue; the coroutine's own cancellation state still shows it.
// A plain function: co_awaiting anything after a cancellation throws before
// it starts, which would skip the give-back.
void finish(error_code ec, const asio::cancellation_state& state, GiveBackFn& give_back) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (state.cancelled() != asio::cancellation_type::none) {
    if (!ec && give_back) give_back();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// A coroutine that asked not to throw on cancellation reaches its next wait
// with the cancellation already recorded; the slot handler installed at
// parking would never hear of it, so such a wait must not park at all.
void throw_if_already_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

void wake(WaitNodePtr node) { complete(node, error_code{}); }

void abort(WaitNodePtr node) { complete(node, asio::error::operation_aborted); }

asio::awaitable<void> wait(std::shared_ptr<WaitCore> core, ParkFn park, GiveBackFn give_back) {
  throw_if_already_cancelled(co_await asio::this_coro::cancellation_state);
  auto [ec] = co_await async_park(std::move(core), std::make_shared<WaitNode>(), std::move(park), {},
                                  asio::as_tuple(asio::use_awaitable));
  finish(ec, co_await asio::this_coro::cancellation_state, give_back);
}

asio::awaitable<WaitResult> wait_for(std::shared_ptr<WaitCore> core, ParkFn park, std::chrono::nanoseconds timeout,
                                     GiveBackFn give_back) {
  throw_if_already_cancelled(co_await asio::this_coro::cancellation_state);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  // Armed only once parked: a timer armed earlier could fire on another
  // thread before the node is in its queue and be lost.
  auto node = std::make_shared<WaitNode>();
  auto arm = [&timer, core, weak = std::weak_ptr<WaitNode>(node)] {
    timer.async_wait([core, weak](error_code ec) {
      if (!ec) unpark(core, weak, asio::error::timed_out);
    });
  };
  auto [ec] = co_await async_park(core, std::move(node), std::move(park), arm, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  GiveBackFn nothing_handed_over;
  finish(ec == asio::error::timed_out ? error_code{} : ec, co_await asio::this_coro::cancellation_state,
         ec ? nothing_handed_over : give_back);
  co_return ec == asio::error::timed_out ? WaitResult::timed_out : WaitResult::ready;
}

}  // namespace app_lib::runtime::detail
