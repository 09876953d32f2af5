#pragma once
// The question asked before identifying information reaches a notes model,
// and the short-lived per-meeting approvals it records: a start consumes
// its meeting's approval, so the user is asked once per run.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "confidential/redaction.h"
#include "database/app_state.h"
#include "shell/app.h"

namespace app_lib::summary::commands {

using ScrubClock = std::chrono::steady_clock;
// An approval is honoured while strictly younger than this.
inline constexpr std::chrono::seconds kScrubApprovalLifetime{10'800};

inline constexpr std::string_view kProviderRefused =
    "This build only uses a local notes model or a verified private cloud enclave. Other model servers are disabled.";
inline constexpr std::string_view kUnlockFirst = "Unlock your notebook first.";
inline constexpr std::string_view kSessionGone = "Session no longer exists.";
inline constexpr std::string_view kReducedScrubDeclined = "reduced-scrub-declined";

// "builtin-ai" or "nearai", exactly.
bool is_notes_provider(std::string_view provider);

// Removes the meeting's approval in every case; true only for an exact
// match (flags, provider, model name) younger than the lifetime.
bool take_scrub_approval(std::string_view meeting_id, const confidential::ScrubOptions& options,
                         std::string_view provider, std::string_view model_name,
                         ScrubClock::time_point now = ScrubClock::now());
void record_scrub_approval(std::string_view meeting_id, const confidential::ScrubOptions& options,
                           std::string_view provider, std::string_view model_name,
                           ScrubClock::time_point now = ScrubClock::now());
void clear_scrub_approval(std::string_view meeting_id);

std::string notes_destination(std::string_view provider, std::string_view model_name);
// None when every category is scrubbed.
std::optional<std::string> reduced_scrub_confirmation(const confidential::ScrubOptions& options,
                                                      std::string_view destination, std::string_view meeting_title);

// The warning dialog; true only for "Generate notes". A dialog dropped
// without an answer reads as no.
boost::asio::awaitable<bool> confirm_reduced_scrub(shell::AppHandle app, std::string window_label,
                                                  std::string question);

// Empty for none; otherwise trimmed and scrubbed. A failed scrub is an
// error, never the unscrubbed prompt.
std::expected<std::string, std::string> scrubbed_custom_prompt(const std::optional<std::string>& prompt,
                                                               const confidential::ScrubOptions& options);

// Asks the question; true to go ahead.
using ScrubAsker = std::function<boost::asio::awaitable<bool>(std::string question)>;

boost::asio::awaitable<std::expected<void, std::string>> api_confirm_notes_scrub(
    std::shared_ptr<database::AppState> state, std::string meeting_id, std::string provider, std::string model_name,
    std::optional<confidential::ScrubOptions> scrub_options, ScrubAsker ask);

}  // namespace app_lib::summary::commands
