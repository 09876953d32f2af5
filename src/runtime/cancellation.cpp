/*
 * Implements a sticky flag shared by token copies, with a queue of parked coroutines and weak
 * links to child tokens. Cancelling sets the flag and empties both lists under the mutex, then
 * wakes the waiters and walks down the children unlocked. Reading the flag needs no lock, but
 * parking a waiter or registering a child checks it again under the mutex.
 */
#include "runtime/cancellation.h"

#include "runtime/detail/wait.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace app_lib::runtime {

namespace detail {

struct TokenCore : WaitCore {
  std::atomic<bool> cancelled{false};  // written under the mutex, read without
  WaitQueue waiters;
  std::vector<std::weak_ptr<TokenCore>> children;
};

namespace {

// Returns true only for the call that flips the flag. Children are cancelled after the lock is
// released, so this never holds two core mutexes at once.
bool cancel_core(TokenCore& core) {
  std::vector<WaitNodePtr> parked;
  std::vector<std::weak_ptr<TokenCore>> children;
  {
    std::lock_guard lock(core.mutex);
    if (core.cancelled.load(std::memory_order_relaxed)) return false;
    core.cancelled.store(true, std::memory_order_release);
    parked = core.waiters.take_all();
    children.swap(core.children);
  }
  for (auto& node : parked) wake(std::move(node));
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancel_core(*child);
  }
  return true;
}

// Coroutines start lazily: the frame holds the core, never the token.
boost::asio::awaitable<void> cancelled_on(std::shared_ptr<TokenCore> core) {
  if (core->cancelled.load(std::memory_order_acquire)) co_return;
  TokenCore* raw = core.get();
  co_await wait(std::move(core), [raw](const WaitNodePtr& node) {
    // A cancel() may have landed since the unlocked check above; parking now would sleep through
    // it, as take_all() has already run.
    if (raw->cancelled.load(std::memory_order_relaxed)) return false;
    raw->waiters.push_back(node);
    return true;
  });
}

}  // namespace
}  // namespace detail

CancellationToken::CancellationToken() : core_(std::make_shared<detail::TokenCore>()) {}

bool CancellationToken::cancel() const { return detail::cancel_core(*core_); }

bool CancellationToken::is_cancelled() const noexcept { return core_->cancelled.load(std::memory_order_acquire); }

boost::asio::awaitable<void> CancellationToken::cancelled() const { return detail::cancelled_on(core_); }

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<detail::TokenCore>();
  std::lock_guard lock(core_->mutex);
  if (core_->cancelled.load(std::memory_order_relaxed)) {
    child->cancelled.store(true, std::memory_order_relaxed);
  } else {
    // Dropped children leave expired links behind; clearing them here keeps the list from growing
    // with every child made.
    std::erase_if(core_->children, [](const auto& weak) { return weak.expired(); });
    core_->children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

}  // namespace app_lib::runtime
