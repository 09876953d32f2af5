#include "state.h"

namespace app_lib {

std::atomic<bool> QUIT_CONFIRMED{false};
std::atomic<bool> ASKING{false};

boost::asio::awaitable<std::expected<void, std::string>> NotificationManager::set_consent(bool consent) {
  consent_ = consent;
  co_return std::expected<void, std::string>{};
}

// Nothing is shown on the desktop, so nothing is asked: permission is
// recorded as granted.
boost::asio::awaitable<std::expected<void, std::string>> NotificationManager::request_permission() {
  permission_ = true;
  co_return std::expected<void, std::string>{};
}

}  // namespace app_lib
