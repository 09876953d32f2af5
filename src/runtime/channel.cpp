/*
 * Holds the part of the channel that does not depend on the item type: parking a receive until
 * something changes, and waking it. A wake-up carries no item; the receive loop looks again and
 * takes it itself.
 */
#include "runtime/channel.h"

namespace app_lib::runtime::detail {

namespace {
ParkFn park_receiver(ChannelCore* core) {
  return [core](const WaitNodePtr& node) {
    // Rechecked under the mutex: an item sent after the receiver's failed take() must prevent
    // parking, or its wake-up would be missed.
    if (core->has_items_locked() || core->senders == 0 || !core->receiver_alive) return false;
    core->receivers.push_back(node);
    return true;
  };
}
}  // namespace

boost::asio::awaitable<void> wait_channel(std::shared_ptr<ChannelCore> core) {
  ChannelCore* raw = core.get();
  co_await wait(std::move(core), park_receiver(raw));
}

boost::asio::awaitable<WaitResult> wait_channel_for(std::shared_ptr<ChannelCore> core,
                                                    std::chrono::nanoseconds timeout) {
  ChannelCore* raw = core.get();
  co_return co_await wait_for(std::move(core), park_receiver(raw), timeout);
}

void wake_receivers(std::unique_lock<std::mutex> lock, ChannelCore& core) {
  auto parked = core.receivers.take_all();
  lock.unlock();
  for (auto& node : parked) wake(std::move(node));
}

}  // namespace app_lib::runtime::detail
