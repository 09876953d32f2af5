// Per-device processing, the capture streams and the output-monitor tap,
// on the simulated host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "audio/audio_processing.h"
#include "audio/backend_config.h"
#include "audio/capture/audio_capture.h"
#include "audio/capture/core_audio.h"
#include "audio/capture/stream.h"
#include "audio/capture/tap_ring.h"
#include "audio/devices/configuration.h"
#include "audio/host/sim_host.h"
#include "common/log_capture.h"
#include "pipeline/helpers.h"
#include "runtime/runtime.h"

namespace {

using namespace app_lib::audio;
using namespace pipeline_test;
using app_lib::common::log::CaptureSink;
using app_lib::common::log::Level;
using capture::AudioCapture;
using capture::core_audio::PollState;
using capture::core_audio::TapRing;
using recording_state::AudioError;
using recording_state::DeviceType;
using recording_state::RecordingState;
using stream::AudioStream;
using stream::AudioStreamManager;
using ::testing::ElementsAre;
namespace backend_config = capture::backend_config;

// Feeds hand-made buffers and simulated devices through per-device capture, then checks the chunks
// that arrive, the counters and the exact log lines. The fixtures build on each other: one
// installs a simulated host and a log sink, and the one derived from it adds a two-thread runtime
// and restores the selected backend. The process tests call the capture object directly; the
// stream tests open a stream and push callbacks by hand, so the samples take the same route from
// device to channel. The ring tests stand apart and need no host. Many assertions compare log text
// under the two targets named here, so a changed message or target breaks them.
constexpr std::string_view kPipelineTarget = "app_lib::audio::pipeline";
constexpr std::string_view kStreamTarget = "app_lib::audio::stream";

// Two different DeviceType enums meet in these tests. The one set here gives the direction used to
// look a device up by name, while the Microphone or System value passed to create() selects the
// processing. They are independent: several stream tests open an input device as System.
recording_state::AudioDevicePtr input_device(std::string name) {
  return std::make_shared<const devices::AudioDevice>(devices::AudioDevice{std::move(name), devices::DeviceType::Input});
}
recording_state::AudioDevicePtr output_device(std::string name) {
  return std::make_shared<const devices::AudioDevice>(devices::AudioDevice{std::move(name), devices::DeviceType::Output});
}

// A recording under way whose pipeline input the test reads.
struct Recording {
  std::shared_ptr<RecordingState> state = RecordingState::create();
  // Optional because the receiver comes out of channel() in the constructor body, after the
  // members have been initialised.
  std::optional<app_lib::runtime::Receiver<AudioChunk>> input;

  Recording() {
    auto [tx, rx] = app_lib::runtime::channel<AudioChunk>();
    // The sender is in place before recording starts, so a chunk never meets the "pipeline not
    // ready" branch, which has its own test with a bare state.
    state->set_audio_sender(std::move(tx));
    input.emplace(std::move(rx));
    state->start_recording();
  }
  // Takes what has been queued so far, so a test reads it once into a local and checks that copy.
  std::vector<AudioChunk> chunks() { return drain(*input); }
};

// The device layer of every test is simulated: nothing reaches a sound server.
struct CaptureTest : ::testing::Test {
  std::shared_ptr<host::SimHost> sim = host::SimHost::create();
  host::ScopedDefaultHost installed{sim};
  // Debug level is needed because the missing-sender test looks for a debug line; a higher
  // threshold would hide it.
  CaptureSink logs{Level::debug};
};

// Per-device processing ---------------------------------------------------------

TEST_F(CaptureTest, A441FrameStereoMicrophoneConvertsInWhole512SampleChunks) {
  Recording rec;
  AudioCapture capture = AudioCapture::create(input_device("Desk Mic"), rec.state, 44100, 2, DeviceType::Microphone);
  ASSERT_TRUE(capture.has_converter());
  // 882 interleaved values are 441 stereo frames, which is 10 ms at 44.1 kHz and less than the 512
  // mono samples one conversion takes. The first call therefore only fills the backlog.
  const std::vector<float> stereo(882, 0.1f);

  capture.process_audio_data(stereo);
  EXPECT_TRUE(rec.chunks().empty());
  EXPECT_EQ(capture.converter_backlog(), 441u);
  EXPECT_EQ(capture.chunk_count(), 0u);

  // The backlog grows to 441 + 441 = 882; one block of 512 is converted and 882 - 512 = 370
  // samples stay behind. The chunk counter moves with output, not with calls, so this first chunk
  // has id 0.
  capture.process_audio_data(stereo);
  const auto sent = rec.chunks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chunk_id, 0u);
  EXPECT_EQ(sent[0].sample_rate, 48000u);
  EXPECT_EQ(sent[0].device_type, DeviceType::Microphone);
  EXPECT_EQ(sent[0].samples.size(), 558u);  // ceil(512 * 48000 / 44100)
  EXPECT_EQ(capture.converter_backlog(), 370u);

