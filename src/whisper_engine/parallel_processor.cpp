/*
 * Runs a batch of audio chunks through several transcribers at once, on detached threads that
 * share one Core with the processor. Starting a batch first passes the model and resource checks,
 * then fills the queue and spawns the workers and a resource watch. Workers move each chunk from
 * the pending or retry list to the processing map and on to completed, failed or back to retry,
 * and report by events. Stop and pause are flags under the Core's mutex, which threads read
 * between chunks, while two atomics cut a running decode short. Since the threads are detached,
 * stopping waits on per-thread outcomes, and the exit path waits on a process-wide thread count.
 */
#include "whisper_engine/parallel_processor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <format>
#include <mutex>
#include <thread>

#include "common/capped_text.h"
#include "common/log.h"
#include "lib.h"
#include "whisper_engine/commands.h"

namespace app_lib::whisper_engine {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;
constexpr std::string_view kTarget = kProcessorTarget;
// Upper bound on a processor's workers. The number that really starts can be lower, as the
// monitor's count also limits it.
constexpr std::size_t kWorkerCap = 4;

// --- Live thread bookkeeping ---------------------------------------------------------

struct ThreadCount {
  std::mutex mutex;
  std::condition_variable changed;
  // Number of existing tickets, changed only under the mutex.
  std::size_t live = 0;
};
ThreadCount& thread_count() {
  static ThreadCount* count = new ThreadCount;  // outlives every thread, even at exit
  return *count;
}

// Counts one batch thread for as long as the ticket exists. A copy would not raise the count but
// its destructor would lower it, so share a ticket by pointer and never copy it.
struct ThreadTicket {
  ThreadTicket() {
    std::lock_guard lock(thread_count().mutex);
    ++thread_count().live;
  }
  ~ThreadTicket() {
    std::lock_guard lock(thread_count().mutex);
    --thread_count().live;
    // Waiters test for zero themselves, so waking them on each decrement is harmless.
    thread_count().changed.notify_all();
  }
};

// --- Whisper-backed transcriber ------------------------------------------------------

class WhisperTranscriber final : public ChunkTranscriber {
 public:
  explicit WhisperTranscriber(WhisperEngine engine) : engine_(std::move(engine)) {}
  std::expected<std::string, std::string> transcribe(std::vector<float> samples, std::optional<std::string> language,
                                                     const AbortCheck& abort) override {
    return engine_.transcribe_audio(std::move(samples), std::move(language), abort);
  }

 private:
  // Owned by value: each worker's factory call builds its own engine, so no two workers share a
  // loaded model, and it goes away with the worker's transcriber.
  WhisperEngine engine_;
};

std::expected<double, std::string> read_f64(const ordered_json& v) { return common::get_f64(v); }

}  // namespace

// The returned function does the whole set-up on each call, on the calling worker's thread.
// Workers therefore load their models side by side, and memory use grows with their number.
TranscriberFactory whisper_transcriber_factory() {
  return [](const std::string& model_name) -> std::expected<std::shared_ptr<ChunkTranscriber>, std::string> {
    auto engine = WhisperEngine::new_with_models_dir(get_models_directory());
    if (!engine) return std::unexpected("Failed to create WhisperEngine: " + engine.error());
    engine->discover_models();
    if (auto loaded = engine->load_model(model_name); !loaded) {
      return std::unexpected(std::format("Failed to load model {}: {}", model_name, loaded.error()));
    }
    return std::make_shared<WhisperTranscriber>(std::move(*engine));
  };
}

