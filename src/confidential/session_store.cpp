/*
 * Keeps transcript text in locked buffers and turns it into statistics, joined text and redacted
 * text on request. A session runs from begin_session through record_segment calls to
 * finalize_active_session, which sorts the active segments and files them in a map keyed by
 * meeting id, where the transcript readers find them. The active vector, its sequence index and
 * the running totals change together under one mutex; a failure empties them, and the next begin
 * or discard_all lifts it. Buffers leaving the store are moved into locals declared before the
 * lock, so they are released after it.
 */
#include "confidential/session_store.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

#include <nlohmann/json.hpp>

#include "confidential_security/dump_protection.h"
#include "confidential_security/stack_scrub.h"

namespace app_lib::confidential {

namespace {

using confidential_security::LockedBytes;

// Walks UTF-8 one character at a time; an ill-formed sequence comes back as
// a negative code point (never white space).
template <class F>
void for_each_character(std::string_view text, F&& f) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU's U8_NEXT works with int32_t offsets, so the size is clamped before the cast; a larger
  // value could otherwise turn negative and the loop would not run.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t at = 0;
  while (at < length) {
    const std::int32_t start = at;
    UChar32 c = 0;
    // The macro moves `at` past the whole character, so the callback gets the byte range around
    // it: a two-byte character at offset 3 is reported as 3 and 5.
    U8_NEXT(bytes, at, length, c);
    f(static_cast<std::size_t>(start), static_cast<std::size_t>(at), c);
  }
}

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Cuts Unicode white space from both ends by remembering the start of the first other character
// and the end of the last one. For "  hi there " these are 2 and 10, giving the eight bytes "hi
// there". If there is no such character, `first` keeps its initial value and the answer is empty.
// The result is a view into the caller's buffer and must not outlive it.
std::string_view trim(std::string_view text) {
  std::size_t first = text.size();
  std::size_t last = 0;
  for_each_character(text, [&](std::size_t start, std::size_t end, UChar32 c) {
    if (is_space(c)) return;
    if (first == text.size()) first = start;
    last = end;
  });
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}

// The larger of the two, a NaN or infinite candidate ignored: the answer
// must stay a finite JSON number.
double max_end(double current, double candidate) {
  if (!std::isfinite(candidate)) return current;
  return std::max(current, candidate);
}

// Transcript order: ascending start time, ties broken by sequence number. A
// segment whose start is NaN has no place of its own on the time line; it
// goes right after the segment that arrived before it (the first place when
// none did). Every key is then an ordinary number and sequence numbers are
// unique in a session, so the order is strict and total, whatever NaNs the
// segments carry.
void sort_for_transcript(std::vector<ProtectedSegment>& segments) {
  const std::size_t n = segments.size();
  std::vector<std::size_t> by_arrival(n);
  std::iota(by_arrival.begin(), by_arrival.end(), std::size_t{0});
  // Arrival order comes from the sequence numbers, not from the positions in the vector.
  std::ranges::sort(by_arrival, {}, [&](std::size_t i) { return segments[i].sequence; });

  std::vector<double> key(n);
  double previous = -std::numeric_limits<double>::infinity();
  for (const std::size_t i : by_arrival) {
    const double start = segments[i].audio_start;
    // A NaN start borrows the key of the last real start. With starts 4.0, NaN and 2.0 for
    // sequences 1, 2 and 3 the keys are 4.0, 4.0 and 2.0, so the final order is 3, 1, 2.
    key[i] = std::isnan(start) ? previous : start;
    if (!std::isnan(start)) previous = start;
  }

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Comparing the raw starts would break the strict weak ordering that sorting requires, since NaN
  // compares false with everything. Only indices are sorted here; the segments themselves are
  // moved afterwards.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (key[a] != key[b]) return key[a] < key[b];
    return segments[a].sequence < segments[b].sequence;
  });

  std::vector<ProtectedSegment> sorted;
  sorted.reserve(n);
  for (const std::size_t i : order) sorted.push_back(std::move(segments[i]));
  segments = std::move(sorted);
}

// Splits the interval into whole seconds and a nanosecond rest before converting: 90.25 s becomes
// 90 plus 250,000,000 / 1e9. A `to` that is not later than `from` gives 0.0, so the result is
// never negative.
double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0.0;
  const auto elapsed = to - from;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1'000'000'000.0;
}

}  // namespace

// Counts the changes from space to non-space, so runs of spaces and spaces at either end add
// nothing: " hi  there" rises at 'h' and at 't' and gives 2.
std::uint64_t count_words(std::string_view text) {
  std::uint64_t words = 0;
  bool in_word = false;
  for_each_character(text, [&](std::size_t, std::size_t, UChar32 c) {
    const bool space = is_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  });
  return words;
}