  const auto messages = logs.messages(kPipelineTarget);
  EXPECT_THAT(messages, ::testing::Contains("   Resampling strategy: Small upsampling (sinc_len=256, Linear)"));
  EXPECT_THAT(messages,
              ::testing::Contains("🔄 [Microphone] Persistent buffered resampler: 44100Hz → 48000Hz (ratio: 1.09x)"));
  // The line reports the 441 mono samples of this callback, not the 512 that were converted, next
  // to the 558 that came out. The percentage is matched by shape only, since its value depends on
  // the filter arithmetic.
  const std::regex pair_line(R"(^\t   Chunk 0: 441 → 558 samples, RMS preservation: \d+\.\d%, buffer: 370$)");
  EXPECT_TRUE(std::ranges::any_of(messages, [&](const std::string& m) { return std::regex_match(m, pair_line); }));
}

TEST_F(CaptureTest, A48kHzMicrophoneSendsEveryBufferAfterTheLimiterDelay) {
  Recording rec;
  AudioCapture capture = AudioCapture::create(input_device("Desk Mic"), rec.state, 48000, 1, DeviceType::Microphone);
  EXPECT_FALSE(capture.has_converter());
  EXPECT_TRUE(capture.has_filter());
  EXPECT_TRUE(capture.has_normalizer());
  std::vector<float> tone(512);
  // The phase of 0.3 makes the very first sample non-zero (0.3 * sin 0.3, about 0.089). With a
  // plain sine it would be 0 and the delay check below could not tell where the signal begins.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(0.05 * double(i) + 0.3));
  capture.process_audio_data(tone);
  // A second buffer of another length shows that without a converter each buffer becomes one chunk
  // of its own size: 512 in, 512 out, then 320 in, 320 out.
  capture.process_audio_data(std::vector<float>(320, 0.2f));
  const auto sent = rec.chunks();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].samples.size(), 512u);
  EXPECT_EQ(sent[1].samples.size(), 320u);
  EXPECT_EQ(sent[1].chunk_id, 1u);
  EXPECT_EQ(sent[0].sample_rate, 48000u);
  // The output lags by 479 samples, just under 10 ms at 48 kHz: indices 0 to 478 are silence and
  // index 479 carries the first input sample. The chunk keeps its length, so the tail of the input
  // is held back until the next buffer.
  EXPECT_TRUE(std::all_of(sent[0].samples.begin(), sent[0].samples.begin() + 479, [](float x) { return x == 0.0f; }));
  EXPECT_NE(sent[0].samples[479], 0.0f);
  EXPECT_TRUE(logs.contains(Level::info, kPipelineTarget,
                            "✅ [Microphone] Audio device 'Desk Mic' (Wired) uses 48000 Hz (matches pipeline)"));
}