// Looks the model up with a short-lived engine and loads nothing, so a start can be refused
// cheaply before any thread exists. The first entry with the same name decides.
ModelCheck whisper_model_check() {
  return [](const std::string& model_name) -> std::expected<void, std::string> {
    auto engine = WhisperEngine::new_with_models_dir(get_models_directory());
    if (!engine) return std::unexpected("Failed to create WhisperEngine: " + engine.error());
    for (const auto& info : engine->discover_models()) {
      if (info.name != model_name) continue;
      switch (info.status.kind) {
        case ModelStatus::Kind::Available: return {};
        case ModelStatus::Kind::Missing: return std::unexpected(std::format("Model {} is not downloaded", model_name));
        case ModelStatus::Kind::Downloading:
          return std::unexpected(std::format("Model {} is currently downloading", model_name));
        case ModelStatus::Kind::Error:
          return std::unexpected(std::format("Model {} has error: {}", model_name, info.status.error));
        case ModelStatus::Kind::Corrupted:
          return std::unexpected(std::format("Model {} is corrupted and cannot be loaded", model_name));
      }
    }
    // Only this message wraps the name in Capped: the other cases echo a name that equals a
    // discovered one, while here it can be whatever text the caller passed.
    return std::unexpected(std::format("Model {} not found", common::Capped{model_name}));
  };
}

std::size_t live_batch_threads() {
  std::lock_guard lock(thread_count().mutex);
  return thread_count().live;
}

bool wait_for_batch_threads(std::chrono::milliseconds limit) {
  std::unique_lock lock(thread_count().mutex);
  // The predicate is tested before sleeping, so with no threads left this returns true at once,
  // and a limit of 0 ms works as a plain check.
  return thread_count().changed.wait_for(lock, limit, [] { return thread_count().live == 0; });
}

// --- Records -------------------------------------------------------------------------------

std::expected<AudioChunk, std::string> AudioChunk::decode(const ordered_json& value) {
  static constexpr std::string_view kExpected = "struct AudioChunk";
  // The position of a name is the index that `field` switches on and also its place in the array
  // form, so this list and the cases must change together.
  static constexpr std::string_view kNames[] = {"id", "data", "sample_rate", "start_time_ms", "duration_ms"};
  AudioChunk chunk;
  // Decodes one value into the member with that index. Both input forms go through it, so they
  // accept the same values and give the same errors.
  auto field = [&](std::size_t index, const ordered_json& v) -> std::expected<void, std::string> {
    switch (index) {
      case 0: {
        auto id = common::get_u32(v);
        if (!id) return std::unexpected(id.error());
        chunk.id = *id;
        return {};
      }
      case 1: {
        if (!v.is_array()) return std::unexpected(common::invalid_type(v, "a sequence"));
        chunk.data.reserve(v.size());
        for (const auto& sample : v) {
          auto f = common::get_f32(sample);
          if (!f) return std::unexpected(f.error());
          chunk.data.push_back(*f);
        }
        return {};
      }
      case 2: {
        auto rate = common::get_u32(v);
        if (!rate) return std::unexpected(rate.error());
        chunk.sample_rate = *rate;
        return {};
      }
      case 3: {
        auto start = read_f64(v);
        if (!start) return std::unexpected(start.error());
        chunk.start_time_ms = *start;
        return {};
      }
      // Index 4, the duration: both loops below pass only 0 to 4.
      default: {
        auto duration = read_f64(v);
        if (!duration) return std::unexpected(duration.error());
        chunk.duration_ms = *duration;
        return {};
      }
    }
  };
  if (value.is_array()) {
    // The array form has no names to match, so its length must be exact: four values give "invalid
    // length 4, expected struct AudioChunk with 5 elements".
    if (value.size() != 5) {
      return std::unexpected(std::format("invalid length {}, expected {} with 5 elements", value.size(), kExpected));
    }
    for (std::size_t i = 0; i < 5; ++i) {
      if (auto ok = field(i, value[i]); !ok) return std::unexpected(ok.error());
    }
    return chunk;
  }
  if (!value.is_object()) return std::unexpected(common::invalid_type(value, kExpected));
  bool seen[5] = {};
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::size_t i = 0; i < 5; ++i) {
      // A key that matches none of the five names falls through the inner loop and is skipped.
      if (it.key() != kNames[i]) continue;
      // A repeated name is refused instead of letting the later value win.
      if (seen[i]) return std::unexpected(common::duplicate_field(kNames[i]));
      seen[i] = true;
      if (auto ok = field(i, it.value()); !ok) return std::unexpected(ok.error());
    }
  }
  // Reports the first gap in the order of kNames, not of the input: with sample_rate and
  // duration_ms both absent, the error names sample_rate.
  for (std::size_t i = 0; i < 5; ++i) {
    if (!seen[i]) return std::unexpected(common::missing_field(kNames[i]));
  }
  return chunk;
}

