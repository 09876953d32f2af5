#pragma once
// The process-wide registry of note runs being generated: one entry per
// meeting (provider, cancellation token, start time). Its mutex is the
// innermost lock of the summary jobs: held for one map operation only, and
// tokens are cancelled after it is released, so nothing that wakes on a
// token can ever wait for it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/time_format.h"
#include "runtime/cancellation.h"

namespace app_lib::summary::service {

struct NoteJob;  // summary/background_job.h

inline constexpr std::string_view kServiceTarget = "app_lib::summary::service";

struct SummaryService {
  // A fresh token; an earlier run of the meeting is cancelled and replaced.
  static runtime::CancellationToken register_cancellation_token(std::string_view meeting_id,
                                                                common::DateTimeUtc start_time,
                                                                std::string_view provider);
  // Removes the entry only when it is this run's.
  static void cleanup_cancellation_token(std::string_view meeting_id, common::DateTimeUtc start_time);
  // True when this run is registered (its token is then cancelled; the
  // entry stays until the job cleans up). `fired`, when given, learns whether
  // this call was the one that cancelled it.
  static bool cancel_summary(std::string_view meeting_id, common::DateTimeUtc start_time, bool* fired = nullptr);
  // Meeting deleted: forgets its scrub approval, then removes and cancels
  // any run of it.
  static void cancel_session(std::string_view meeting_id);
  static std::optional<std::string> active_run_provider(std::string_view meeting_id, common::DateTimeUtc start_time);
  static std::vector<std::string> active_generation_ids();
  static bool has_active_generation(std::string_view meeting_id);
  static bool has_active_generations();
  static std::optional<std::string> detect_summary_language_from_text(std::string_view transcript);
  // The whole note job of one run (summary/background_job.h); spawned
  // detached by the start command.
  static boost::asio::awaitable<void> process_transcript_background(NoteJob job);
};

}  // namespace app_lib::summary::service