// A full pass that recounts each locked text, independent of the running totals kept by
// record_segment.
SessionStats stats_for(std::span<const ProtectedSegment> segments) {
  SessionStats stats;
  stats.segment_count = segments.size();
  for (const ProtectedSegment& segment : segments) {
    stats.word_count += count_words(segment.text.view());
    stats.last_audio_end_time = max_end(stats.last_audio_end_time, segment.audio_end);
  }
  return stats;
}

// ordered_json keeps the keys in insertion order, where the default nlohmann object would sort
// them by name.
nlohmann::ordered_json to_json(const SessionStats& stats) {
  return nlohmann::ordered_json{{"segment_count", stats.segment_count},
                                {"word_count", stats.word_count},
                                {"last_audio_end_time", stats.last_audio_end_time}};
}

nlohmann::ordered_json to_json(const TranscriptSummary& summary) {
  return nlohmann::ordered_json{{"stats", to_json(summary.stats)}, {"detected", to_json(summary.detected)}};
}

// --- SessionStore ------------------------------------------------------------------------

SessionStore::SessionStore(SessionStoreOptions options) : options_(std::move(options)) {}

SessionStore::Clock::time_point SessionStore::now() const {
  return options_.clock ? options_.clock() : Clock::now();
}

// Hands the segments to the caller instead of destroying them here, because destroying them under
// the mutex would make other threads wait for the wiping. The index and totals describe the
// vector, so they are reset with it; failed_, last_finalized_ and started_at_ are left to the
// caller.
void SessionStore::clear_active_locked(Segments& out) {
  out = std::move(active_segments_);
  active_segments_.clear();
  sequence_index_.clear();
  active_stats_ = {};
}

// The dump switch and the probe run before the mutex is taken, and any error returns before
// session state changes. A failed session does not block a new one, since failing it has already
// emptied the active segments.
std::expected<void, std::string> SessionStore::begin_session() {
  auto dumps_off = options_.disable_dumps ? options_.disable_dumps() : confidential_security::disable_process_dumps();
  if (!dumps_off) return std::unexpected(std::move(dumps_off.error()));

  // Static storage keeps these 65536 bytes off the stack.
  static constexpr std::array<std::byte, kLockProbeBytes> kZeros{};
  if (auto probe = LockedBytes::create(std::span<const std::byte>(kZeros), *options_.memory); !probe) {
    return std::unexpected(std::move(probe.error()));
  }

  std::lock_guard lock(mutex_);
  if (!active_segments_.empty()) return std::unexpected(std::string(kPreviousSessionInMemory));
  failed_ = false;
  last_finalized_.reset();
  active_stats_ = {};
  sequence_index_.clear();
  started_at_ = now();
  return {};
}

// Takes the mutex twice: briefly to refuse a failed session, then to store the result. Locking
// memory, counting and trimming happen in between, so a long text does not hold up other callers.
std::expected<SessionStats, std::string> SessionStore::record_segment(StoredSegment segment) {
  // Counting and trimming walk the text through ICU.
  const confidential_security::StackScrub scrub;
  {
    std::lock_guard lock(mutex_);
    if (failed_) {
      wipe_string(segment.text);
      return std::unexpected(std::string(kSessionFailed));
    }
  }

  auto locked = LockedBytes::create(std::string_view(segment.text), *options_.memory);
  wipe_string(segment.text);
  if (!locked) {
    // Must be called without the mutex, which fail_active_session takes itself and which is not
    // recursive.
    fail_active_session();
    return std::unexpected(std::move(locked.error()));
  }

  // Works on the locked copy, because the plain text has been wiped by now.
  const std::uint64_t words = count_words(locked->view());
  const bool blank = trim(locked->view()).empty();

  // Whatever leaves the store is dropped (wiped, unmapped) after the lock.
  std::optional<LockedBytes> dropped;
  // Declared after `dropped` on purpose: locals are destroyed in reverse order, so the mutex is
  // released first.
  std::lock_guard lock(mutex_);
  if (blank) {
    dropped.emplace(std::move(*locked));
    return active_stats_;
  }
  // The new words are added before it is known whether this is a replacement; the branch below
  // then subtracts the old ones. With a total of 10, a new text of 5 words replacing one of 3
  // gives 10 + 5 - 3 = 12.
  active_stats_.word_count += words;
  active_stats_.last_audio_end_time = max_end(active_stats_.last_audio_end_time, segment.audio_end);

  ProtectedSegment stored{segment.sequence, std::move(*locked), segment.audio_start, segment.audio_end};
  // The index maps a sequence number to a position in active_segments_. Positions stay valid
  // because the vector is only appended to, overwritten in place or emptied as a whole together
  // with the index.
  if (auto it = sequence_index_.find(segment.sequence); it != sequence_index_.end()) {
    ProtectedSegment& previous = active_segments_[it->second];
    active_stats_.word_count -= count_words(previous.text.view());
    // Moved out before the assignment, which would otherwise release the old buffer while the
    // mutex is held.
    dropped.emplace(std::move(previous.text));
    previous = std::move(stored);
    double end = 0.0;
    // A maximum cannot be undone by subtraction: if the replaced segment held the latest end, the
    // value must come from the segments that remain.
    for (const ProtectedSegment& s : active_segments_) end = max_end(end, s.audio_end);
    active_stats_.last_audio_end_time = end;
  } else {
    // The current size is the position push_back is about to fill, so this has to come first.
    sequence_index_.emplace(segment.sequence, active_segments_.size());
    active_segments_.push_back(std::move(stored));
    active_stats_.segment_count += 1;
  }
  return active_stats_;
}