// The keys are the five names that decode requires, so a rename made in only one of the two places
// would break reading this output back.
ordered_json AudioChunk::to_json() const {
  ordered_json samples = ordered_json::array();
  for (float f : data) samples.push_back(common::f32_json(f));
  return ordered_json{{"id", id},
                      {"data", std::move(samples)},
                      {"sample_rate", sample_rate},
                      {"start_time_ms", start_time_ms},
                      {"duration_ms", duration_ms}};
}

ordered_json ProcessingStatus::to_json() const {
  return ordered_json{{"total_chunks", total_chunks},         {"pending_chunks", pending_chunks},
                      {"processing_chunks", processing_chunks}, {"completed_chunks", completed_chunks},
                      {"failed_chunks", failed_chunks},       {"retry_queue_size", retry_queue_size},
                      {"is_paused", is_paused},               {"is_stopped", is_stopped}};
}

// --- Shared core ------------------------------------------------------------------------------

struct ParallelProcessor::Core {
  // The config, monitor and seams are set in the constructor and then read by the threads without
  // the mutex, so they must not change later. Several workers may call the seams at the same
  // moment, so injected functions must allow that.
  ParallelConfig config;
  std::shared_ptr<SystemMonitor> monitor;
  ProcessorSeams seams;
  runtime::Sender<ProcessingEvent> events;

  // The queue and the flags share one mutex: every section is short and
  // never waits inside.
  mutable std::mutex mutex;
  // Workers waiting for a permit, paused or idle workers and the watch all sleep on this one
  // variable, hence notify_all: waking a single sleeper could pick one whose condition has not
  // changed.
  std::condition_variable wake;  // flag changes and freed permits
  // Taken from the back, so the last chunk handed in runs first: ids 0, 1, 2 are started as 2, 1,
  // 0.
  std::vector<AudioChunk> pending;
  // Copies of the chunks now in workers' hands. This map and the two below are keyed by chunk id,
  // so ids must be unique within a batch or two chunks would share one entry.
  std::unordered_map<std::uint32_t, AudioChunk> processing;
  std::unordered_map<std::uint32_t, TranscriptionResult> completed;
  std::unordered_map<std::uint32_t, ProcessingError> failed;
  // The number is how many attempts at the chunk have failed so far.
  std::vector<std::pair<AudioChunk, std::uint32_t>> retry_queue;
  bool is_paused = false;
  bool is_stopped = false;
  // Free worker slots, set to max_workers by create before any thread can wait for one.
  std::size_t permits = 0;
  // Ends running decodes at once (the application is going away).
  std::atomic<bool> shutting_down{false};
  // Ends this start's running decodes (a new start or set-up replaces it).
  std::atomic<bool> abandon{false};

  Core(ParallelConfig c, std::shared_ptr<SystemMonitor> m, ProcessorSeams s, runtime::Sender<ProcessingEvent> tx)
      : config(std::move(c)), monitor(std::move(m)), seams(std::move(s)), events(std::move(tx)) {}

  void send(ProcessingEvent::Kind kind, decltype(ProcessingEvent::payload) payload = {}) {
    (void)events.send(ProcessingEvent{kind, std::move(payload)});  // nobody may listen: ignored
  }
  bool stopped() const {
    std::lock_guard lock(mutex);
    return is_stopped;
  }
  void set_paused(bool paused) {
    {
      // The flag changes under the mutex so that a thread that has just tested it and is about to
      // sleep cannot miss the wake-up that follows.
      std::lock_guard lock(mutex);
      is_paused = paused;
    }
    wake.notify_all();
  }
};

// One start's worker: its thread's outcome, awaited by stop.
struct ParallelProcessor::Worker {
  // Takes the place of joining a detached thread. The thread and the processor share it, so it
  // stays valid whichever of them goes first.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<std::string> failure;  // the thread ended by an exception
  };
  std::uint32_t id = 0;
  std::shared_ptr<Outcome> handle;
};