TEST_F(CaptureTest, ConverterSettingsFollowTheRatio) {
  struct Row {
    std::uint32_t rate;
    std::size_t sinc_len;
    std::size_t oversampling;
    audio_processing::SincInterpolation interpolation;
    std::string_view strategy;
  };
  using audio_processing::SincInterpolation;
  // Each row pins one rate to its settings. The further the device lies below 48 kHz, the longer
  // the filter: 512 up to 24 kHz, 384 at 32 kHz, 256 at 44.1 kHz. When upsampling, the
  // oversampling factor equals the filter length; when downsampling, the filter drops to 128 while
  // the factor stays 256.
  const Row rows[] = {
      {16000, 512, 512, SincInterpolation::Cubic, "High-quality upsampling (sinc_len=512, Cubic interpolation)"},
      {24000, 512, 512, SincInterpolation::Cubic, "High-quality upsampling (sinc_len=512, Cubic interpolation)"},
      {32000, 384, 384, SincInterpolation::Cubic, "Moderate upsampling (sinc_len=384, Cubic)"},
      {44100, 256, 256, SincInterpolation::Linear, "Small upsampling (sinc_len=256, Linear)"},
      {88200, 128, 256, SincInterpolation::Linear, "Real-time downsampling (sinc_len=128, Linear)"},
      {96000, 128, 256, SincInterpolation::Linear, "Real-time downsampling (sinc_len=128, Linear)"},
  };
  for (const Row& row : rows) {
    const auto choice = capture::converter_choice(row.rate);
    EXPECT_EQ(choice.parameters.sinc_len, row.sinc_len) << row.rate;
    EXPECT_EQ(choice.parameters.oversampling_factor, row.oversampling) << row.rate;
    EXPECT_EQ(choice.parameters.interpolation, row.interpolation) << row.rate;
    EXPECT_EQ(choice.parameters.f_cutoff, 0.95) << row.rate;
    EXPECT_EQ(choice.strategy, row.strategy) << row.rate;
  }
  // The device kind is looked up with a 512-sample buffer at the device's
  // rate: 32 ms at 16 kHz decides nothing.
  Recording rec;
  // The returned capture is dropped at once because the test needs just the lines logged during
  // construction. At 48 kHz the same 512 samples last about 10.7 ms, and the test above sees that
  // device reported as Wired.
  AudioCapture::create(input_device("Desk Mic"), rec.state, 16000, 1, DeviceType::Microphone);
  EXPECT_TRUE(logs.contains(Level::warn, kPipelineTarget,
                            "🔄 [Microphone] Audio device 'Desk Mic' (Unknown) reports 16000 Hz (pipeline expects 48000 Hz)"));
  EXPECT_TRUE(logs.contains(Level::info, kPipelineTarget,
                            "   Resampling strategy: High-quality upsampling (sinc_len=512, Cubic interpolation)"));
}

TEST_F(CaptureTest, SystemAudioIsOnlyMixedDown) {
  Recording rec;
  AudioCapture capture = AudioCapture::create(output_device("Speakers"), rec.state, 48000, 2, DeviceType::System);
  EXPECT_FALSE(capture.has_filter());
  EXPECT_FALSE(capture.has_normalizer());
  const std::vector<float> stereo = {0.5f, 0.1f, -0.25f, 0.75f, 0.9f, 0.9f};
  capture.process_audio_data(stereo);
  const auto sent = rec.chunks();
  ASSERT_EQ(sent.size(), 1u);
  // Exact float equality works because at 48 kHz there is no converter, and system audio has
  // neither filter nor normalizer. The mixdown is the one step between input and chunk, and the
  // expected value comes from the same function.
  EXPECT_EQ(sent[0].samples, audio_processing::audio_to_mono(stereo, 2));
  EXPECT_EQ(sent[0].device_type, DeviceType::System);
  EXPECT_TRUE(logs.contains(Level::info, kPipelineTarget, "ℹ️ System audio 'Speakers' captured raw (no enhancement)"));
}

TEST_F(CaptureTest, NothingHappensWhileNotRecordingAndPausedChunksAreCountedButDropped) {
  Recording rec;
  AudioCapture capture = AudioCapture::create(output_device("Speakers"), rec.state, 48000, 1, DeviceType::System);
  // Stopping before the buffer arrives makes the call return with the counter untouched, unlike
  // the paused case below, where the chunk is numbered and then discarded.
  rec.state->stop_recording();
  capture.process_audio_data(std::vector<float>(64, 0.5f));
  EXPECT_EQ(capture.chunk_count(), 0u);

  // A fresh recording is used because the first one has been stopped.
  Recording paused;
  AudioCapture second = AudioCapture::create(output_device("Speakers"), paused.state, 48000, 1, DeviceType::System);
  ASSERT_TRUE(paused.state->pause_recording().has_value());
  second.process_audio_data(std::vector<float>(64, 0.5f));
  // The count goes up although nothing is queued, so chunk ids skip the numbers used during a
  // pause. Dropping is not treated as a failure, hence the error count of 0.
  EXPECT_EQ(second.chunk_count(), 1u);
  EXPECT_TRUE(paused.chunks().empty());
  EXPECT_EQ(paused.state->error_count(), 0u);
}