void SessionStore::fail_active_session() {
  Segments dropped;
  std::lock_guard lock(mutex_);
  failed_ = true;
  clear_active_locked(dropped);
}

bool SessionStore::active_session_failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

bool SessionStore::has_active_transcript() const {
  std::lock_guard lock(mutex_);
  return !active_segments_.empty();
}

SessionStats SessionStore::session_stats() const {
  std::lock_guard lock(mutex_);
  return active_stats_;
}

std::optional<double> SessionStore::take_session_elapsed() {
  // Read before locking, so time spent waiting for the mutex is not counted. If begin_session sets
  // a later start meanwhile, seconds_between answers 0.0.
  const auto at = now();
  std::lock_guard lock(mutex_);
  if (!started_at_) return std::nullopt;
  const double seconds = seconds_between(*started_at_, at);
  // Clearing the start is what makes a second call answer nothing.
  started_at_.reset();
  return seconds;
}

std::optional<std::pair<std::string, SessionStats>> SessionStore::last_finalized_session() const {
  std::lock_guard lock(mutex_);
  return last_finalized_;
}

SessionStats SessionStore::finalize_active_session(std::string_view meeting_id) {
  Segments dropped;
  Segments replaced;
  std::lock_guard lock(mutex_);
  Segments taken;
  // For a failed session `taken` stays empty, so the statistics are all zero and nothing is filed.
  // failed_ itself stays set until begin_session or discard_all.
  if (failed_) {
    clear_active_locked(dropped);
  } else {
    taken = std::move(active_segments_);
    active_segments_.clear();
  }
  sort_for_transcript(taken);
  const SessionStats stats = stats_for(taken);
  active_stats_ = {};
  sequence_index_.clear();
  // With nothing to file, an earlier transcript under the same id is kept.
  if (!taken.empty()) {
    if (auto it = held_.find(meeting_id); it != held_.end()) {
      replaced = std::move(it->second);
      it->second = std::move(taken);
    } else {
      held_.emplace(std::string(meeting_id), std::move(taken));
    }
  }
  // Recorded even for an empty or failed session, then with zero statistics.
  last_finalized_.emplace(std::string(meeting_id), stats);
  return stats;
}

bool SessionStore::has_transcript(std::string_view meeting_id) const {
  std::lock_guard lock(mutex_);
  return held_.contains(meeting_id);
}

std::vector<std::string> SessionStore::held_transcript_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(held_.size());
  // std::map iterates by key, so the ids come out in ascending order.
  for (const auto& entry : held_) ids.push_back(entry.first);
  return ids;
}

std::optional<std::vector<std::string>> SessionStore::transcript_lines(std::string_view meeting_id) const {
  const confidential_security::StackScrub scrub;
  std::lock_guard lock(mutex_);
  auto it = held_.find(meeting_id);
  if (it == held_.end()) return std::nullopt;
  std::vector<std::string> lines;
  lines.reserve(it->second.size());
  for (const ProtectedSegment& segment : it->second) lines.emplace_back(segment.text.view());
  return lines;
}

// The views in `parts` point into the held buffers, so the mutex must stay locked until the join
// is complete. The result is an ordinary string outside locked memory, which the callers wipe
// after use.
std::optional<std::string> SessionStore::joined_locked(std::string_view meeting_id) const {
  auto it = held_.find(meeting_id);
  if (it == held_.end()) return std::nullopt;
  std::vector<std::string_view> parts;
  parts.reserve(it->second.size());
  std::size_t size = 0;
  for (const ProtectedSegment& segment : it->second) {
    parts.push_back(trim(segment.text.view()));
    // One extra byte per part covers the separators: "Hi" and "there all" reserve 3 + 10 = 13
    // bytes for a joined text of 12.
    size += parts.back().size() + 1;
  }
  // Sized once, so no partial copy is left behind by a growing buffer.
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) joined.push_back(' ');
    joined.append(parts[i]);
  }
  return joined;
}

