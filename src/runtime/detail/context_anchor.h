#pragma once
// Keeps a runtime's io_context alive for as long as something outside the
// runtime still holds one of its executors.
//
// A strand executor (and a work-tracking one) touches its io_context when it
// is destroyed, so it must never outlive that context. A waiter's executor
// is copied into its wait node, and the thread that wakes the waiter may be
// any thread: once it has posted the wake-up, the waiter can finish and the
// runtime end before that thread lets go of the node. Each runtime registers
// an anchor in its context; whoever keeps an executor past the runtime's
// control keeps the anchor's owner too, and drops it after the executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <memory>
#include <utility>

namespace app_lib::runtime::detail {

class ContextAnchor final : public boost::asio::execution_context::service {
 public:
  using key_type = ContextAnchor;
  inline static boost::asio::execution_context::id id;

  explicit ContextAnchor(boost::asio::execution_context& context, std::weak_ptr<void> owner = {})
      : boost::asio::execution_context::service(context), owner_(std::move(owner)) {}

  // Null once the owner is gone.
  std::shared_ptr<void> hold() const { return owner_.lock(); }

 private:
  void shutdown() override {}

  std::weak_ptr<void> owner_;
};

// What keeps the context of `executor` alive: its runtime, or null when the
// context belongs to no runtime (its owner then answers for its lifetime).
// Call it only where the context is known to be alive.
inline std::shared_ptr<void> hold_context(const boost::asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<ContextAnchor>(context)) return nullptr;
  return boost::asio::use_service<ContextAnchor>(context).hold();
}

}  // namespace app_lib::runtime::detail