TEST_F(CaptureTest, AMissingSenderIsQuietAndAClosedPipelineIsReported) {
  // Built by hand instead of through Recording, because this test needs a running state that has
  // no sender yet.
  auto state = RecordingState::create();
  state->start_recording();
  AudioCapture capture = AudioCapture::create(output_device("Speakers"), state, 48000, 1, DeviceType::System);
  capture.process_audio_data(std::vector<float>(64, 0.5f));
  EXPECT_TRUE(logs.contains(Level::debug, kPipelineTarget, "Audio pipeline not ready yet, skipping chunk 0"));
  EXPECT_EQ(state->error_count(), 0u);

  {
    auto [tx, rx] = app_lib::runtime::channel<AudioChunk>();
    // The sender moves into the state and outlives the block, while the receiver is destroyed at
    // its end. The next send therefore meets a closed channel rather than a missing sender.
    state->set_audio_sender(std::move(tx));
  }  // the pipeline's side is gone
  capture.process_audio_data(std::vector<float>(64, 0.5f));
  EXPECT_TRUE(logs.contains(Level::warn, kPipelineTarget, "Failed to send audio chunk: Failed to send audio chunk"));
  EXPECT_EQ(state->last_error(), AudioError::ProcessingFailed);
  EXPECT_EQ(state->error_count(), 1u);
  // Both failed attempts used up an id: the skipped chunk was 0 and the refused one 1, so the
  // count is 2 although nothing was delivered.
  EXPECT_EQ(capture.chunk_count(), 2u);
}

TEST_F(CaptureTest, StreamErrorsAreClassifiedByTheirText) {
  struct Row {
    std::string text;
    AudioError kind;
    // Set when the classification logs a second line. It also separates the last two rows, which
    // share the kind StreamFailed: a text that names a stream failure adds no warning, whereas an
    // unrecognised text falls back to that kind and is reported as unknown.
    std::optional<std::string> warning;
  };
  // The mixed-case texts show that matching ignores case, and the longer ones that a phrase may
  // sit anywhere in the text.
  const Row rows[] = {
      {std::string(host::kDeviceGoneText), AudioError::DeviceDisconnected, "🔌 Device disconnect detected for: Desk Mic"},
      {"No Such Device here", AudioError::DeviceDisconnected, "🔌 Device disconnect detected for: Desk Mic"},
      {"ACCESS DENIED by policy", AudioError::PermissionDenied, std::nullopt},
      {"microphone permission missing", AudioError::PermissionDenied, std::nullopt},
      {"internal channel closed", AudioError::ChannelClosed, std::nullopt},
      {"the Stream has FAILED", AudioError::StreamFailed, std::nullopt},
      {"buffer timestamp out of range", AudioError::StreamFailed, "Unknown audio error: buffer timestamp out of range"},
  };
  for (const Row& row : rows) {
    logs.clear();
    Recording rec;
    AudioCapture capture = AudioCapture::create(input_device("Desk Mic"), rec.state, 48000, 1, DeviceType::Microphone);
    // Cleared again because constructing the capture logs lines of its own, and the comparison
    // below demands the complete list of messages.
    logs.clear();
    capture.handle_stream_error(row.text);
    EXPECT_EQ(rec.state->last_error(), row.kind) << row.text;
    std::vector<std::string> expected = {"Audio stream error for Desk Mic: " + row.text};
    if (row.warning) expected.push_back(*row.warning);
    EXPECT_EQ(logs.messages(kPipelineTarget), expected) << row.text;
  }
}

// Capture streams ----------------------------------------------------------------

struct StreamTest : CaptureTest {
  app_lib::runtime::Runtime runtime = app_lib::runtime::Runtime::multi_thread({.worker_threads = 2});
  // The backend setting is shared by the whole process, so its value is saved before a test body
  // can change it and put back in the destructor. Otherwise one test's choice would leak into the
  // next.
  backend_config::AudioCaptureBackend saved = backend_config::BACKEND_CONFIG().get();
  ~StreamTest() override { backend_config::BACKEND_CONFIG().set(saved); }

  // create() as the recording session calls it: inside a task.
  std::expected<AudioStream, std::string> create(recording_state::AudioDevicePtr device,
                                                 std::shared_ptr<RecordingState> state, DeviceType type) {
    // The lambda's captures are references and live in the lambda object, not in the coroutine.
    // Both the object and the parameters last until block_on returns, because the temporary dies
    // at the end of the full expression; storing the awaitable for later would leave it dangling.
    return runtime.block_on([&]() -> boost::asio::awaitable<std::expected<AudioStream, std::string>> {
      co_return AudioStream::create(device, state, type);
    }());
  }
};