namespace {

using Core = ParallelProcessor::Core;

// Processes registered for the shutdown at exit.
struct CoreRegistry {
  std::mutex mutex;
  // Weak, so being listed here does not keep a finished batch and its audio alive.
  std::vector<std::weak_ptr<Core>> cores;
};
CoreRegistry& registry() {
  static CoreRegistry* r = new CoreRegistry;
  return *r;
}

// Makes one attempt at a chunk. The returned string is the transcript when `ok` is true and the
// error text otherwise. It changes no queue; worker_loop records the outcome and decides on a
// retry.
std::string process_chunk_safely(Core& core, ChunkTranscriber* transcriber, std::uint32_t worker_id,
                                 const AudioChunk& chunk, bool& ok) {
  ok = false;
  common::log::debug(kTarget, "Worker {} processing chunk {} ({:.1f}s audio)", worker_id, chunk.id,
                     chunk.duration_ms / 1000.0);
  if (transcriber == nullptr) return std::format("WhisperEngine not loaded for worker {}", worker_id);
  // Asked again for each chunk, so a changed preference applies from the next chunk on, even in
  // the middle of a batch.
  std::optional<std::string> language = core.seams.language ? core.seams.language() : std::nullopt;
  // Each attempt gets a fresh limit: with the default 120 s, a retry again has the full 120 s.
  const auto deadline = core.seams.clock() + core.config.chunk_time_limit;
  bool timed_out = false;
  // Captures locals by reference, so it may be called only while transcribe runs. Shutdown and
  // abandon return true without setting timed_out, so a decode ended that way is not reported as a
  // timeout.
  AbortCheck abort = [&core, &deadline, &timed_out] {
    if (core.shutting_down.load(std::memory_order_relaxed) || core.abandon.load(std::memory_order_relaxed)) return true;
    if (core.seams.clock() >= deadline) timed_out = true;
    return timed_out;
  };
  auto text = transcriber->transcribe(chunk.data, std::move(language), abort);
  // Once the abort check has seen the deadline, even a returned text counts as a timeout. An error
  // that arrives after the deadline is also put down to it, but a late text is kept if the check
  // never noticed: one finished at 121 s still counts.
  if (timed_out || (!text && core.seams.clock() >= deadline)) return std::format("Transcription timeout for chunk {}", chunk.id);
  if (!text) return std::format("Transcription failed for chunk {}: {}", chunk.id, text.error());
  ok = true;
  return std::move(*text);
}

// The life of one worker: take a permit, load the model, then take chunks until a stop or until no
// work can appear any more.
void worker_loop(const std::shared_ptr<Core>& core, std::uint32_t id, const std::string& model_name) {
  // A permit for the whole life of the worker: never more than max_workers run.
  {
    std::unique_lock lock(core->mutex);
    core->wake.wait(lock, [&] { return core->permits > 0; });
    --core->permits;
  }
  // Gives the permit back on each way out, including a failed model load or an exception. Without
  // that, later workers could wait for ever in the permit wait above.
  struct PermitReturn {
    Core& core;
    ~PermitReturn() {
      {
        std::lock_guard lock(core.mutex);
        ++core.permits;
      }
      core.wake.notify_all();
    }
  } permit{*core};

  common::log::info(kTarget, "Worker {} started", id);
  core->send(ProcessingEvent::Kind::WorkerStarted, id);

  // The stop flag is not read during the load, so a stop raised meanwhile takes effect at the top
  // of the loop, and stop_processing waits that long.
  auto transcriber = core->seams.make_transcriber(model_name);
  if (!transcriber) {
    common::log::debug(kTarget, "Worker {} ended: {}", id, transcriber.error());
    return;
  }
  common::log::info(kTarget, "Worker {} loaded model {}", id, model_name);

  for (;;) {
    {
      std::unique_lock lock(core->mutex);
      // Leaves untaken chunks where they are, so the status still shows them after a stop.
      if (core->is_stopped) break;
      // While paused: a stop ends the wait, and one more chunk may still run.
      while (core->is_paused && !core->is_stopped) core->wake.wait_for(lock, core->config.poll_interval);
    }
    std::optional<AudioChunk> chunk;
    std::uint32_t retries = 0;
    {
      std::lock_guard lock(core->mutex);
      // Retries go before new chunks, so a failed chunk is usually tried again right away and not
      // at the end of the batch.
      if (!core->retry_queue.empty()) {
        chunk = std::move(core->retry_queue.back().first);
        retries = core->retry_queue.back().second;
        core->retry_queue.pop_back();
      } else if (!core->pending.empty()) {
        chunk = std::move(core->pending.back());
        core->pending.pop_back();
      }
      // Done in the same locked section as the removal. Otherwise an idle worker could find all
      // three containers empty while this chunk is in transit, and end too early.
      if (chunk) core->processing.insert_or_assign(chunk->id, *chunk);
    }
    if (!chunk) {
      std::unique_lock lock(core->mutex);
      // An empty queue is not enough to finish: a chunk still being processed elsewhere may fail
      // and come back for a retry.
      if (core->pending.empty() && core->retry_queue.empty() && core->processing.empty()) break;
      // Finishing or requeuing a chunk does not signal `wake`, so the timed wait is what lets an
      // idle worker notice it, at the latest after poll_interval.
      core->wake.wait_for(lock, core->config.poll_interval);
      continue;
    }

    const auto began = core->seams.clock();
    bool ok = false;
    std::string outcome = process_chunk_safely(*core, transcriber->get(), id, *chunk, ok);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(core->seams.clock() - began);
    if (ok) common::log::debug(kTarget, "Worker {} completed chunk {} in {}ms", id, chunk->id, elapsed.count());

    // Held to the end of the pass, so the chunk leaves `processing` and enters its next container
    // in one step, and the event goes out before another thread can see the new state.
    std::lock_guard lock(core->mutex);
    core->processing.erase(chunk->id);
    if (ok) {
      TranscriptionResult result{std::move(outcome), model_name, std::nullopt,
                                 static_cast<std::uint64_t>(elapsed.count()), chunk->start_time_ms, chunk->id};
      core->completed.insert_or_assign(chunk->id, result);
      core->send(ProcessingEvent::Kind::ChunkCompleted, std::move(result));
    } else {
      // With max_retries 3, attempts fail with `retries` at 0, 1 and 2 and are queued again. The
      // fourth fails with 3 and is final.
      const bool again = retries < core->config.max_retries;
      // Built before the chunk is moved into the retry queue, since it needs the chunk's id. Its
      // retry_count is the count before this failure.
      ProcessingError error{std::move(outcome), chunk->id, retries, again};
      if (again) {
        common::log::warn(kTarget, "Worker {} failed chunk {}, queued for retry {}/{}", id, chunk->id, retries + 1,
                          core->config.max_retries);
        core->retry_queue.emplace_back(std::move(*chunk), retries + 1);
      } else {
        common::log::error(kTarget, "Worker {} permanently failed chunk {} after {} retries", id, chunk->id, retries);
        core->failed.insert_or_assign(error.chunk_id, error);
      }
      core->send(ProcessingEvent::Kind::ChunkFailed, std::move(error));
    }
  }
  common::log::info(kTarget, "Worker {} stopped", id);
  core->send(ProcessingEvent::Kind::WorkerStopped, id);
}

// Checks the resources once per interval until stopped, pausing the batch on a constraint and
// resuming it when the constraint is gone. It does not end with the workers, only with a stop.
void monitor_loop(const std::shared_ptr<Core>& core) {
  // Starts at the current time, so the spacing also holds off the first pause: by default, checks
  // at about 10 s and 20 s cannot pause, and one later than 30 s can.
  auto last_pause = core->seams.clock();
  for (;;) {
    {
      std::unique_lock lock(core->mutex);
      if (core->is_stopped) return;
      // The predicate looks only at the stop flag, so pause, resume and permit signals do not
      // shorten the interval, while a stop ends it at once.
      core->wake.wait_for(lock, std::chrono::milliseconds(core->config.monitor_interval_ms),
                          [&] { return core->is_stopped; });
      if (core->is_stopped) return;
    }
    // Runs without the mutex, so a slow check does not hold up the workers.
    auto status = core->monitor->check_resource_constraints();
    if (!status) {
      common::log::error(kTarget, "Failed to check system resources: {}", status.error());
      // A failed check leaves the pause flag as it is, and the next interval tries again.
      continue;
    }
    if (!status->can_proceed) {
      // Spaces out pauses, not resumes, so a load that hovers around the limit cannot pause the
      // batch at each check.
      if (core->seams.clock() - last_pause <= core->config.auto_pause_spacing) continue;
      const std::string reason = status->get_primary_constraint().value_or("Resource constraints violated");
      common::log::warn(kTarget, "Resource constraint detected: {}", reason);
      core->send(ProcessingEvent::Kind::ResourceConstraint, reason);
      core->set_paused(true);
      core->send(ProcessingEvent::Kind::ProcessingPaused);
      last_pause = core->seams.clock();
    } else {
      bool paused = false;
      {
        std::lock_guard lock(core->mutex);
        // Copied out so that the lock is released before set_paused, which locks the same
        // non-recursive mutex and would otherwise deadlock.
        paused = core->is_paused;
      }
      if (paused) {
        common::log::info(kTarget, "Resources available, auto-resuming processing");
        core->set_paused(false);
        core->send(ProcessingEvent::Kind::ProcessingResumed);
      }
    }
  }
}

// Runs `body` on a detached thread that keeps the core alive; `outcome`
// (if any) learns when it ends and whether it ended by an exception.
void spawn_thread(std::shared_ptr<Core> core, std::shared_ptr<ParallelProcessor::Worker::Outcome> outcome,
                  std::function<void(const std::shared_ptr<Core>&)> body) {
  // Taken before the thread exists, so wait_for_batch_threads cannot see zero between the spawn
  // and the thread's first step. If the thread cannot be created, the ticket goes with the closure
  // and the count falls back.
  auto ticket = std::make_shared<ThreadTicket>();
  std::thread([core = std::move(core), outcome = std::move(outcome), body = std::move(body),
               ticket = std::move(ticket)]() mutable {
    std::optional<std::string> failure;
    // An exception that leaves a thread's function ends the whole process, so it is turned into
    // text for the outcome.
    try {
      body(core);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (outcome) {
      std::lock_guard lock(outcome->mutex);
      // Set only after `body` has returned, so whoever sees it knows that the worker's permit is
      // back and its transcriber is released.
      outcome->done = true;
      outcome->failure = std::move(failure);
      outcome->done_cv.notify_all();
    } else if (failure) {
      common::log::error(kTarget, "Resource monitoring ended: {}", *failure);
    }
    // If the processor is already gone, this may be the last reference, and the core is then
    // destroyed here on this thread.
    core.reset();
    ticket.reset();  // last: the thread counts as ended once the core is let go
  }).detach();
}

}  // namespace

// --- Processor ----------------------------------------------------------------------------------

ParallelProcessor::ParallelProcessor(std::shared_ptr<Core> core) : core_(std::move(core)) {}
// Defined here because Worker and Core are incomplete in the header. It neither stops nor awaits
// the threads, which go on with the core they hold.
ParallelProcessor::~ParallelProcessor() = default;

std::pair<std::unique_ptr<ParallelProcessor>, runtime::Receiver<ProcessingEvent>> ParallelProcessor::create(
    ParallelConfig config, std::shared_ptr<SystemMonitor> monitor, ProcessorSeams seams) {
  if (config.max_workers > kWorkerCap) {
    common::log::warn(kTarget, "Limiting workers from {} to {} for system safety", config.max_workers, kWorkerCap);
    config.max_workers = kWorkerCap;
  }
  if (!seams.make_transcriber) {
    seams.make_transcriber = whisper_transcriber_factory();
    if (!seams.check_model) seams.check_model = whisper_model_check();
  }
  if (!seams.language) seams.language = [] { return get_language_preference_internal(); };
  if (!seams.clock) seams.clock = [] { return Clock::now(); };
  auto [tx, rx] = runtime::channel<ProcessingEvent>();
  auto core = std::make_shared<Core>(config, std::move(monitor), std::move(seams), std::move(tx));
  // Equals the capped worker limit. With 0 no worker could ever run, and start_processing refuses
  // that case.
  core->permits = config.max_workers;
  {
    std::lock_guard lock(registry().mutex);
    auto& cores = registry().cores;
    // Drops entries of processors that are gone, so the list does not grow with each new one.
    std::erase_if(cores, [](const std::weak_ptr<Core>& c) { return c.expired(); });
    cores.push_back(core);
  }
  common::log::info(kTarget, "Parallel processor initialized with {} workers", config.max_workers);
  // The constructor is private, so std::make_unique could not call it.
  return {std::unique_ptr<ParallelProcessor>(new ParallelProcessor(std::move(core))), std::move(rx)};
}

const ParallelConfig& ParallelProcessor::config() const { return core_->config; }

std::expected<std::size_t, std::string> ParallelProcessor::calculate_safe_worker_count() const {
  auto system = core_->monitor->calculate_safe_worker_count();
  if (!system) return std::unexpected(std::move(system.error()));
  // With max_workers 6 in the config, create has cut it to 4; if the monitor allows 3, the result
  // is 3. It can be 0, which start_processing turns into an error.
  const std::size_t n = std::min(core_->config.max_workers, *system);
  common::log::info(kTarget, "Calculated safe worker count: {} (system: {}, config: {})", n, *system,
                    core_->config.max_workers);
  return n;
}

// The refusals all come before the first change, so a refused start leaves an earlier batch
// running with its results intact.
std::expected<void, std::string> ParallelProcessor::start_processing(std::vector<AudioChunk> chunks,
                                                                     const std::string& model_name) {
  common::log::info(kTarget, "Starting parallel processing of {} chunks with model {}", chunks.size(), model_name);
  // Workers that cannot load the model end at once: the batch would wait for
  // ever with its chunks pending.
  if (core_->seams.check_model) {
    if (auto usable = core_->seams.check_model(model_name); !usable) return std::unexpected(std::move(usable.error()));
  }
  auto status = core_->monitor->check_resource_constraints();
  if (!status) return std::unexpected(std::move(status.error()));
  if (!status->can_proceed) {
    return std::unexpected("Cannot start processing: " +
                           status->get_primary_constraint().value_or("Resource constraints violated"));
  }
  auto n = calculate_safe_worker_count();
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n == 0) return std::unexpected(std::string("Cannot start processing: no worker may run (worker count 0)"));
  // The previous start's threads end first: left running they would take
  // chunks of this batch and record results of theirs in it.
  if (!workers_.empty() || monitor_) stop_processing(true);
  {
    std::lock_guard lock(core_->mutex);
    core_->pending = std::move(chunks);
    core_->processing.clear();
    core_->completed.clear();
    core_->failed.clear();
    core_->retry_queue.clear();
    core_->is_paused = false;
    // Cleared only after stop_processing has returned: an old worker still alive would read false
    // here and carry on into this batch.
    core_->is_stopped = false;
  }
  core_->wake.notify_all();
  // The count is at most max_workers, which is also the number of permits, so no worker has to
  // wait for another to end.
  for (std::uint32_t id = 0; id < *n; ++id) {
    common::log::info(kTarget, "Creating worker {}", id);
    auto outcome = std::make_shared<Worker::Outcome>();
    // The model name is captured by value because the thread outlives this call and the caller's
    // string.
    spawn_thread(core_, outcome, [id, model_name](const std::shared_ptr<Core>& core) { worker_loop(core, id, model_name); });
    workers_.push_back(Worker{id, std::move(outcome)});
  }
  auto watch = std::make_shared<Worker::Outcome>();
  spawn_thread(core_, watch, [](const std::shared_ptr<Core>& core) { monitor_loop(core); });
  // Stays set after the workers have finished, so the next start goes through stop_processing and
  // ends this watch before spawning another.
  monitor_ = std::move(watch);
  common::log::info(kTarget, "Parallel processing started with {} workers", *n);
  return {};
}

