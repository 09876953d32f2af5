#pragma once
// Holds back quitting while notes are being written or waiting in the front
// end's queue: transcripts live in memory only, so a quit loses them. The
// flags QUIT_CONFIRMED and ASKING live in state.h; the exit handling reads
// pending_meeting_ids and starts confirm_quit once per question.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shell/app.h"

namespace app_lib::summary::quit_guard {

inline constexpr std::string_view kQuitMessage =
    "Transcripts are held in memory only, so quitting discards them and these notes can't be written later.";

// Meetings with a registered note job, then the queued ones not yet listed.
std::vector<std::string> pending_meeting_ids();
// Replaces the queue; answers the ids that left it and have no running
// job. Every id that left loses its scrub approval.
std::vector<std::string> notes_set_queued_jobs(std::vector<std::string> meeting_ids);
std::string heading_for(const std::optional<std::string>& name, std::size_t others);
// Opens the quit question without waiting for it. ASKING is reset when the
// answer comes, and also when no answer can ever come (the dialog could not
// be shown, or its callback was dropped), so the guard never keeps the
// application open for good.
boost::asio::awaitable<void> confirm_quit(shell::AppHandle app);
// The quit question's answer callback: clears ASKING, and on consent sets
// QUIT_CONFIRMED and asks the application to exit with code 0. Destroyed
// without having run, it clears ASKING too.
shell::DialogCallback quit_answer_callback(shell::AppHandle app);

}  // namespace app_lib::summary::quit_guard