TEST_F(StreamTest, IntegerSamplesBecomeFloats) {
  // The simulated device turns 1.0 and -1.0 into the format's largest and smallest values.
  struct Row {
    host::SampleFormat format;
    std::string name;
    float largest;
    float smallest;
  };
  // Integers are divided by the format's largest positive value and not clamped, so the most
  // negative one lands slightly below -1: for I8, -128 / 127. For I32 the excess is too small for
  // a float, so the quotient rounds to exactly -1.
  const Row rows[] = {
      {host::SampleFormat::I16, "I16", 1.0f, -32768.0f / 32767.0f},  // -1.0000305
      {host::SampleFormat::I32, "I32", 1.0f, -1.0f},
      {host::SampleFormat::I8, "I8", 1.0f, -128.0f / 127.0f},  // -1.0078740
      {host::SampleFormat::F32, "F32", 1.0f, -1.0f},
  };
  // With this backend a System stream opens as an ordinary device stream instead of the output
  // monitor. System is chosen since that path leaves the samples unprocessed, which the exact
  // comparisons need.
  backend_config::BACKEND_CONFIG().set(backend_config::AudioCaptureBackend::ScreenCaptureKit);
  for (const Row& row : rows) {
    const std::string device = "Line In " + row.name;
    // Each format gets its own device name, as the host keeps the devices of earlier rows. Four
    // frames per callback match the four signal samples, so one delivery plays the signal exactly
    // once.
    sim->add_device({.name = device,
                     .config = {48000, 1, row.format},
                     .signal = {.kind = host::SimSignal::Kind::samples, .samples = {1.0f, -1.0f, 0.0f, 0.0f}},
                     .pacing = host::SimPacing::manual,
                     .callback_frames = 4});
    Recording rec;
    auto created = create(input_device(device), rec.state, DeviceType::System);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_FALSE(created->is_tap());
    EXPECT_TRUE(logs.contains(Level::info, kStreamTarget,
                              "Audio config - Sample rate: 48000, Channels: 1, Format: " + row.name));
    ASSERT_EQ(sim->deliver(device, 1), 1u);
    const auto sent = rec.chunks();
    ASSERT_EQ(sent.size(), 1u) << row.name;
    ASSERT_EQ(sent[0].samples.size(), 4u);
    EXPECT_EQ(sent[0].samples[0], row.largest) << row.name;
    EXPECT_EQ(sent[0].samples[1], row.smallest) << row.name;
    std::move(*created).stop();
  }
}

TEST_F(StreamTest, UnsupportedSampleFormatsOpenNothing) {
  sim->add_device({.name = "Old Mic", .config = {48000, 1, host::SampleFormat::U16}});
  Recording rec;
  auto created = create(input_device("Old Mic"), rec.state, DeviceType::Microphone);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "Unsupported sample format: U16");
  // The format is refused before a stream is opened, so a failed create() leaves nothing to close.
  EXPECT_EQ(sim->open_stream_count("Old Mic"), 0u);
}

TEST_F(StreamTest, ANameOfTheOtherDirectionIsNotFound) {
  // The device exists, but just as an output. Looking it up as an input must fail instead of
  // falling back to the same name in the other direction.
  sim->add_device({.name = "Twin", .input = false, .output = true});
  Recording rec;
  auto created = create(input_device("Twin"), rec.state, DeviceType::Microphone);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "Device not found: Twin");
}

TEST_F(StreamTest, AMicrophoneIsAlwaysADeviceStream) {
  sim->add_device({.name = "Desk Mic", .pacing = host::SimPacing::manual});
  // CoreAudio is selected on purpose: the tap needs both that backend and the System type, so a
  // microphone must still open a device stream. The logged line shows both inputs to the decision.
  backend_config::BACKEND_CONFIG().set(backend_config::AudioCaptureBackend::CoreAudio);
  Recording rec;
  auto created = create(input_device("Desk Mic"), rec.state, DeviceType::Microphone);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_FALSE(created->is_tap());
  EXPECT_TRUE(logs.contains(Level::info, kStreamTarget,
                            "🎵 Stream: use_core_audio = false, device_type == System: false, backend == CoreAudio: true"));
  logs.clear();
  std::move(*created).stop();
  // The order is part of the check: the stream is paused first and then dropped, which releases
  // the callbacks and what they hold.
  EXPECT_THAT(logs.messages(kStreamTarget),
              ElementsAre("Stopping audio stream for device: Desk Mic", "Stream paused, now dropping to release callbacks",
                          "Audio stream stopped and device reference dropped"));
  EXPECT_EQ(sim->open_stream_count("Desk Mic"), 0u);
}