void ParallelProcessor::stop_processing(bool abandon) {
  common::log::info(kTarget, "Stopping parallel processing");
  {
    std::lock_guard lock(core_->mutex);
    // Raised before `abandon`, so a worker whose decode is cut short finds the stop at the top of
    // its loop and takes no further chunk.
    core_->is_stopped = true;
  }
  if (abandon) core_->abandon = true;
  core_->wake.notify_all();
  // The exchange empties monitor_, so a repeated stop has nothing to wait for. The header stores
  // the pointer as void, and the cast must name the type that start_processing stored.
  if (auto watch = std::static_pointer_cast<Worker::Outcome>(std::exchange(monitor_, nullptr))) {
    std::unique_lock lock(watch->mutex);
    watch->done_cv.wait(lock, [&] { return watch->done; });
    if (watch->failure) common::log::error(kTarget, "Resource monitoring ended: {}", *watch->failure);
  }
  for (auto& worker : workers_) {
    auto outcome = std::move(worker.handle);
    if (!outcome) continue;
    std::unique_lock lock(outcome->mutex);
    // Without `abandon` this lasts until the worker's current decode ends, which its time limit
    // bounds only as far as the transcriber heeds the abort check.
    outcome->done_cv.wait(lock, [&] { return outcome->done; });
    if (outcome->failure) {
      common::log::error(kTarget, "Worker {} failed to stop cleanly: {}", worker.id, *outcome->failure);
    }
  }
  workers_.clear();
  // Lowered only once the workers have ended. Earlier, a running decode could miss it; left
  // raised, it would abort the next batch's decodes at once.
  core_->abandon = false;
  common::log::info(kTarget, "All workers stopped");
}

