#pragma once
// Stopping a running note run from the front end. The command records the
// cancellation itself (guarded by the run's start time and a pending
// status), so a "cancelled": true reply is final whatever the job does next.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "database/app_state.h"

namespace app_lib::summary::commands {

// {"cancelled", "message", "meeting_id"}; "Invalid summary process ID" when
// processId is not an RFC 3339 date-time.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> api_cancel_summary(
    std::shared_ptr<database::AppState> state, std::string meeting_id, std::string process_id);

}  // namespace app_lib::summary::commands
