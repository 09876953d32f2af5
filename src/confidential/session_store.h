#pragma once
// The session transcript store: transcript text lives only here, one
// page-locked buffer per segment, never on disk and never in a log. It holds
// the active session (the recording in progress) and the finished
// transcripts ("held"), each filed under the id of its meeting row, until
// they are discarded. Only statistics, counts and meeting ids leave it,
// apart from the lines and the scrubbed text that note generation asks for.
//
// One mutex guards everything, held only for short sections that wait on
// nothing else; copying a segment into locked memory, scrubbing and counting
// run outside it.
//
// STORE is the process-wide instance; the free functions below act on it.
// Tests build their own SessionStore with injected memory calls and clock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "confidential/redaction.h"
#include "confidential_security/locked_bytes.h"

namespace app_lib::confidential {

inline constexpr std::string_view kPreviousSessionInMemory =
    "The previous session is still in memory. Retry preparing its notes before recording again.";
inline constexpr std::string_view kSessionFailed = "Meeting processing failed; discard the session.";

// Bytes of the locked-memory probe at the start of a session.
inline constexpr std::size_t kLockProbeBytes = 65536;

// One segment as the transcription worker hands it in. The store owns it
// from the call on and wipes `text` on every path.
struct StoredSegment {
  std::string text;
  std::uint64_t sequence = 0;  // arrival order, from a counter that only grows
  double audio_start = 0.0;    // seconds from the start of the recording
  double audio_end = 0.0;
};

struct ProtectedSegment {
  std::uint64_t sequence = 0;
  confidential_security::LockedBytes text;  // exactly as received, not trimmed
  double audio_start = 0.0;
  double audio_end = 0.0;
};

struct SessionStats {
  std::uint64_t segment_count = 0;
  std::uint64_t word_count = 0;
  double last_audio_end_time = 0.0;  // never below 0
  bool operator==(const SessionStats&) const = default;
};
// {"segment_count":…,"word_count":…,"last_audio_end_time":…}
nlohmann::ordered_json to_json(const SessionStats& stats);

struct TranscriptSummary {
  SessionStats stats;
  DetectedCounts detected;
  bool operator==(const TranscriptSummary&) const = default;
};
// {"stats":{…},"detected":{…}}
nlohmann::ordered_json to_json(const TranscriptSummary& summary);

// Maximal runs of characters outside Unicode White_Space. An ill-formed
// UTF-8 sequence counts as a non-space character.
std::uint64_t count_words(std::string_view text);

// Segment count, summed words, and the largest end time from 0.0 on
// (NaN and infinite ends ignored).
SessionStats stats_for(std::span<const ProtectedSegment> segments);

// Locked text the store holds right now, active and held together: what the
// mappings cost, for tests and diagnostics.
struct MemoryInUse {
  std::uint64_t buffers = 0;
  std::uint64_t content_bytes = 0;
  std::uint64_t mapped_bytes = 0;
  bool operator==(const MemoryInUse&) const = default;
};

struct SessionStoreOptions {
  // Must outlive the store and every buffer it made.
  const confidential_security::LockedMemoryOps* memory = &confidential_security::system_locked_memory_ops();
  // Empty: confidential_security::disable_process_dumps.
  std::function<std::expected<void, std::string>()> disable_dumps;
  // Empty: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class SessionStore {
 public:
  explicit SessionStore(SessionStoreOptions options = {});
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Opens a new active session: dumps off, a locked-memory probe, then
  // refuses (kPreviousSessionInMemory) while unfinalised segments remain.
  // Held transcripts stay.
  std::expected<void, std::string> begin_session();
  // Stores one segment and answers the active session's statistics. A blank
  // text is not stored; a sequence number seen before replaces its segment.
  // A failed session refuses (kSessionFailed); a text that cannot be locked
  // fails the session and answers the locking error.
  std::expected<SessionStats, std::string> record_segment(StoredSegment segment);
  // Marks the session failed and wipes its segments.
  void fail_active_session();
  bool active_session_failed() const;
  bool has_active_transcript() const;
  SessionStats session_stats() const;
  // Seconds since begin_session, once; then nothing until the next begin.
  std::optional<double> take_session_elapsed();
  std::optional<std::pair<std::string, SessionStats>> last_finalized_session() const;
  // Takes the active segments, puts them in transcript order and files them
  // under `meeting_id` (replacing an earlier entry) unless there are none or
  // the session failed (then they are wiped). Answers their statistics.
  SessionStats finalize_active_session(std::string_view meeting_id);

  bool has_transcript(std::string_view meeting_id) const;
  std::vector<std::string> held_transcript_ids() const;
  // Copies of the held texts in transcript order, untrimmed. The caller
  // owns (and should wipe) them.
  std::optional<std::vector<std::string>> transcript_lines(std::string_view meeting_id) const;
  // The held texts trimmed, joined with single spaces and scrubbed; nothing
  // when none is held. The error is the redaction's (fail closed).
  std::expected<std::optional<std::string>, std::string> transcript_for_llm(std::string_view meeting_id,
                                                                           const ScrubOptions& options) const;
  std::expected<std::optional<TranscriptSummary>, std::string> transcript_summary(std::string_view meeting_id) const;
  bool discard_transcript(std::string_view meeting_id);
  // Wipes every active and held segment and resets the session (failed and
  // last_finalized cleared); the start instant stays.
  void discard_all();

  MemoryInUse memory_in_use() const;

 private:
  using Segments = std::vector<ProtectedSegment>;
  using Clock = std::chrono::steady_clock;

  // Under mutex_: wipes the active session; the caller drops `out` after
  // unlocking.
  void clear_active_locked(Segments& out);
  // Under mutex_, for the join: the held texts trimmed and joined.
  std::optional<std::string> joined_locked(std::string_view meeting_id) const;
  Clock::time_point now() const;

  SessionStoreOptions options_;

  mutable std::mutex mutex_;
  Segments active_segments_;
  std::optional<std::pair<std::string, SessionStats>> last_finalized_;
  std::optional<Clock::time_point> started_at_;
  std::unordered_map<std::uint64_t, std::size_t> sequence_index_;
  std::map<std::string, Segments, std::less<>> held_;
  SessionStats active_stats_;
  bool failed_ = false;
};

// The process-wide store, created at start and never destroyed (threads
// still running at exit may touch it); the exit handler empties it with
// discard_all.
extern SessionStore& STORE;

std::expected<void, std::string> begin_session();
std::expected<SessionStats, std::string> record_segment(StoredSegment segment);
void fail_active_session();
bool active_session_failed();
bool has_active_transcript();
SessionStats session_stats();
std::optional<double> take_session_elapsed();
std::optional<std::pair<std::string, SessionStats>> last_finalized_session();
SessionStats finalize_active_session(std::string_view meeting_id);
bool has_transcript(std::string_view meeting_id);
std::vector<std::string> held_transcript_ids();
std::optional<std::vector<std::string>> transcript_lines(std::string_view meeting_id);
std::expected<std::optional<std::string>, std::string> transcript_for_llm(std::string_view meeting_id,
                                                                         const ScrubOptions& options);
std::expected<std::optional<TranscriptSummary>, std::string> transcript_summary(std::string_view meeting_id);
bool discard_transcript(std::string_view meeting_id);
void discard_all();

}  // namespace app_lib::confidential