TEST_F(StreamTest, AFailedPauseIsOnlyLogged) {
  sim->add_device({.name = "Desk Mic", .pacing = host::SimPacing::manual, .pause_error = "pause refused"});
  Recording rec;
  auto created = create(input_device("Desk Mic"), rec.state, DeviceType::Microphone);
  ASSERT_TRUE(created.has_value()) << created.error();
  // stop() is called on an rvalue and uses the stream up. A refused pause must not cut it short,
  // so the open count still falls to 0.
  std::move(*created).stop();
  EXPECT_TRUE(logs.contains(Level::warn, kStreamTarget, "Failed to pause stream before drop: pause refused"));
  EXPECT_EQ(sim->open_stream_count("Desk Mic"), 0u);
}

// The system device under CoreAudio goes through the output monitor: one
// channel at the output's rate, drained in batches of 1024.
TEST_F(StreamTest, SystemAudioUnderCoreAudioIsTappedAndDrained) {
  sim->add_device({.name = "Speakers",
                   .input = false,
                   .output = true,
                   .config = {44100, 2, host::SampleFormat::F32},
                   .signal = {.kind = host::SimSignal::Kind::sine, .amplitude = 0.4f},
                   .pacing = host::SimPacing::manual,
                   .callback_frames = 2048});
  sim->set_default_output("Speakers");
  backend_config::BACKEND_CONFIG().set(backend_config::AudioCaptureBackend::CoreAudio);
  Recording rec;
  auto created = create(output_device("Speakers"), rec.state, DeviceType::System);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_TRUE(created->is_tap());
  ASSERT_TRUE(created->capture().has_value());
  EXPECT_TRUE(created->capture()->has_converter());
  EXPECT_TRUE(logs.contains(Level::info, kStreamTarget, "✅ Stream: Core Audio stream created with sample rate: 44100 Hz"));

  // Two callbacks of 2048 frames give 4096 mono samples, whatever the output's two channels.
  ASSERT_EQ(sim->deliver("Speakers", 2), 2u);
  // 4096 samples make four batches of 1024; the converter keeps the rest of
  // each 512-chunk for later, so four chunks come out.
  ASSERT_TRUE(wait_until([&] { return created->capture()->chunk_count() == 4; }));
  const auto sent = rec.chunks();
  ASSERT_EQ(sent.size(), 4u);
  for (const AudioChunk& chunk : sent) {
    EXPECT_EQ(chunk.device_type, DeviceType::System);
    EXPECT_EQ(chunk.sample_rate, 48000u);
  }

  logs.clear();
  std::move(*created).stop();
  EXPECT_THAT(logs.messages(kStreamTarget),
              ElementsAre("Stopping audio stream for device: Speakers", "Aborting Core Audio task...",
                          "Core Audio task aborted", "Audio stream stopped and device reference dropped"));
  // The aborted task releases the tap, which closes the monitor stream.
  EXPECT_TRUE(wait_until([&] { return sim->open_stream_count("Speakers") == 0; }));
  EXPECT_TRUE(logs.contains(Level::info, "app_lib::audio::capture::core_audio",
                            "CoreAudioStream dropped, signaling termination"));
}