std::expected<std::optional<std::string>, std::string> SessionStore::transcript_for_llm(
    std::string_view meeting_id, const ScrubOptions& options) const {
  // The redaction's matching and replacing run below this frame.
  const confidential_security::StackScrub scrub;
  std::optional<std::string> joined;
  {
    std::lock_guard lock(mutex_);
    joined = joined_locked(meeting_id);
  }
  // An unknown id is a successful answer holding an empty optional, which keeps it apart from a
  // redaction error.
  if (!joined) return std::optional<std::string>{};
  auto scrubbed = scrub_pii_with(*joined, options);
  // Wiped before the result is checked, so the success and error paths both clear the unredacted
  // text.
  wipe_string(*joined);
  if (!scrubbed) return std::unexpected(std::move(scrubbed.error()));
  return std::optional<std::string>(std::move(*scrubbed));
}

std::expected<std::optional<TranscriptSummary>, std::string> SessionStore::transcript_summary(
    std::string_view meeting_id) const {
  const confidential_security::StackScrub scrub;
  std::optional<std::string> joined;
  SessionStats stats;
  {
    std::lock_guard lock(mutex_);
    joined = joined_locked(meeting_id);
    // Taken under the same lock as the join, so statistics and counts describe the same transcript
    // even if it is replaced right afterwards. The find cannot miss, because the join has just
    // found the entry.
    if (joined) stats = stats_for(held_.find(meeting_id)->second);
  }
  if (!joined) return std::optional<TranscriptSummary>{};
  auto counts = count_pii(*joined);
  wipe_string(*joined);
  if (!counts) return std::unexpected(std::move(counts.error()));
  return std::optional<TranscriptSummary>(TranscriptSummary{stats, *counts});
}

bool SessionStore::discard_transcript(std::string_view meeting_id) {
  Segments dropped;
  std::lock_guard lock(mutex_);
  auto it = held_.find(meeting_id);
  if (it == held_.end()) return false;
  // The segments are moved out first, so erasing the entry releases no locked buffer under the
  // mutex.
  dropped = std::move(it->second);
  held_.erase(it);
  return true;
}

void SessionStore::discard_all() {
  Segments dropped_active;
  std::map<std::string, Segments, std::less<>> dropped_held;
  std::lock_guard lock(mutex_);
  clear_active_locked(dropped_active);
  // Swapping empties the map in one cheap step and leaves the wiping until after the unlock.
  dropped_held.swap(held_);
  failed_ = false;
  last_finalized_.reset();
}

MemoryInUse SessionStore::memory_in_use() const {
  std::lock_guard lock(mutex_);
  MemoryInUse use;
  auto add = [&use](const Segments& segments) {
    for (const ProtectedSegment& segment : segments) {
      use.buffers += 1;
      use.content_bytes += segment.text.size();
      use.mapped_bytes += segment.text.mapped_size();
    }
  };
  add(active_segments_);
  for (const auto& entry : held_) add(entry.second);
  return use;
}

// --- The process-wide store -----------------------------------------------------------------

SessionStore& STORE = *new SessionStore();

std::expected<void, std::string> begin_session() { return STORE.begin_session(); }
std::expected<SessionStats, std::string> record_segment(StoredSegment segment) {
  // Moved on, so a heap-allocated text is handed over rather than duplicated.
  return STORE.record_segment(std::move(segment));
}
void fail_active_session() { STORE.fail_active_session(); }
bool active_session_failed() { return STORE.active_session_failed(); }
bool has_active_transcript() { return STORE.has_active_transcript(); }
SessionStats session_stats() { return STORE.session_stats(); }
std::optional<double> take_session_elapsed() { return STORE.take_session_elapsed(); }
std::optional<std::pair<std::string, SessionStats>> last_finalized_session() {
  return STORE.last_finalized_session();
}
SessionStats finalize_active_session(std::string_view meeting_id) {
  return STORE.finalize_active_session(meeting_id);
}
bool has_transcript(std::string_view meeting_id) { return STORE.has_transcript(meeting_id); }
std::vector<std::string> held_transcript_ids() { return STORE.held_transcript_ids(); }
std::optional<std::vector<std::string>> transcript_lines(std::string_view meeting_id) {
  return STORE.transcript_lines(meeting_id);
}
std::expected<std::optional<std::string>, std::string> transcript_for_llm(std::string_view meeting_id,
                                                                         const ScrubOptions& options) {
  return STORE.transcript_for_llm(meeting_id, options);
}
std::expected<std::optional<TranscriptSummary>, std::string> transcript_summary(std::string_view meeting_id) {
  return STORE.transcript_summary(meeting_id);
}
bool discard_transcript(std::string_view meeting_id) { return STORE.discard_transcript(meeting_id); }
void discard_all() { STORE.discard_all(); }

}  // namespace app_lib::confidential
