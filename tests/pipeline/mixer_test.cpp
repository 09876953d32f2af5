// Ring buffers, the mixer and the pipeline task with a scripted segmentation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/pipeline/pipeline.h"
#include "common/log_capture.h"
#include "pipeline/helpers.h"
#include "runtime/runtime.h"

namespace {

using namespace app_lib::audio;
using namespace app_lib::audio::pipeline;
using namespace pipeline_test;
using app_lib::common::log::CaptureSink;
using app_lib::common::log::Level;
using ::testing::Contains;
namespace runtime = app_lib::runtime;

// Works from the inside out: the ring buffer that pairs microphone and system samples into
// windows, the mixer that sums a pair, the pipeline that hands mixed windows to a segmenter and
// sends on the speech it returns, and last the manager that runs the pipeline as a task. A Script
// shared by test and segmenter supplies canned answers and records the windows that arrive, so
// answers must be queued before the chunks that use them up. PipelineTest calls the pipeline
// directly on the test's thread; ManagerTest adds a real runtime and reads the outcome after the
// stop.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Ring buffers and mixer --------------------------------------------------------------

TEST(RingBufferTest, SizesFollowTheRate) {
  AudioMixerRingBuffer ring(48000);
  // At 48 samples per millisecond, a 600 ms window is 28800 samples and the 4800 ms limit is
  // 230400, room for eight windows on either side.
  EXPECT_EQ(ring.window_size(), 28800u);
  EXPECT_EQ(ring.max_buffer_size(), 230400u);
  EXPECT_FALSE(ring.extract_window().has_value());
}

// One full side is enough for a window. The ramp repeats every 100 samples, so a shifted or
// reordered copy would mostly fail the comparison, which a constant signal would hide.
TEST(RingBufferTest, AMicrophoneAloneGivesItsWindowAgainstSilence) {
  AudioMixerRingBuffer ring(48000);
  std::vector<float> mic(30000);
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<float>(i % 100) / 100.0f;
  ring.add_samples(DeviceType::Microphone, mic);
  auto windows = ring.extract_window();
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(windows->first, std::vector<float>(mic.begin(), mic.begin() + 28800));
  EXPECT_EQ(windows->second, std::vector<float>(28800, 0.0f));
  // Adding silence must leave the microphone bit for bit as it was, hence the exact comparison of
  // floats.
  EXPECT_EQ(ProfessionalAudioMixer{}.mix_window(windows->first, windows->second), windows->first);
  // Extraction takes exactly one window, 30000 - 28800 = 1200 samples stay for the next one, and
  // too few remain for a second call to succeed.
  EXPECT_EQ(ring.microphone_samples(), 1200u);
  EXPECT_FALSE(ring.extract_window().has_value());
}

// 20000 system samples alone are short of a window, so nothing comes out until the microphone
// reaches 28800. The system side then gives all it has, followed by 28800 - 20000 = 8800 zeros.
// Its samples come first and the padding last, so what was captured stays contiguous.
TEST(RingBufferTest, TheSideBehindIsPaddedAndEmptiedAndNotWaitedFor) {
  AudioMixerRingBuffer ring(48000);
  ring.add_samples(DeviceType::System, std::vector<float>(20000, 0.25f));
  EXPECT_FALSE(ring.extract_window().has_value());
  ring.add_samples(DeviceType::Microphone, std::vector<float>(28800, 0.5f));
  auto windows = ring.extract_window();
  ASSERT_TRUE(windows.has_value());
  ASSERT_EQ(windows->second.size(), 28800u);
  EXPECT_EQ(std::vector<float>(windows->second.begin(), windows->second.begin() + 20000), std::vector<float>(20000, 0.25f));
  EXPECT_EQ(std::vector<float>(windows->second.begin() + 20000, windows->second.end()), std::vector<float>(8800, 0.0f));
  // The padded side ends at zero, not at a negative debt: system samples that come later belong to
  // a later window.
  EXPECT_EQ(ring.system_samples(), 0u);
  EXPECT_EQ(ring.microphone_samples(), 0u);
}

// Both sides have the same limit but report differently, a warning for the microphone and an error
// for the system; a sink opened at warn catches both.
TEST(RingBufferTest, OverflowDropsTheOldestSamplesAndSaysSo) {
  CaptureSink logs(Level::warn);
  AudioMixerRingBuffer ring(48000);
  std::vector<float> big(230410);
  // Each sample holds its own index, exact in a float at this size, so the first value left tells
  // how many were dropped.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
  ring.add_samples(DeviceType::Microphone, big);
  ring.add_samples(DeviceType::System, big);
  EXPECT_EQ(ring.microphone_samples(), 230400u);
  EXPECT_EQ(ring.system_samples(), 230400u);
  EXPECT_TRUE(logs.contains(Level::warn, kLogTarget,
                            "⚠️ Microphone buffer overflow: 230410 > 230400 samples, dropping oldest 10 samples"));
  EXPECT_TRUE(logs.contains(Level::error, kLogTarget,
                            "🔴 SYSTEM AUDIO BUFFER OVERFLOW: 230410 > 230400 samples, dropping 10 samples - THIS "
                            "CAUSES DISTORTION!"));
  auto windows = ring.extract_window();
  ASSERT_TRUE(windows.has_value());
  // 230410 - 230400 = 10 samples went, indices 0 to 9, so both sides now begin with the value 10.
  EXPECT_EQ(windows->first.front(), 10.0f);
  EXPECT_EQ(windows->second.front(), 10.0f);
}

TEST(MixerTest, SumsAndClipsHard) {
  const ProfessionalAudioMixer mixer;
  // The second input is one sample shorter, and the missing one counts as silence. The sums are
  // 1.6, -0.3, -1.4 and 0.2; the first and third are cut to 1 and -1, with no scaling of the
  // others.
  const auto mixed = mixer.mix_window(std::vector<float>{0.8f, 0.6f, -0.7f, 0.2f}, std::vector<float>{0.8f, -0.9f, -0.7f});
  ASSERT_EQ(mixed.size(), 4u);
  EXPECT_EQ(mixed[0], 1.0f);
  EXPECT_FLOAT_EQ(mixed[1], -0.3f);
  EXPECT_EQ(mixed[2], -1.0f);
  EXPECT_EQ(mixed[3], 0.2f);
}

// The pipeline with a scripted segmentation ---------------------------------------------

// What the scripted segmentation saw and what it answers next.
struct Script {
  // Guards the fields below while the segmenter runs, since under the manager it is called from
  // the pipeline's task and not from the test's thread.
  std::mutex mutex;
  // Copies of the mixed windows in order of arrival; the span passed to the segmenter is not kept.
  std::vector<std::vector<float>> windows;
  std::deque<std::expected<std::vector<SpeechSegment>, std::string>> answers;  // one per window
  std::deque<std::expected<std::vector<SpeechSegment>, std::string>> flushes;  // one per flush
  int flush_calls = 0;
};

// Stands in for speech detection: it ignores the sound itself and plays back the script. An
// exhausted queue means "no speech found", not an error, so a test scripts just the calls it cares
// about.
class ScriptedSegmenter final : public Segmenter {
 public:
  explicit ScriptedSegmenter(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::expected<std::vector<SpeechSegment>, std::string> process_audio(std::span<const float> samples) override {
    std::lock_guard lock(script_->mutex);
    // The window is recorded before the answer is looked up, so one that is answered with an error
    // still counts as seen.
    script_->windows.emplace_back(samples.begin(), samples.end());
    if (script_->answers.empty()) return std::vector<SpeechSegment>{};
    auto answer = std::move(script_->answers.front());
    script_->answers.pop_front();
    return answer;
  }
  std::expected<std::vector<SpeechSegment>, std::string> flush() override {
    std::lock_guard lock(script_->mutex);
    // Counts calls even when no flush answer is queued, which lets a test tell how many signals
    // reached the segmenter.
    ++script_->flush_calls;
    if (script_->flushes.empty()) return std::vector<SpeechSegment>{};
    auto answer = std::move(script_->flushes.front());
    script_->flushes.pop_front();
    return answer;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Both numbers the pipeline passes are ignored. The lambda holds its own reference to the script,
// so segmenters made from it report to the same place the test reads.
SegmenterFactory scripted(std::shared_ptr<Script> script) {
  return [script](std::uint32_t, std::uint32_t) -> std::expected<std::unique_ptr<Segmenter>, std::string> {
    return std::make_unique<ScriptedSegmenter>(script);
  };
}

// The sample count and the times are set independently and need not agree: the length filter is
// tested on the count, the logged duration on the times.
SpeechSegment segment(std::size_t samples, double start_ms, double end_ms) {
  return SpeechSegment{std::vector<float>(samples, 0.1f), start_ms, end_ms};
}

// The fixed 12.5 differs from the segment start times used here, so a chunk's own timestamp passed
// through by mistake would show. The default id 0 marks ordinary audio, far from the ids reserved
// for flushing.
AudioChunk audio(DeviceType source, std::size_t n, float value, std::uint64_t id = 0) {
  return AudioChunk{std::vector<float>(n, value), 12.5, id, 48000, source};
}

struct PipelineTest : ::testing::Test {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  CaptureSink logs{Level::debug};

  // A pipeline driven chunk by chunk, without its task.
  struct Direct {
    // Optional members let the struct be built empty and filled by direct(), and let a test close
    // one end of a channel by resetting it.
    std::optional<runtime::Sender<AudioChunk>> input;
    std::optional<runtime::Receiver<AudioChunk>> output;
    std::optional<AudioPipeline> pipeline;
  };
  // The channel ends that the pipeline does not take are returned with it. Dropping the output
  // receiver would close that channel and make sends fail, so a test that wants segments has to
  // keep the whole struct.
  Direct direct() {
    Direct d;
    auto [in_tx, in_rx] = runtime::channel<AudioChunk>();
    auto [out_tx, out_rx] = runtime::channel<AudioChunk>();
    auto made = AudioPipeline::create(std::move(in_rx), std::move(out_tx), 48000, "Desk Mic", InputDeviceKind::Wired,
                                      "Speakers", InputDeviceKind::Unknown, scripted(script));
    // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
    EXPECT_TRUE(made.has_value());
    d.input.emplace(std::move(in_tx));
    d.output.emplace(std::move(out_rx));
    d.pipeline.emplace(std::move(*made));
    return d;
  }
};

// The fixture's log sink exists before direct() runs, so lines written during creation are caught.
TEST_F(PipelineTest, CreationLogsTheDeviceCharacteristicsAndTheWindows) {
  auto d = direct();
  const auto messages = logs.messages(kLogTarget);
  EXPECT_THAT(messages, Contains("🎛️ AudioPipeline initializing with device characteristics:"));
  EXPECT_THAT(messages, Contains("   Mic: 'Desk Mic' (Wired) - Buffer: (20ms, 50ms)"));
  EXPECT_THAT(messages, Contains("   System: 'Speakers' (Unknown) - Buffer: (80ms, 180ms)"));
  EXPECT_THAT(messages, Contains("VAD-driven pipeline: segments dispatched per speech burst (redemption_time=500ms)"));
  EXPECT_THAT(messages,
              Contains("🔊 Ring buffer initialized: window=600ms (28800 samples), max=4800ms (230400 samples)"));
}

TEST_F(PipelineTest, WindowsAreMixedAndSegmentsBelow800SamplesDropped) {
  auto d = direct();
  // The first answer sits on both sides of the limit: 799 samples are dropped and 800 kept, which
  // at 16000 per second is 50 ms.
  script->answers.push_back(std::vector<SpeechSegment>{segment(799, 100, 149.9), segment(800, 1000, 1050)});
  script->answers.push_back(std::vector<SpeechSegment>{segment(16000, 1500, 2500)});
  // 57600 samples are two whole windows, and a single handle_chunk call must work through both,
  // not one per chunk.
  d.pipeline->handle_chunk(audio(DeviceType::System, 28800 * 2, 0.6f));
  d.pipeline->handle_chunk(audio(DeviceType::Microphone, 100, -0.9f));
  ASSERT_EQ(script->windows.size(), 2u);
  // Both windows came with the system's chunk; the microphone's 100 samples wait.
  EXPECT_EQ(script->windows[0], std::vector<float>(28800, 0.6f));
  EXPECT_EQ(d.pipeline->ring_buffer().microphone_samples(), 100u);
  EXPECT_EQ(d.pipeline->processed_chunks(), 2u);

  const auto sent = drain(*d.output);
  ASSERT_EQ(sent.size(), 2u);
  // Ids number what is sent, not what is found: the dropped segment uses none, so the 800-sample
  // one gets 0 and the next gets 1.
  EXPECT_EQ(sent[0].chunk_id, 0u);
  EXPECT_EQ(sent[0].samples.size(), 800u);
  // Seconds from the segment's start in milliseconds, 1000 / 1000, and not the 12.5 of the
  // incoming chunk.
  EXPECT_EQ(sent[0].timestamp, 1.0);
  EXPECT_EQ(sent[0].sample_rate, 16000u);
  // Segments come from the mix and carry the microphone label, even here where the sound was the
  // system's.
  EXPECT_EQ(sent[0].device_type, DeviceType::Microphone);
  EXPECT_EQ(sent[1].chunk_id, 1u);
  EXPECT_EQ(sent[1].timestamp, 1.5);
  EXPECT_TRUE(logs.contains(Level::debug, kLogTarget, "⏭️ Dropping short VAD segment: 49.9ms (799 samples < 800)"));
  EXPECT_TRUE(logs.contains(Level::info, kLogTarget, "📤 Sending VAD segment: 50.0ms, 800 samples"));
}

TEST_F(PipelineTest, TheTopElevenIdsAreFlushSignals) {
  auto d = direct();
  // The signal's number is its distance from the largest id, so kMax - 10 is signal 10, the last
  // of the range 0 to 10. Its samples are neither buffered nor counted as a processed chunk.
  d.pipeline->handle_chunk(audio(DeviceType::Microphone, 10, 0.1f, kMax - 10));
  EXPECT_EQ(script->flush_calls, 1);
  EXPECT_EQ(d.pipeline->processed_chunks(), 0u);
  EXPECT_EQ(d.pipeline->ring_buffer().microphone_samples(), 0u);
  EXPECT_TRUE(logs.contains(Level::info, kLogTarget, "📥 Received FLUSH signal #10 - flushing VAD processor"));
  // One id lower is ordinary audio again: no flush, one chunk counted, and its 10 samples
  // buffered.
  d.pipeline->handle_chunk(audio(DeviceType::Microphone, 10, 0.1f, kMax - 11));
  EXPECT_EQ(script->flush_calls, 1);
  EXPECT_EQ(d.pipeline->processed_chunks(), 1u);
  EXPECT_EQ(d.pipeline->ring_buffer().microphone_samples(), 10u);
}

TEST_F(PipelineTest, ASegmentationErrorCostsOnlyItsWindow) {
  auto d = direct();
  script->answers.push_back(std::unexpected(std::string("VAD processing failed: model broke")));
  script->answers.push_back(std::vector<SpeechSegment>{segment(900, 600, 660)});
  // One chunk, two windows: the first meets the error, and the loop has to go on to the second.
  d.pipeline->handle_chunk(audio(DeviceType::Microphone, 28800 * 2, 0.2f));
  EXPECT_TRUE(logs.contains(Level::warn, kLogTarget, "⚠️ VAD error: VAD processing failed: model broke"));
  const auto sent = drain(*d.output);
  ASSERT_EQ(sent.size(), 1u);
  // The failed window used up no id, so the first segment sent is still number 0.
  EXPECT_EQ(sent[0].chunk_id, 0u);
}

TEST_F(PipelineTest, TheCounterOnlyAdvancesOnSuccessfulSends) {
  auto d = direct();
  // With the receiver gone each send fails, yet the flush below still reports success: losing the
  // listener is logged, not returned.
  d.output.reset();  // transcription has gone away
  script->flushes.push_back(std::vector<SpeechSegment>{segment(1600, 0, 100), segment(300, 200, 218.75)});
  ASSERT_TRUE(d.pipeline->flush_remaining_audio().has_value());
  // The 1600-sample segment passes the length check and is announced, but its send fails, so the
  // counter stays at 0.
  EXPECT_EQ(d.pipeline->segment_counter(), 0u);
  EXPECT_TRUE(logs.contains(Level::warn, kLogTarget, "Failed to send final VAD segment: sending on a closed channel"));
  // 218.75 - 200 = 18.75 ms, printed as 18.8. The length filter applies to the final flush too,
  // even after an earlier send has failed.
  EXPECT_TRUE(logs.contains(Level::info, kLogTarget, "⏭️ Skipping short final segment: 18.8ms (300 samples < 800)"));
  EXPECT_TRUE(logs.contains(Level::info, kLogTarget,
                            "📤 Sending final VAD segment to Whisper: 100.0ms duration, 1600 samples"));
}

TEST_F(PipelineTest, AFailedFlushIsLoggedAndSendsNothing) {
  auto d = direct();
  script->flushes.push_back(std::unexpected(std::string("VAD flush invariant violated: nope")));
  // A segmenter's flush error is swallowed here, so a caller that is stopping can carry on.
  EXPECT_TRUE(d.pipeline->flush_remaining_audio().has_value());
  EXPECT_TRUE(logs.contains(Level::warn, kLogTarget, "Failed to flush VAD processor: VAD flush invariant violated: nope"));
  EXPECT_TRUE(drain(*d.output).empty());
}

// The manager and its task -----------------------------------------------------------

struct ManagerTest : PipelineTest {
  runtime::Runtime runtime = runtime::Runtime::multi_thread({.worker_threads = 2});
  std::shared_ptr<RecordingState> state = RecordingState::create();

  // Runs the start inside the runtime. The lambda is called within the argument of block_on
  // because its captures live in the closure, not in the coroutine, and the closure lasts until
  // that full expression ends.
  std::expected<void, std::string> start(AudioPipelineManager& manager, runtime::Sender<AudioChunk> output) {
    return runtime.block_on([&]() -> boost::asio::awaitable<std::expected<void, std::string>> {
      co_return manager.start(state, std::move(output), 48000, "Desk Mic", InputDeviceKind::Wired, "Speakers",
                              InputDeviceKind::Bluetooth);
    }());
  }
  std::expected<void, std::string> stop(AudioPipelineManager& manager) {
    return runtime.block_on(manager.force_flush_and_stop());
  }
};

TEST_F(ManagerTest, StopEndsTheOpenSpeechAndLeavesLessThanAWindowUnsent) {
  AudioPipelineManager manager(PipelineOptions{.segmenter = scripted(script)});
  auto [out_tx, out_rx] = runtime::channel<AudioChunk>();
  // The task is running from here on, so the answers below are queued before any audio is sent.
  ASSERT_TRUE(start(manager, std::move(out_tx)).has_value());
  EXPECT_TRUE(manager.is_running());
  state->start_recording();

  script->answers.push_back(std::vector<SpeechSegment>{segment(4000, 0, 250)});
  // The speech still open at the stop comes out of the first flush.
  script->flushes.push_back(std::vector<SpeechSegment>{segment(8000, 300, 800)});
  // Traced through: 28800 microphone samples make window one, 29300 system samples make window two
  // and leave 500, and the last 1000 stay below a window. Only window one has a scripted answer;
  // the second finds no speech.
  ASSERT_TRUE(state->send_audio_chunk(audio(DeviceType::Microphone, 28800, 0.3f)).has_value());
  ASSERT_TRUE(state->send_audio_chunk(audio(DeviceType::System, 28800 + 500, 0.3f)).has_value());
  ASSERT_TRUE(state->send_audio_chunk(audio(DeviceType::Microphone, 1000, 0.3f)).has_value());

  state->stop_recording();  // releases the state's sender, as the stop flow does first
  ASSERT_TRUE(stop(manager).has_value());
  EXPECT_FALSE(manager.is_running());

  // Read after the stop has returned, when the task has ended and no later segment can appear.
  const auto sent = drain(out_rx);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].samples.size(), 4000u);
  EXPECT_EQ(sent[1].samples.size(), 8000u);
  EXPECT_EQ(sent[1].chunk_id, 1u);
  // 300 ms become 0.3 s. The id before it is 1, as flushed segments continue the numbering of
  // those sent earlier.
  EXPECT_EQ(sent[1].timestamp, 0.3);
  // The microphone's window against silence, then the system's against an
  // empty microphone; the 1000 and 500 samples left are less than a window.
  EXPECT_EQ(script->windows.size(), 2u);
  EXPECT_EQ(script->flush_calls, 5);  // four signals and the close
  EXPECT_TRUE(out_rx.try_recv().error() == runtime::TryRecvError::closed);

  const auto messages = logs.messages(kLogTarget);
  EXPECT_THAT(messages, Contains("📤 Sent flush signal to pipeline"));
  EXPECT_THAT(messages, Contains("📥 Received FLUSH signal #0 - flushing VAD processor"));
  EXPECT_THAT(messages, Contains("📥 Received FLUSH signal #2 - flushing VAD processor"));
  // Three audio chunks; the flush signals travel the same channel but are left out of the count.
  EXPECT_THAT(messages, Contains("Audio pipeline: sender closed after processing 3 chunks"));
  EXPECT_THAT(messages,
              Contains("Audio pipeline: 1000 microphone and 500 system samples (less than one window) left "
                       "unprocessed at stop"));
  EXPECT_THAT(messages, Contains("VAD-driven audio pipeline ended"));
  EXPECT_FALSE(logs.contains(Level::error, kLogTarget, "Pipeline task failed: the pipeline task was cancelled"));
}

TEST_F(ManagerTest, ASegmentationThatCannotBeMadeStartsNothing) {
  AudioPipelineManager manager(PipelineOptions{
      .segmenter = [](std::uint32_t, std::uint32_t) -> std::expected<std::unique_ptr<Segmenter>, std::string> {
        return std::unexpected(std::string("Failed to create VAD session: no model"));
      }});
  auto [out_tx, out_rx] = runtime::channel<AudioChunk>();
  // The output sender is moved into the failing start and destroyed with it, which is what closes
  // the channel checked at the end.
  auto started = start(manager, std::move(out_tx));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Failed to create VAD session: no model");
  EXPECT_FALSE(manager.is_running());
  state->start_recording();
  EXPECT_EQ(state->send_audio_chunk(audio(DeviceType::Microphone, 10, 0.1f)).error(),
            "Audio pipeline not ready - no sender available");
  // The transcription side learns at once that nothing will come.
  EXPECT_TRUE(out_rx.try_recv().error() == runtime::TryRecvError::closed);
}

TEST_F(ManagerTest, StoppingAPipelineWhoseInputIsAlreadyClosedStillWaitsForItsEnd) {
  AudioPipelineManager manager(PipelineOptions{.segmenter = scripted(script)});
  auto [out_tx, out_rx] = runtime::channel<AudioChunk>();
  ASSERT_TRUE(start(manager, std::move(out_tx)).has_value());
  // Closes the input before the manager is asked to stop, so its flush signals may find no one to
  // take them; that must not turn the stop into an error.
  state->stop_recording();
  ASSERT_TRUE(stop(manager).has_value());
  ASSERT_TRUE(stop(manager).has_value());  // a second stop has nothing to do
  // The task owns the output sender, so a closed channel shows that the task has really finished.
  EXPECT_EQ(out_rx.try_recv().error(), runtime::TryRecvError::closed);
}

}  // namespace
