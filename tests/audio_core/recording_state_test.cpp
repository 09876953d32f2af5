/*
 * Checks the shared state of a recording: its start, pause and stop transitions, the durations
 * derived from them, the route of audio chunks to the pipeline, the device references and the
 * policy that stops a recording after errors. The fixture injects a hand-moved clock, so expected
 * durations are plain sums of the steps a test adds. Chunks are followed through a real channel,
 * where a closed receiver shows that the state let go of its sender. Log lines are part of the
 * checked behaviour and are read through a capture sink that must exist before the action it
 * observes.
 */
#include "audio/recording_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "audio/devices/configuration.h"
#include "common/log_capture.h"

namespace app_lib::audio::recording_state {
namespace {

using namespace std::chrono_literals;
using common::log::CaptureSink;
using common::log::Level;
using ::testing::ElementsAre;

// A monotonic clock the test moves by hand.
struct ManualClock {
  // Only differences from this instant enter the expected durations, so its own value does not
  // matter to the tests.
  MonotonicClock::time_point now{std::chrono::hours(1000)};
  // The returned function keeps a pointer to this object, so the clock must stay in place and
  // alive for as long as the state may ask for the time.
  MonotonicNow reader() {
    return [this] { return now; };
  }
};

struct RecordingStateTest : ::testing::Test {
  // Must stay above `state`: members are built in order and destroyed in reverse, so the reader
  // handed to create() refers to a live clock throughout.
  ManualClock clock;
  std::shared_ptr<RecordingState> state = RecordingState::create(clock.reader());
};

// Tests tell chunks apart by id alone; the fixed samples, timestamp, rate and device type are
// there to be compared once on the receiving side.
AudioChunk chunk(std::uint64_t id, std::vector<float> samples = {0.25f, -0.5f}) {
  return AudioChunk{std::move(samples), 1.5, id, 48000, DeviceType::System};
}

TEST(AudioErrorTest, KindsCarryNameMessageAndRecoverability) {
  struct Row {
    AudioError kind;
    std::string_view name;
    std::string_view message;
    bool recoverable;
  };
  // The last column decides the policy in report_error(): a false here stops a recording on the
  // first report, a true only adds to the recoverable count. A new kind needs a row here, since
  // the table is written by hand.
  const Row rows[] = {
      {AudioError::DeviceDisconnected, "DeviceDisconnected", "Audio device was disconnected", true},
      {AudioError::StreamFailed, "StreamFailed", "Audio stream encountered an error", true},
      {AudioError::ProcessingFailed, "ProcessingFailed", "Audio processing failed", true},
      {AudioError::TranscriptionFailed, "TranscriptionFailed", "Speech transcription failed", true},
      {AudioError::ChannelClosed, "ChannelClosed", "Audio channel was closed unexpectedly", false},
      {AudioError::InitializationFailed, "InitializationFailed", "Failed to initialize audio system", false},
      {AudioError::ConfigurationError, "ConfigurationError", "Audio configuration error", false},
      {AudioError::PermissionDenied, "PermissionDenied", "Microphone permission denied", false},
      {AudioError::BufferOverflow, "BufferOverflow", "Audio buffer overflow", true},
      {AudioError::SampleRateUnsupported, "SampleRateUnsupported", "Audio sample rate not supported", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(error_name(row.kind), row.name);
    // The formatter has to agree with error_name(), because the log lines expected further down
    // contain the kind in this spelling.
    EXPECT_EQ(std::format("{}", row.kind), row.name);
    EXPECT_EQ(error_message(row.kind), row.message);
    EXPECT_EQ(is_recoverable(row.kind), row.recoverable) << row.name;
  }
  EXPECT_EQ(std::format("{}", DeviceType::Microphone), "Microphone");
  EXPECT_EQ(std::format("{}", DeviceType::System), "System");
}

// The reserved range runs from max - 10 to max inclusive, which is eleven ids; max - 11 is the
// highest ordinary one.
TEST(AudioChunkTest, TopElevenIdsAreFlushSignals) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(is_flush_signal(kMax));
  EXPECT_TRUE(is_flush_signal(kMax - 10));
  EXPECT_FALSE(is_flush_signal(kMax - 11));
  EXPECT_FALSE(is_flush_signal(0));
}

// The clock moves 20 + 10 + 25 + 5 = 60 s. The finished pause took 10 s and the open one has
// lasted 5 s, which leaves 60 - 10 - 5 = 45 s of active recording.
TEST_F(RecordingStateTest, DurationsCountPausesFromTheInjectedClock) {
  state->start_recording();
  clock.now += 20s;
  ASSERT_TRUE(state->pause_recording());
  clock.now += 10s;
  ASSERT_TRUE(state->resume_recording());
  clock.now += 25s;
  ASSERT_TRUE(state->pause_recording());
  clock.now += 5s;

  EXPECT_EQ(state->get_recording_duration(), 60.0);
  // Only finished pauses are in the total. The open one is reported separately, so code that needs
  // all paused time has to add both.
  EXPECT_EQ(state->get_total_pause_duration(), 10.0);
  EXPECT_EQ(state->get_current_pause_duration(), 5.0);
  EXPECT_EQ(state->get_active_recording_duration(), 45.0);
}

TEST_F(RecordingStateTest, DurationsKeepNanosecondsAndAreNotClamped) {
  state->start_recording();
  // The 250 ns would vanish if the duration went through whole milliseconds or microseconds.
  clock.now += 1500ms + 250ns;
  EXPECT_DOUBLE_EQ(*state->get_recording_duration(), 1.50000025);
  ASSERT_TRUE(state->pause_recording());
  // The recording is now 3.50000025 s long and the open pause 2 s, so the active time stays where
  // it was when the pause began.
  clock.now += 2s;
  // A pause in progress is subtracted as it grows.
  EXPECT_DOUBLE_EQ(*state->get_active_recording_duration(), 1.50000025);
}

TEST_F(RecordingStateTest, DurationsBeforeStartAfterStopAndAfterCleanup) {
  // Before a start there is no instant to measure from, so these durations are absent rather than
  // zero. The pause total is a plain sum and starts at 0.
  EXPECT_EQ(state->get_recording_duration(), std::nullopt);
  EXPECT_EQ(state->get_active_recording_duration(), std::nullopt);
  EXPECT_EQ(state->get_current_pause_duration(), std::nullopt);
  EXPECT_EQ(state->get_total_pause_duration(), 0.0);

  state->start_recording();
  clock.now += 3s;
  ASSERT_TRUE(state->pause_recording());
  clock.now += 1s;
  ASSERT_TRUE(state->resume_recording());
  state->stop_recording();
  // Total time keeps growing after the stop: 3 + 1 + 6 = 10 s, less the 1 s pause gives 9 s
  // active. A caller that wants the length at the stop must read it then.
  clock.now += 6s;
  // The start instant and the pause total survive a stop.
  EXPECT_EQ(state->get_recording_duration(), 10.0);
  EXPECT_EQ(state->get_total_pause_duration(), 1.0);
  EXPECT_EQ(state->get_active_recording_duration(), 9.0);

  // Unlike a stop, cleanup drops the start instant, so the durations become absent again.
  state->cleanup();
  EXPECT_EQ(state->get_recording_duration(), std::nullopt);
  EXPECT_EQ(state->get_active_recording_duration(), std::nullopt);
  EXPECT_EQ(state->get_total_pause_duration(), 0.0);
}

// The refused second call comes 4 s into the pause. Had it restarted the pause, the duration read
// 1 s later would be 1 and not 5.
TEST_F(RecordingStateTest, PausingTwiceKeepsTheFirstPauseStart) {
  state->start_recording();
  ASSERT_TRUE(state->pause_recording());
  clock.now += 4s;
  EXPECT_EQ(state->pause_recording(), std::unexpected(std::string("Recording is already paused")));
  clock.now += 1s;
  EXPECT_EQ(state->get_current_pause_duration(), 5.0);
  EXPECT_TRUE(state->is_paused());
}

TEST_F(RecordingStateTest, PauseAndResumeRefuseOutOfStateAndChangeNothing) {
  // Both calls test for a recording first, so an idle state answers "not recording" even though it
  // is also not paused.
  EXPECT_EQ(state->pause_recording(), std::unexpected(std::string("Cannot pause when not recording")));
  EXPECT_EQ(state->resume_recording(), std::unexpected(std::string("Cannot resume when not recording")));
  state->start_recording();
  EXPECT_EQ(state->resume_recording(), std::unexpected(std::string("Recording is not paused")));
  EXPECT_TRUE(state->is_recording());
  EXPECT_FALSE(state->is_paused());
  ASSERT_TRUE(state->pause_recording());
  // Stopping while paused clears the pause flag as well. Otherwise the next recording could begin
  // paused and drop its chunks.
  state->stop_recording();
  EXPECT_FALSE(state->is_paused());
  EXPECT_EQ(state->resume_recording(), std::unexpected(std::string("Cannot resume when not recording")));
}

TEST_F(RecordingStateTest, PauseAndResumeAreLogged) {
  // The exact list below also shows that start_recording() adds no captured record under this
  // target. The pause length is printed with two decimals, so 2.346 s becomes 2.35s.
  CaptureSink sink;
  state->start_recording();
  ASSERT_TRUE(state->pause_recording());
  clock.now += 2346ms;
  ASSERT_TRUE(state->resume_recording());
  state->stop_recording();
  EXPECT_THAT(sink.messages(kLogTarget),
              ElementsAre("Recording paused", "Recording resumed after pause of 2.35s",
                          "Recording stopped, device references cleared"));
}

TEST_F(RecordingStateTest, ChunksGoToTheSenderUnlessPaused) {
  // The missing sender is reported even though no recording has started.
  EXPECT_EQ(state->send_audio_chunk(chunk(0)), std::unexpected(std::string(kNoSender)));

  auto [tx, rx] = runtime::channel<AudioChunk>();
  state->set_audio_sender(std::move(tx));
  state->start_recording();
  ASSERT_TRUE(state->send_audio_chunk(chunk(1)));
  ASSERT_TRUE(state->pause_recording());
  EXPECT_TRUE(state->send_audio_chunk(chunk(2)));  // dropped, and that is not an error
  ASSERT_TRUE(state->resume_recording());
  ASSERT_TRUE(state->send_audio_chunk(chunk(3)));

  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->chunk_id, 1u);
  EXPECT_EQ(first->samples, (std::vector<float>{0.25f, -0.5f}));
  EXPECT_EQ(first->timestamp, 1.5);
  EXPECT_EQ(first->sample_rate, 48000u);
  EXPECT_EQ(first->device_type, DeviceType::System);
  // Chunk 3 directly follows chunk 1, so the chunk sent during the pause was discarded and not
  // held back until the resume.
  EXPECT_EQ(rx.try_recv()->chunk_id, 3u);
  // The queue is empty but not closed, because the state still holds its sender.
  EXPECT_EQ(rx.try_recv().error(), runtime::TryRecvError::empty);
}

// The receiver is moved into a block and destroyed there, while the state keeps its sender. That
// is why the error is kSendFailed and not kNoSender. No recording was started, so sending does not
// depend on one.
TEST_F(RecordingStateTest, SendFailsOnceThePipelineInputIsGone) {
  auto [tx, rx] = runtime::channel<AudioChunk>();
  state->set_audio_sender(std::move(tx));
  { auto gone = std::move(rx); }
  EXPECT_EQ(state->send_audio_chunk(chunk(0)), std::unexpected(std::string(kSendFailed)));
}

TEST_F(RecordingStateTest, StopAndReplacementReleaseTheSender) {
  auto [first_tx, first_rx] = runtime::channel<AudioChunk>();
  auto [second_tx, second_rx] = runtime::channel<AudioChunk>();
  state->set_audio_sender(std::move(first_tx));
  state->set_audio_sender(std::move(second_tx));
  // Replacing the sender destroys the old one, and with no sender left the first receiver sees its
  // channel closed. The second is merely empty.
  EXPECT_EQ(first_rx.try_recv().error(), runtime::TryRecvError::closed);
  EXPECT_EQ(second_rx.try_recv().error(), runtime::TryRecvError::empty);

  state->start_recording();
  state->stop_recording();
  // A stop gives up the sender too, which is how the pipeline learns that no more audio will come.
  // A later recording needs a new sender.
  EXPECT_EQ(second_rx.try_recv().error(), runtime::TryRecvError::closed);
  EXPECT_EQ(state->send_audio_chunk(chunk(0)), std::unexpected(std::string(kNoSender)));
}

TEST_F(RecordingStateTest, TenthRecoverableErrorStopsTheRecording) {
  CaptureSink sink;
  std::vector<AudioError> seen;
  // The callback refers to a local vector although `state` belongs to the fixture, so nothing may
  // report an error after this test body ends.
  state->set_error_callback([&](AudioError kind) { seen.push_back(kind); });
  state->start_recording();
  for (int i = 0; i < 9; ++i) state->report_error(AudioError::StreamFailed);
  EXPECT_TRUE(state->is_recording());
  // Nine reports give exactly nine records, so neither the limit nor a stop has logged anything
  // yet.
  EXPECT_EQ(sink.records().size(), 9u);
  EXPECT_TRUE(sink.contains(Level::warn, kLogTarget, "Recoverable audio error (9): StreamFailed"));

  state->report_error(AudioError::StreamFailed);
  EXPECT_FALSE(state->is_recording());
  EXPECT_TRUE(sink.contains(Level::warn, kLogTarget, "Recoverable audio error (10): StreamFailed"));
  // The tenth report logs its own warning and also the error about the limit; reaching the limit
  // does not replace the ordinary record or the callback.
  EXPECT_TRUE(sink.contains(Level::error, kLogTarget, "Too many recoverable errors (10), stopping recording"));
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(state->error_count(), 10u);
  EXPECT_EQ(state->recoverable_error_count(), 10u);
}

TEST_F(RecordingStateTest, NonRecoverableErrorStopsAtOnceAndStillReachesTheCallback) {
  CaptureSink sink;
  auto [tx, rx] = runtime::channel<AudioChunk>();
  state->set_audio_sender(std::move(tx));
  std::vector<AudioError> seen;
  // The callback calls back into the state, so report_error() must not hold a lock here that
  // is_recording() needs.
  state->set_error_callback([&](AudioError kind) {
    // The stop has already happened when the callback hears of it.
    EXPECT_FALSE(state->is_recording());
    seen.push_back(kind);
  });
  state->start_recording();
  state->report_error(AudioError::PermissionDenied);
  EXPECT_FALSE(state->is_recording());
  EXPECT_THAT(seen, ElementsAre(AudioError::PermissionDenied));
  EXPECT_EQ(state->last_error(), AudioError::PermissionDenied);
  EXPECT_EQ(rx.try_recv().error(), runtime::TryRecvError::closed);
  // The error is logged before the stop it causes, so the log reads in order of cause and effect.
  EXPECT_THAT(sink.messages(kLogTarget), ElementsAre("Non-recoverable audio error: PermissionDenied",
                                                     "Recording stopped, device references cleared"));
}

// Ten recoverable errors stop the recording, but a stop does not reset the counters. Four more
// reports make 14, and the fifth reaches the separate limit of 15 on all errors. The sink is
// created after the first ten, so it holds records of the later reports only.
TEST_F(RecordingStateTest, FifteenthReportStopsAgainAfterAnEarlierStop) {
  state->start_recording();
  for (int i = 0; i < 10; ++i) state->report_error(AudioError::BufferOverflow);
  EXPECT_FALSE(state->is_recording());
  CaptureSink sink;
  for (int i = 0; i < 4; ++i) state->report_error(AudioError::ProcessingFailed);
  EXPECT_FALSE(sink.contains(Level::error, kLogTarget, "Too many total audio errors (14), stopping recording"));
  state->report_error(AudioError::DeviceDisconnected);
  EXPECT_TRUE(sink.contains(Level::error, kLogTarget, "Too many total audio errors (15), stopping recording"));
  EXPECT_EQ(state->error_count(), 15u);
  EXPECT_EQ(state->last_error(), AudioError::DeviceDisconnected);
}

// The callback is optional: the error is still remembered and the stop still happens without one.
TEST_F(RecordingStateTest, ReportWithoutCallbackStillAppliesThePolicy) {
  state->start_recording();
  state->report_error(AudioError::ConfigurationError);
  EXPECT_EQ(state->last_error(), AudioError::ConfigurationError);
  EXPECT_FALSE(state->is_recording());
}

TEST_F(RecordingStateTest, StartResetsCountersAndLastError) {
  state->start_recording();
  state->report_error(AudioError::StreamFailed);
  // Starting again without a stop in between is enough to clear the counts, so errors of an
  // earlier run do not bring the next one closer to its limit.
  state->start_recording();
  EXPECT_EQ(state->error_count(), 0u);
  EXPECT_EQ(state->recoverable_error_count(), 0u);
  EXPECT_EQ(state->last_error(), std::nullopt);
}

// Two threads report 100 errors each, so a lost update would leave a count below 200. The
// recording stops early on, yet later reports are still counted and still reach the callback.
TEST_F(RecordingStateTest, ConcurrentReportsAreAllCounted) {
  std::atomic<int> callbacks{0};
  state->set_error_callback([&](AudioError) { callbacks.fetch_add(1); });
  state->start_recording();
  auto report = [&] {
    // Both kinds are recoverable, which is why the total and the recoverable count end up equal.
    for (int i = 0; i < 100; ++i) state->report_error(i % 2 ? AudioError::StreamFailed : AudioError::BufferOverflow);
  };
  std::thread a(report);
  std::thread b(report);
  // Both threads must have finished before the counts are read, and before the lambda and the
  // counter they refer to go out of scope.
  a.join();
  b.join();
  EXPECT_EQ(state->error_count(), 200u);
  EXPECT_EQ(state->recoverable_error_count(), 200u);
  EXPECT_EQ(callbacks.load(), 200);
}

TEST_F(RecordingStateTest, DevicesAreSharedAndReleasedByTheStop) {
  using devices::AudioDevice;
  // These pointers are the test's own reference. While the state holds the device the use count is
  // 2, so a count of 1 below means that the state has let go.
  auto microphone = std::make_shared<const AudioDevice>(AudioDevice{"USB Mic", devices::DeviceType::Input});
  auto system = std::make_shared<const AudioDevice>(AudioDevice{"Speakers", devices::DeviceType::Output});
  EXPECT_EQ(state->get_microphone_device(), nullptr);
  state->set_microphone_device(microphone);
  state->set_system_device(system);
  EXPECT_EQ(state->get_microphone_device(), microphone);
  EXPECT_EQ(state->get_system_device()->name, "Speakers");

  auto replacement = std::make_shared<const AudioDevice>(AudioDevice{"Headset", devices::DeviceType::Input});
  state->set_microphone_device(replacement);
  EXPECT_EQ(microphone.use_count(), 1);  // the previous one is released
  EXPECT_EQ(state->get_microphone_device()->name, "Headset");

  state->start_recording();
  state->stop_recording();
  EXPECT_EQ(state->get_microphone_device(), nullptr);
  EXPECT_EQ(state->get_system_device(), nullptr);
  // The stop must release the devices themselves and not just hide them behind a null getter.
  EXPECT_EQ(replacement.use_count(), 1);
  EXPECT_EQ(system.use_count(), 1);
}

TEST_F(RecordingStateTest, CleanupForgetsEverything) {
  // The callback holds a copy of this pointer, so the count drops to 1 only when the stored
  // callback has really been destroyed.
  auto owned = std::make_shared<int>(7);
  state->set_error_callback([owned](AudioError) {});
  auto [tx, rx] = runtime::channel<AudioChunk>();
  state->set_audio_sender(std::move(tx));
  state->start_recording();
  state->report_error(AudioError::StreamFailed);
  // Left paused on purpose, so that cleanup has an open pause to forget along with the recording.
  ASSERT_TRUE(state->pause_recording());
  clock.now += 1s;

  state->cleanup();
  EXPECT_FALSE(state->is_recording());
  EXPECT_FALSE(state->is_paused());
  EXPECT_EQ(state->error_count(), 0u);
  EXPECT_EQ(state->recoverable_error_count(), 0u);
  EXPECT_EQ(state->last_error(), std::nullopt);
  EXPECT_EQ(owned.use_count(), 1);  // the callback is gone
  EXPECT_EQ(state->get_current_pause_duration(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), runtime::TryRecvError::closed);
}

}  // namespace
}  // namespace app_lib::audio::recording_state
