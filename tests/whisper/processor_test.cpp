// The batch processor with scripted decoders: order, retries, time limits,
// pause and resume, stop, the resource watch, and dropping a processor
// while its workers run. One case runs real whisper.cpp workers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/log_capture.h"
#include "fakes.h"
#include "support.h"
#include "whisper_engine/commands.h"

namespace app_lib::whisper_engine {
namespace {

using common::log::CaptureSink;
using common::log::Level;
using whisper_test::chunk;
using whisper_test::Readings;
using whisper_test::ScriptedTranscriber;

using whisper_test::eventually;

// Lets a held decoder go when the test ends, however it ends.
struct Release {
  // The flag must outlive this object. Tests declare the guard after the Batch, so it is destroyed
  // first: the decoder is let go before the Batch destructor stops the processor. In the other
  // order the stop could wait on a decoder that ignores its abort check.
  std::atomic<bool>& flag;
  ~Release() { flag = true; }
};

// Settings for tests that should react within milliseconds. One worker is the default because it
// makes the order of chunks predictable; tests about several threads ask for two.
ParallelConfig fast_config(std::size_t workers = 1) {
  ParallelConfig config;
  config.max_workers = workers;
  config.poll_interval = std::chrono::milliseconds(2);
  // The watch lifts any pause while readings are fine: only the test of the
  // watch lets it run often.
  config.monitor_interval_ms = 3'600'000;
  config.auto_pause_spacing = std::chrono::milliseconds(0);
  // Far longer than a scripted decode should take, so a timeout does not disturb the other tests.
  // The time limit test replaces it with 20 ms.
  config.chunk_time_limit = std::chrono::seconds(60);
  return config;
}

// A processor wired to scripted readings and a scripted decoder. The member order matters: monitor
// is initialised from readings. A test changes the object behind readings and then calls
// refresh_system_info() on the monitor, since the monitor answers from the values it last took.
struct Batch {
  std::shared_ptr<Readings> readings = std::make_shared<Readings>();
  std::shared_ptr<SystemMonitor> monitor = whisper_test::monitor_with(readings);
  std::unique_ptr<ParallelProcessor> processor;
  std::optional<runtime::Receiver<ProcessingEvent>> events;