void ParallelProcessor::pause_processing() {
  common::log::info(kTarget, "Pausing parallel processing");
  // Decodes already running go on, as workers read the flag only between chunks.
  core_->set_paused(true);
  core_->send(ProcessingEvent::Kind::ProcessingPaused);
}

void ParallelProcessor::resume_processing() {
  common::log::info(kTarget, "Resuming parallel processing");
  core_->set_paused(false);
  core_->send(ProcessingEvent::Kind::ProcessingResumed);
}

ProcessingStatus ParallelProcessor::get_processing_status() const {
  // One lock for all the counts and flags, so they describe the same moment.
  std::lock_guard lock(core_->mutex);
  ProcessingStatus s;
  s.pending_chunks = core_->pending.size();
  s.processing_chunks = core_->processing.size();
  s.completed_chunks = core_->completed.size();
  s.failed_chunks = core_->failed.size();
  s.retry_queue_size = core_->retry_queue.size();
  s.total_chunks = s.pending_chunks + s.processing_chunks + s.completed_chunks + s.failed_chunks;
  s.is_paused = core_->is_paused;
  s.is_stopped = core_->is_stopped;
  return s;
}

std::unordered_map<std::uint32_t, TranscriptionResult> ParallelProcessor::completed() const {
  std::lock_guard lock(core_->mutex);
  // Returns a copy made under the lock, so the caller can read it while workers add results.
  return core_->completed;
}

std::unordered_map<std::uint32_t, ProcessingError> ParallelProcessor::failed() const {
  std::lock_guard lock(core_->mutex);
  return core_->failed;
}

void shutdown_batches(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Core>> cores;
  {
    std::lock_guard lock(registry().mutex);
    for (auto& weak : registry().cores) {
      // Takes strong references first, so the registry's lock is released before a core's mutex is
      // taken and the cores stay valid in the loop below.
      if (auto core = weak.lock()) cores.push_back(std::move(core));
    }
    registry().cores.clear();
  }
  for (auto& core : cores) {
    // Unlike `abandon`, this is not lowered again: each later decode on this core is told to abort
    // at its first check.
    core->shutting_down = true;
    {
      std::lock_guard lock(core->mutex);
      core->is_stopped = true;
    }
    core->wake.notify_all();
  }
  cores.clear();
  // The result is ignored: the wait is bounded, and the exit goes on even if some threads are
  // still running.
  wait_for_batch_threads(limit);
}

}  // namespace app_lib::whisper_engine