TEST_F(StreamTest, AnEndingTapPassesItsLastPartialBatchOn) {
  sim->add_device({.name = "Speakers",
                   .input = false,
                   .output = true,
                   .config = {48000, 1, host::SampleFormat::F32},
                   .signal = {.kind = host::SimSignal::Kind::sine, .amplitude = 0.4f},
                   .pacing = host::SimPacing::manual,
                   .callback_frames = 1324});
  sim->set_default_output("Speakers");
  backend_config::BACKEND_CONFIG().set(backend_config::AudioCaptureBackend::CoreAudio);
  Recording rec;
  auto created = create(output_device("Speakers"), rec.state, DeviceType::System);
  ASSERT_TRUE(created.has_value()) << created.error();
  ASSERT_EQ(sim->deliver("Speakers", 1), 1u);
  // Waiting for the full batch first makes sure the 300 samples are what is left when the device
  // goes away.
  ASSERT_TRUE(wait_until([&] { return created->capture()->chunk_count() == 1; }));
  // The output disappears: the tap ends, the drain hands on the 300 waiting samples.
  ASSERT_TRUE(sim->unplug("Speakers"));
  // The closing log line marks the end of the drain, after which both chunks can be read.
  ASSERT_TRUE(wait_until([&] {
    return logs.contains(Level::info, kStreamTarget, "⚠️ Stream: Core Audio processing task ended for Speakers");
  }));
  const auto sent = rec.chunks();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].samples.size(), 1024u);
  EXPECT_EQ(sent[1].samples.size(), 300u);
  std::move(*created).stop();
}

TEST_F(StreamTest, TheManagerStopsMicrophoneThenSystemAndSwapsSilently) {
  sim->add_device({.name = "Old Mic", .pacing = host::SimPacing::manual});
  sim->add_device({.name = "New Mic", .pacing = host::SimPacing::manual});
  sim->add_device({.name = "Line In", .pacing = host::SimPacing::manual});
  backend_config::BACKEND_CONFIG().set(backend_config::AudioCaptureBackend::ScreenCaptureKit);
  Recording rec;
  {
    AudioStreamManager manager(rec.state);
    // Under this backend the system stream is a device stream, so its stop logs the pause message
    // and not the task abort seen with the tap.
    auto system = create(input_device("Line In"), rec.state, DeviceType::System);
    ASSERT_TRUE(system.has_value()) << system.error();
    manager.set_system_stream(std::move(*system));
    logs.clear();
    ASSERT_TRUE(manager.stop_streams().has_value());
    EXPECT_THAT(logs.messages(kStreamTarget),
                ElementsAre("Stopping all audio streams", "Stopping audio stream for device: Line In",
                            "Stream paused, now dropping to release callbacks",
                            "Audio stream stopped and device reference dropped",
                            "All audio streams stopped successfully"));

    auto old_mic = create(input_device("Old Mic"), rec.state, DeviceType::Microphone);
    auto new_mic = create(input_device("New Mic"), rec.state, DeviceType::Microphone);
    ASSERT_TRUE(old_mic.has_value() && new_mic.has_value());
    manager.set_mic_stream(std::move(*old_mic));
    logs.clear();
    // Replacing the held stream closes the old device without any of the usual stop messages. Both
    // microphones are open until this call, and afterwards just the new one is.
    manager.set_mic_stream(std::move(*new_mic));
    EXPECT_TRUE(logs.messages(kStreamTarget).empty());
    EXPECT_EQ(sim->open_stream_count("Old Mic"), 0u);
    EXPECT_EQ(sim->open_stream_count("New Mic"), 1u);
  }  // released: stops what it holds
  EXPECT_EQ(sim->open_stream_count("New Mic"), 0u);
  EXPECT_TRUE(logs.contains(Level::info, kStreamTarget, "Stopping audio stream for device: New Mic"));
}

TEST_F(CaptureTest, TheTapNeedsADefaultOutputAndNamesAnUnreadableOne) {
  using capture::core_audio::CoreAudioCapture;
  // With no devices on the host there is no default output, and the same text is both returned and
  // logged with a prefix.
  auto none = CoreAudioCapture::create();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Failed to get default output device: no default output device");
  EXPECT_TRUE(logs.contains(Level::error, "app_lib::audio::capture::core_audio",
                            "❌ CoreAudio: Failed to get default output device: no default output device"));

  sim->add_device({.name = "Speakers", .name_error = "busy", .input = false, .output = true});
  sim->set_default_output("Speakers");
  auto prepared = CoreAudioCapture::create();
  // An unreadable name is not fatal: create() succeeds and uses "Unknown". The log check stops at
  // the UID, so it does not depend on that value.
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(prepared->output_name(), "Unknown");
  const auto messages = logs.messages("app_lib::audio::capture::core_audio");
  EXPECT_TRUE(std::ranges::any_of(messages, [](const std::string& m) {
    return m.starts_with("✅ CoreAudio: Default output device: 'Unknown' (UID: ");
  }));
}