  // Each transcriber made gets a copy of the script, but whatever the script captured by reference
  // is shared between workers and the test thread. That is why the tests use atomics or a mutex
  // for it.
  Batch(ParallelConfig config, ScriptedTranscriber::Script script) {
    ProcessorSeams seams;
    seams.make_transcriber = [script](const std::string&) -> std::expected<std::shared_ptr<ChunkTranscriber>, std::string> {
      return std::make_shared<ScriptedTranscriber>(script);
    };
    seams.language = [] { return std::optional<std::string>("en"); };
    auto [p, rx] = ParallelProcessor::create(config, monitor, seams);
    processor = std::move(p);
    events.emplace(std::move(rx));
  }
  ~Batch() {
    // The pointer is null when a test has dropped the processor itself. Otherwise the stop ends
    // the workers on every way out of a test, including a failed ASSERT, before the test's
    // captured variables go away.
    if (processor) processor->stop_processing();
  }
  // All three counts are needed: a failed chunk waiting for its retry is neither pending nor
  // processing, so the first two can be zero with work left.
  bool idle() const {
    auto s = processor->get_processing_status();
    return s.pending_chunks == 0 && s.processing_chunks == 0 && s.retry_queue_size == 0;
  }
  // Takes the events that have arrived so far and does not wait for more. An event is handed out
  // once, so a test that drains repeatedly has to add up what it sees.
  std::vector<ProcessingEvent> drain() {
    std::vector<ProcessingEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

TEST(Processor, WorkersAreCappedAtFour) {
  // The sink has to exist before the Batch, because the warning is logged while the processor is
  // created, before any start.
  CaptureSink log;
  ParallelConfig config;
  config.max_workers = 9;
  Batch batch(config, [](float, const AbortCheck&) { return std::string("x"); });
  EXPECT_EQ(batch.processor->config().max_workers, 4u);
  EXPECT_TRUE(log.contains(Level::warn, kProcessorTarget, "Limiting workers from 9 to 4 for system safety"));
}

// The queue is used as a stack, so ids 0, 1, 2 are decoded as 2, 1, 0. With a single worker that
// order is exact.
TEST(Processor, OneWorkerTakesChunksFromTheEnd) {
  std::mutex mutex;
  std::vector<float> order;
  Batch batch(fast_config(), [&](float id, const AbortCheck&) -> std::expected<std::string, std::string> {
    std::lock_guard lock(mutex);
    order.push_back(id);
    return std::format("chunk {}", id);
  });
  ASSERT_TRUE(batch.processor->start_processing({chunk(0), chunk(1), chunk(2)}, "tiny"));
  ASSERT_TRUE(eventually([&] { return batch.processor->get_processing_status().completed_chunks == 3; }));
  // Read without the mutex: with three chunks completed, the script has no call left to make.
  EXPECT_EQ(order, (std::vector<float>{2, 1, 0}));
  const auto done = batch.processor->completed();
  // Results are looked up by chunk id, so the decoding order does not affect where a text ends up.
  EXPECT_EQ(done.at(1).text, "chunk 1");
  EXPECT_EQ(done.at(1).model_name, "tiny");
  EXPECT_EQ(done.at(1).start_time_ms, 1000.0);
  EXPECT_FALSE(done.at(1).confidence);
}

// One first attempt plus three retries makes four calls. The retry count therefore ends at 3 while
// attempts reaches 4.
TEST(Processor, AChunkThatAlwaysFailsIsTriedFourTimes) {
  std::atomic<int> attempts{0};
  CaptureSink log;
  Batch batch(fast_config(), [&](float, const AbortCheck&) -> std::expected<std::string, std::string> {
    ++attempts;
    return std::unexpected(std::string("decoder broke"));
  });
  ASSERT_TRUE(batch.processor->start_processing({chunk(7)}, "tiny"));
  ASSERT_TRUE(eventually([&] { return batch.processor->get_processing_status().failed_chunks == 1; }));
  EXPECT_EQ(attempts.load(), 4);
  const auto messages = log.messages(kProcessorTarget);
  // The retry number in the log counts from one: 1/3 follows the first failure, and the fourth
  // failure gives the permanent error instead.
  for (std::string retry : {"1/3", "2/3", "3/3"}) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Worker 0 failed chunk 7, queued for retry " + retry),
              messages.end());
  }
  EXPECT_TRUE(log.contains(Level::error, kProcessorTarget, "Worker 0 permanently failed chunk 7 after 3 retries"));
  const auto failed = batch.processor->failed().at(7);
  // The decoder's own message is kept, behind a prefix that names the chunk.
  EXPECT_EQ(failed.error, "Transcription failed for chunk 7: decoder broke");
  EXPECT_EQ(failed.retry_count, 3u);
  EXPECT_FALSE(failed.will_retry);
  std::vector<ProcessingError> reported;
  for (auto& e : batch.drain()) {
    // The kind is checked first because std::get throws if the payload holds another type.
    if (e.kind == ProcessingEvent::Kind::ChunkFailed) reported.push_back(std::get<ProcessingError>(e.payload));
  }
  // Each failed attempt sends an event, not just the last one. The first announces another try and
  // the fourth does not.
  ASSERT_EQ(reported.size(), 4u);
  EXPECT_TRUE(reported[0].will_retry);
  EXPECT_FALSE(reported[3].will_retry);
}

// The limit works through the abort check: the script loops until abort() turns true after about
// 20 ms, then returns as an aborted decode would. The chunk counts as failed, goes to the retry
// queue and succeeds on the second call.
TEST(Processor, TheTimeLimitAbortsTheDecodeAndRetries) {
  auto config = fast_config();
  config.chunk_time_limit = std::chrono::milliseconds(20);
  std::atomic<int> attempts{0};
  Batch batch(config, [&](float, const AbortCheck& abort) -> std::expected<std::string, std::string> {
    // The first attempt decodes "forever": until the limit aborts it.
    if (attempts++ == 0) {
      while (!abort()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::unexpected(std::string(kTranscriptionAborted));
    }
    return std::string("late text");
  });
  ASSERT_TRUE(batch.processor->start_processing({chunk(3)}, "tiny"));
  ASSERT_TRUE(eventually([&] { return batch.processor->get_processing_status().completed_chunks == 1; }));
  EXPECT_EQ(attempts.load(), 2);
  bool timeout_seen = false;
  for (auto& e : batch.drain()) {
    if (e.kind != ProcessingEvent::Kind::ChunkFailed) continue;
    // The event carries the timeout text, not the aborted text that the decoder returned.
    timeout_seen = std::get<ProcessingError>(e.payload).error == "Transcription timeout for chunk 3";
  }
  EXPECT_TRUE(timeout_seen);
}

// The total is the sum of where chunks are now, not the size of the submitted batch. While 5 is
// decoded it is 2 pending + 1 processing = 3; at the end it is 2 completed, because both chunks
// with id 4 are stored under one key.
TEST(Processor, RetryQueueCountsApartAndDuplicateIdsCollapse) {
  std::atomic<bool> released{false};
  std::atomic<int> calls{0};
  Batch batch(fast_config(), [&](float id, const AbortCheck&) -> std::expected<std::string, std::string> {
    // The counter, not the id, picks the call that fails, so the retry of chunk 5 gets past this
    // line and blocks on the next.
    if (calls++ == 0) return std::unexpected(std::string("first try fails"));
    while (!released && id == 5.0f) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::string("ok");
  });
  // Without the guard, a failed ASSERT below would leave the worker looping while the Batch
  // destructor stops the processor.
  Release guard{released};
  // Taken from the end: 5 (fails, goes to the retry queue), then 5 again
  // from the retry queue, which blocks while the status is read.
  ASSERT_TRUE(batch.processor->start_processing({chunk(4), chunk(4), chunk(5)}, "tiny"));
  // The second call is the retry of chunk 5. From then on the counts stay still until released is
  // set, so they can be compared exactly.
  ASSERT_TRUE(eventually([&] { return calls.load() >= 2; }));
  auto status = batch.processor->get_processing_status();
  EXPECT_EQ(status.processing_chunks, 1u);
  EXPECT_EQ(status.pending_chunks, 2u);
  EXPECT_EQ(status.total_chunks, 3u);
  released = true;
  ASSERT_TRUE(eventually([&] { return batch.idle(); }));
  status = batch.processor->get_processing_status();
  EXPECT_EQ(status.completed_chunks, 2u);  // the two chunks with id 4 share an entry
  EXPECT_EQ(status.total_chunks, 2u);
}

TEST(Processor, WhileAChunkWaitsForRetryItCountsOnlyThere) {
  // The script needs the processor, which does not exist until the Batch is built around that
  // script. The pointer is filled in afterwards and must be set before the start, as the worker
  // reads it.
  ParallelProcessor* processor = nullptr;
  Batch batch(fast_config(), [&](float id, const AbortCheck&) -> std::expected<std::string, std::string> {
    if (id == 1.0f) {
      // The pause is requested from the worker's own thread, inside the decode, so it is in force
      // before the worker looks for its next chunk.
      processor->pause_processing();  // the worker stops before taking the retry
      return std::unexpected(std::string("no"));
    }
    return std::string("ok");
  });
  processor = batch.processor.get();
  ASSERT_TRUE(batch.processor->start_processing({chunk(0), chunk(1)}, "tiny"));
  ASSERT_TRUE(eventually([&] { return batch.processor->get_processing_status().retry_queue_size == 1; }));
  auto s = batch.processor->get_processing_status();
  // Chunk 0 is still pending and chunk 1 sits in the retry queue, so a batch of two shows a total
  // of 1 for now.
  EXPECT_EQ(s.pending_chunks, 1u);
  EXPECT_EQ(s.processing_chunks, 0u);
  EXPECT_EQ(s.total_chunks, 1u);  // the chunk waiting for a retry is not counted
  EXPECT_TRUE(s.is_paused);
}

// An empty batch is accepted: both workers start, find nothing to do and report that they stopped.
TEST(Processor, AnEmptyBatchEndsItsWorkers) {
  Batch batch(fast_config(2), [](float, const AbortCheck&) { return std::string("x"); });
  ASSERT_TRUE(batch.processor->start_processing({}, "tiny"));
  int stopped = 0;
  ASSERT_TRUE(eventually([&] {
    // The count is kept outside the lambda because the two events may arrive in different polls,
    // and drain() gives each one once.
    for (auto& e : batch.drain()) stopped += e.kind == ProcessingEvent::Kind::WorkerStopped;
    return stopped == 2;
  }));
  auto s = batch.processor->get_processing_status();
  EXPECT_EQ(s.total_chunks, 0u);
  EXPECT_EQ(s.retry_queue_size, 0u);
}

// A pause takes effect between chunks. The decode in flight is neither aborted nor thrown away, so
// one chunk completes and three of the four stay pending.
TEST(Processor, PauseHoldsWorkersBetweenChunksAndStopEndsThem) {
  std::atomic<bool> released{false};
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  Batch batch(fast_config(), [&](float, const AbortCheck&) {
    ++started;
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++done;
    return std::string("x");
  });
  Release guard{released};
  ASSERT_TRUE(batch.processor->start_processing({chunk(0), chunk(1), chunk(2), chunk(3)}, "tiny"));
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  batch.processor->pause_processing();  // the chunk in flight is finished
  released = true;
  ASSERT_TRUE(eventually([&] { return batch.processor->get_processing_status().completed_chunks == 1; }));
  EXPECT_TRUE(batch.processor->get_processing_status().is_paused);
  EXPECT_EQ(batch.processor->get_processing_status().pending_chunks, 3u);
  // A stop while paused: at most one more chunk, then the stop returns.
  batch.processor->stop_processing();
  // That is the chunk finished before the pause, plus one the worker may still take when the stop
  // wakes it.
  EXPECT_LE(done.load(), 2);
  auto s = batch.processor->get_processing_status();
  EXPECT_TRUE(s.is_stopped);
  // Four chunks less the two at most that were decoded.
  EXPECT_GE(s.pending_chunks, 2u);  // the queue is kept after a stop
  // A new start clears the queue and the flags.
  ASSERT_TRUE(batch.processor->start_processing({chunk(9)}, "tiny"));
  ASSERT_TRUE(eventually([&] { return batch.processor->get_processing_status().completed_chunks == 1; }));
  s = batch.processor->get_processing_status();
  EXPECT_FALSE(s.is_stopped);
  EXPECT_FALSE(s.is_paused);
  // The chunks kept from the stopped batch are gone too: had the new start left them queued, they
  // would be run along with chunk 9.
  EXPECT_EQ(s.pending_chunks, 0u);
}

TEST(Processor, TheWatchPausesOverLimitsAndResumesWithin) {
  std::atomic<bool> release{false};
  auto config = fast_config();
  // The watch now checks every few milliseconds, so its pauses and resumes show up quickly.
  config.monitor_interval_ms = 5;
  Batch batch(config, [&](float, const AbortCheck&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::string("x");
  });
  Release guard{release};
  // The held decoder keeps the batch unfinished, so the watch has something to pause and resume
  // for the length of the test.
  ASSERT_TRUE(batch.processor->start_processing({chunk(0), chunk(1)}, "tiny"));
  // A requested pause is lifted at the next check while readings are fine.
  batch.processor->pause_processing();
  ASSERT_TRUE(eventually([&] { return !batch.processor->get_processing_status().is_paused; }));
  // Over the memory limit: paused by the watch (readings change at a refresh).
  batch.readings->used = batch.readings->total;
  // The watch reads the monitor's stored values, so a change in the source has no effect before
  // this refresh.
  batch.monitor->refresh_system_info();
  ASSERT_TRUE(eventually([&] { return batch.processor->get_processing_status().is_paused; }));
  bool constraint = false;
  for (auto& e : batch.drain()) {
    if (e.kind == ProcessingEvent::Kind::ResourceConstraint) {
      // The event carries the short primary constraint, not the warning with its percentages.
      constraint = std::get<std::string>(e.payload) == "Memory usage too high";
    }
  }
  EXPECT_TRUE(constraint);
  // No resume is called: the watch lifts its own pause once usage is back under the limits.
  batch.readings->used = 0;
  batch.monitor->refresh_system_info();
  ASSERT_TRUE(eventually([&] { return !batch.processor->get_processing_status().is_paused; }));
  release = true;
}

TEST(Processor, StartRefusedOverTheMemoryLimit) {
  Batch batch(fast_config(), [](float, const AbortCheck&) { return std::string("x"); });
  // Dividing first keeps this in integers; the result is about 80%, above the 70% memory limit.
  batch.readings->used = batch.readings->total / 10 * 8;
  batch.monitor->refresh_system_info();
  auto started = batch.processor->start_processing({chunk(0)}, "tiny");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Cannot start processing: Memory usage too high");
  // The limits are checked before anything is queued, so a refused start leaves no chunks behind.
  EXPECT_EQ(batch.processor->get_processing_status().pending_chunks, 0u);
}

// No check_model is set here, so the start is accepted and the load failure comes up inside the
// workers.
TEST(Processor, WorkersThatCannotLoadLeaveTheChunksPending) {
  auto readings = std::make_shared<Readings>();
  ProcessorSeams seams;
  seams.make_transcriber = [](const std::string& name) -> std::expected<std::shared_ptr<ChunkTranscriber>, std::string> {
    return std::unexpected(std::format("Failed to load model {}: Model {} is not downloaded", name, name));
  };
  auto [processor, events] = ParallelProcessor::create(fast_config(2), whisper_test::monitor_with(readings), seams);
  ASSERT_TRUE(processor->start_processing({chunk(0), chunk(1)}, "medium"));
  std::vector<ProcessingEvent> seen;
  ASSERT_TRUE(eventually([&] {
    while (auto e = events.try_recv()) seen.push_back(std::move(*e));
    // A worker reports that it started even though its model then fails to load, so two such
    // events show that both workers ran.
    return std::count_if(seen.begin(), seen.end(),
                         [](auto& e) { return e.kind == ProcessingEvent::Kind::WorkerStarted; }) == 2;
  }));
  processor->stop_processing();
  EXPECT_EQ(processor->get_processing_status().pending_chunks, 2u);
  while (auto e = events.try_recv()) seen.push_back(std::move(*e));
  // The events are drained once more after the stop, so a late one would be counted. A worker that
  // gave up on loading ends without a WorkerStopped event, unlike one that ran out of chunks.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& e) { return e.kind == ProcessingEvent::Kind::WorkerStopped; }), 0);
}

// A batch whose model cannot be loaded, or that no worker may run, would
// keep its chunks pending for ever: it is refused at the start instead.
TEST(Processor, AStartWithoutAUsableModelOrWorkersIsRefused) {
  // The thread count covers the whole process, so threads left from an earlier test must end first
  // or the final count of zero could fail.
  ASSERT_TRUE(wait_for_batch_threads(std::chrono::seconds(30)));
  auto readings = std::make_shared<Readings>();
  ProcessorSeams seams;
  seams.make_transcriber = [](const std::string&) -> std::expected<std::shared_ptr<ChunkTranscriber>, std::string> {
    return std::make_shared<ScriptedTranscriber>([](float, const AbortCheck&) { return std::string("x"); });
  };
  // This seam lets the start itself ask about the model. Its error text comes back unchanged from
  // start_processing().
  seams.check_model = [](const std::string& name) -> std::expected<void, std::string> {
    if (name == "tiny") return {};
    return std::unexpected(std::format("Model {} not found", name));
  };
  auto [processor, events] = ParallelProcessor::create(fast_config(2), whisper_test::monitor_with(readings), seams);
  auto started = processor->start_processing({chunk(0)}, "no-such-model");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Model no-such-model not found");
  EXPECT_EQ(processor->get_processing_status().total_chunks, 0u);

  // A worker count of 0 is accepted when the processor is created and refused at the start, with a
  // model that would pass the check.
  auto [idle, idle_events] = ParallelProcessor::create(fast_config(0), whisper_test::monitor_with(readings), seams);
  started = idle->start_processing({chunk(0)}, "tiny");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Cannot start processing: no worker may run (worker count 0)");
  EXPECT_EQ(idle->get_processing_status().total_chunks, 0u);
  EXPECT_EQ(live_batch_threads(), 0u);  // neither start began a thread
}

// Starting again while a batch runs ends its workers and watch first: they
// would otherwise stay alive (and take the new batch's chunks).
TEST(Processor, ANewStartEndsTheThreadsOfTheLastOne) {
  // The exact thread counts below hold only if no thread from an earlier test is still running.
  ASSERT_TRUE(wait_for_batch_threads(std::chrono::seconds(30)));
  std::atomic<int> running{0};
  // The first sample, which chunk() sets from the id, tells the batches apart: ids under 100 hold
  // their worker until abort() turns true, ids from 100 finish at once.
  Batch batch(fast_config(2), [&](float first, const AbortCheck& abort) -> std::expected<std::string, std::string> {
    ++running;
    // Batch 0 holds its workers until they are abandoned; batch 1 finishes.
    while (first < 100.0f && !abort()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --running;
    if (first < 100.0f) return std::unexpected(std::string("abandoned"));
    return std::string("x");
  });
  // A thread counts until just after its outcome is known: the count is
  // read once it has had time to settle.
  auto live_settle_at = [](std::size_t expected) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls for up to 30 seconds and then returns whatever the count is, so a failed comparison
    // shows the real number.
    while (live_batch_threads() != expected && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return live_batch_threads();
  };
  ASSERT_TRUE(batch.processor->start_processing({chunk(0), chunk(1), chunk(2)}, "tiny"));
  ASSERT_TRUE(eventually([&] { return running.load() == 2; }));
  EXPECT_EQ(live_settle_at(3), 3u);  // two workers and the watch
  // The restarts are repeated so that a leak would add up: threads left behind would take the
  // count from 3 towards 6, 9 and 12.
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(batch.processor->start_processing({chunk(0), chunk(1)}, "tiny"));
    ASSERT_TRUE(eventually([&] { return running.load() == 2; }));
    EXPECT_EQ(live_settle_at(3), 3u) << pass;
  }
  // Both ids are at least 100, so this batch can complete.
  ASSERT_TRUE(batch.processor->start_processing({chunk(100), chunk(101)}, "tiny"));
  ASSERT_TRUE(eventually([&] { return batch.processor->get_processing_status().completed_chunks == 2; }));
  auto completed = batch.processor->completed();
  EXPECT_TRUE(completed.contains(100) && completed.contains(101));
  // The decoders ended by the restart return an error, which must not be stored as a failure of
  // the new batch.
  EXPECT_EQ(batch.processor->failed().size(), 0u);  // no result of an earlier batch lands in this one
  batch.processor->stop_processing();
  EXPECT_EQ(live_settle_at(0), 0u);
}

TEST(Processor, DroppingAProcessorWhileItsWorkersRunIsSafe) {
  // Declared outside the block because the workers go on writing to it after the Batch is gone.
  std::atomic<int> done{0};
  {
    Batch batch(fast_config(2), [&](float, const AbortCheck&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++done;
      return std::string("x");
    });
    std::vector<AudioChunk> chunks;
    // Twenty chunks of 2 ms on two workers take roughly 20 ms, so the drop right after the start
    // comes with work still queued.
    for (std::uint32_t i = 0; i < 20; ++i) chunks.push_back(chunk(i));
    ASSERT_TRUE(batch.processor->start_processing(std::move(chunks), "tiny"));
    // The Batch destructor now finds a null pointer and skips its stop, which is the case under
    // test.
    batch.processor.reset();  // dropped without a stop
    // The receiver goes as well, so the workers must also cope with sending events that nobody
    // will take.
    batch.events.reset();
  }
  // The workers finish the batch on the core they hold; the watch ends at
  // the process-wide shutdown.
  ASSERT_TRUE(eventually([&] { return done.load() == 20; }));
  // Both workers are done by now, but the watch would go on; this call ends it and waits up to 30
  // seconds.
  shutdown_batches(std::chrono::seconds(30));
  EXPECT_EQ(live_batch_threads(), 0u);
}

// With make_transcriber left unset, the workers load the model through the engine. The model is
// placed in the models folder below the directory that is passed to set_models_directory().
TEST(Processor, RealWorkersTranscribeWithTheGeneratedModel) {
  whisper_test::TempDir dir;
  whisper_test::place_model(dir / "data" / "models", "tiny-q5_1");
  ASSERT_TRUE(set_models_directory(dir / "data"));
  auto readings = std::make_shared<Readings>();
  ProcessorSeams seams;
  seams.language = [] { return std::optional<std::string>("auto-translate"); };
  auto [processor, events] = ParallelProcessor::create(fast_config(2), whisper_test::monitor_with(readings), seams);
  // There is no Batch here to stop the workers, so this does it, also after a failed ASSERT. It is
  // declared after the processor and the temporary directory and so runs before either is
  // destroyed.
  struct StopAtEnd {
    ParallelProcessor& p;
    ~StopAtEnd() { p.stop_processing(); }
  } stop_at_end{*processor};
  const auto speech = whisper_test::speech("Two workers share the batch.", dir.path());
  std::vector<AudioChunk> chunks;
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The helper supplies the id and times; its samples are replaced by real speech for the
    // decoder.
    AudioChunk c = chunk(i);
    c.data = speech;
    chunks.push_back(std::move(c));
  }
  ASSERT_TRUE(processor->start_processing(std::move(chunks), "tiny-q5_1"));
  ASSERT_TRUE(eventually([&] { return processor->get_processing_status().completed_chunks == 3; }));
  EXPECT_EQ(processor->get_processing_status().failed_chunks, 0u);
  for (const auto& [id, result] : processor->completed()) {
    EXPECT_EQ(result.model_name, "tiny-q5_1");
    // The generated model gives this fixed text whatever is said in the audio, so the result can
    // be compared exactly.
    EXPECT_EQ(result.text, "Hello world from the test café model.");
  }
}

// An object may have its keys in any order, unknown keys are ignored, and whole numbers are taken
// for the times. Writing always uses one key order and gives whole times a decimal part, so 10
// comes back as 10.0.
TEST(AudioChunk, ReaderAcceptsObjectsAndArrays) {
  auto object = common::parse_strict(
      R"({"duration_ms":2.5,"extra":true,"id":3,"data":[0.5,-1],"sample_rate":16000,"start_time_ms":10})");
  auto chunk = AudioChunk::decode(*object);
  ASSERT_TRUE(chunk) << chunk.error();
  EXPECT_EQ(chunk->id, 3u);
  EXPECT_EQ(chunk->data, (std::vector<float>{0.5f, -1.0f}));
  EXPECT_EQ(chunk->start_time_ms, 10.0);
  EXPECT_EQ(common::dump_compact(chunk->to_json()),
            R"({"id":3,"data":[0.5,-1.0],"sample_rate":16000,"start_time_ms":10.0,"duration_ms":2.5})");
  // In the array form the position gives the meaning, in the order the object is written: id,
  // data, sample rate, start time, duration.
  auto array = AudioChunk::decode(*common::parse_strict(R"([1,[0.25],8000,0,1])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->sample_rate, 8000u);

  EXPECT_EQ(AudioChunk::decode(*common::parse_strict(R"({"id":1,"data":[],"sample_rate":1,"start_time_ms":0})")).error(),
            "missing field `duration_ms`");
  // The id is unsigned, so -1 is refused instead of wrapping round to a large number.
  EXPECT_FALSE(AudioChunk::decode(*common::parse_strict(R"({"id":-1,"data":[],"sample_rate":1,"start_time_ms":0,"duration_ms":0})")));
  // Four elements leave out the duration, which is required in this form too.
  EXPECT_FALSE(AudioChunk::decode(*common::parse_strict(R"([1,[0.25],8000,0])")));
  // A value that is neither an object nor an array gets an error that names the expected type.
  EXPECT_NE(AudioChunk::decode(*common::parse_strict(R"("chunk")")).error().find("struct AudioChunk"), std::string::npos);
}

}  // namespace
}  // namespace app_lib::whisper_engine