// The tap's ring ------------------------------------------------------------------

struct WakeCounter {
  int wakes = 0;
  capture::core_audio::Waker waker() {
    return [this] { ++wakes; };
  }
};

TEST(TapRingTest, AnOverflowKeepsTheFirstPartAndAFullStoreResetsTheStreak) {
  TapRing ring(8);
  // Ten samples meet eight free places: 1 to 8 are kept in order, 9 and 10 are lost, and the whole
  // call counts as one overflow.
  ring.store(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(ring.buffered(), 8u);
  EXPECT_EQ(ring.overflow_streak(), 1u);
  WakeCounter counter;
  for (float expected = 1; expected <= 8; ++expected) {
    const auto polled = ring.poll(counter.waker());
    ASSERT_EQ(polled.state, PollState::sample);
    EXPECT_EQ(polled.sample, expected);
  }
  // The ring has been emptied, so both samples fit. One store without loss is enough to set the
  // streak back to 0.
  ring.store(std::vector<float>{11, 12});
  EXPECT_EQ(ring.overflow_streak(), 0u);
}

TEST(TapRingTest, TheEleventhOverflowInARowEndsTheStreamAfterEveryStoredSample) {
  CaptureSink logs(Level::warn);
  TapRing ring(4);
  WakeCounter counter;
  // Polling the empty ring registers the waker, which the next store uses up.
  EXPECT_EQ(ring.poll(counter.waker()).state, PollState::pending);
  ring.store(std::vector<float>{1, 2, 3, 4, 5});  // wakes once, overflows once
  EXPECT_EQ(counter.wakes, 1);
  // Nine more failing stores raise the streak from 1 to 10, the highest value that does not yet
  // end the stream.
  for (int i = 0; i < 9; ++i) ring.store(std::vector<float>{9});  // ring full: stores nothing, wakes nobody
  EXPECT_EQ(ring.overflow_streak(), 10u);
  EXPECT_FALSE(ring.terminate_requested());
  EXPECT_EQ(counter.wakes, 1);

  EXPECT_EQ(ring.poll(counter.waker()).sample, 1.0f);  // room for one more
  // Sample 5 takes the one free place and 6 is lost. A partial store still counts as an overflow,
  // which makes the streak 11 and sets the flag.
  ring.store(std::vector<float>{5, 6});                 // eleventh overflow: terminate, no wake-up
  EXPECT_TRUE(ring.terminate_requested());
  EXPECT_EQ(counter.wakes, 1);

  ring.poll(counter.waker());  // takes 2
  // After 2 is taken the ring holds 3, 4 and 5, so 7 fits. Samples are still accepted after the
  // flag is set, and the flag, unlike the streak, is permanent here.
  ring.store(std::vector<float>{7});  // a later full store does not clear the flag
  EXPECT_TRUE(ring.terminate_requested());
  std::vector<float> rest;
  // The end is reported only once the ring is empty. A pending result would fail the assertion and
  // leave the loop, so the test cannot spin.
  for (;;) {
    const auto polled = ring.poll(counter.waker());
    if (polled.state == PollState::ended) break;
    ASSERT_EQ(polled.state, PollState::sample);
    rest.push_back(polled.sample);
  }
  EXPECT_EQ(rest, (std::vector<float>{3, 4, 5, 7}));
  EXPECT_TRUE(logs.contains(Level::warn, "app_lib::audio::capture::core_audio",
                            "Stream terminating due to buffer pressure"));
}

TEST(TapRingTest, OneWakeUpPerRegistration) {
  TapRing ring(64);
  WakeCounter counter;
  // One pending poll registers one waker. The first store spends it, so the two that follow wake
  // nobody.
  EXPECT_EQ(ring.poll(counter.waker()).state, PollState::pending);
  ring.store(std::vector<float>{1});
  ring.store(std::vector<float>{2});
  ring.store(std::vector<float>{3});
  EXPECT_EQ(counter.wakes, 1);
  // Three polls return the stored samples; the fourth finds the ring empty, returns pending and so
  // registers again. Without that last poll the next store would have no one to wake.
  while (ring.poll(counter.waker()).state == PollState::sample) {
  }
  ring.store(std::vector<float>{4});
  EXPECT_EQ(counter.wakes, 2);
}

}  // namespace
