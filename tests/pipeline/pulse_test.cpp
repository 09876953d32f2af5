// The system-audio path against a real PulseAudio server of the test's
// own: a phrase played into the default sink with paplay is recorded
// through the sink's monitor and comes out of the pipeline as speech.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/backend_config.h"
#include "audio/capture/stream.h"
#include "audio/devices/configuration.h"
#include "audio/host/pulse_host.h"
#include "audio/pipeline/pipeline.h"
#include "audio_host/pulse_daemon.h"
#include "pipeline/helpers.h"
#include "runtime/runtime.h"

namespace {

using namespace app_lib::audio;
using namespace pipeline_test;
using pipeline::AudioPipelineManager;
using recording_state::DeviceType;
using recording_state::RecordingState;
using stream::AudioStream;
using stream::AudioStreamManager;
namespace runtime = app_lib::runtime;
namespace backend_config = capture::backend_config;

// Plays a synthesized phrase through a private sound server and follows it along the whole route:
// monitor stream, recording state, pipeline task, output channel. The state links the two halves,
// as the stream feeds it and the pipeline takes its audio from it. Capture must be open before
// playback begins, and the stop goes from the state to the streams to the pipeline, so the last
// flush comes after the sources have ended.
TEST(PulsePipelineTest, APhrasePlayedIntoTheDefaultSinkArrivesAsSpeech) {
  using audio_host_test::have_program;
  if (!have_program("pulseaudio") || !have_program("paplay") || !have_speech_tools()) {
    GTEST_SKIP() << "PulseAudio, espeak-ng or sox is not installed";
  }
  TempDir dir;
  // 1.2 seconds of silence at the end is well over the pipeline's 500 ms redemption time, so the
  // speech can close by itself before the stop.
  const auto phrase = speech_wav(dir.path, "phrase", "the meeting will start in five minutes", 48000, 0.3, 1.2);
  ASSERT_TRUE(phrase.has_value());
  audio_host_test::PulseDaemon daemon(dir.path / "pulse");
  ASSERT_TRUE(daemon.running()) << daemon.log();
  host::ScopedDefaultHost installed(host::make_pulse_host({.server = daemon.server(), .request_timeout = std::chrono::seconds(10)}));
  // This setting lives outside the test, so its value is kept and put back once the capture has
  // stopped.
  const auto saved_backend = backend_config::BACKEND_CONFIG().get();
  backend_config::BACKEND_CONFIG().set(backend_config::AudioCaptureBackend::CoreAudio);

  auto rt = runtime::Runtime::multi_thread({.worker_threads = 2});
  auto state = RecordingState::create();
  auto [out_tx, out_rx] = runtime::channel<AudioChunk>();
  AudioPipelineManager pipeline;
  AudioStreamManager streams(state);
  const auto sys = std::make_shared<const devices::AudioDevice>(devices::AudioDevice{"AppOut", devices::DeviceType::Output});
  auto opened = rt.block_on([&]() -> boost::asio::awaitable<std::expected<void, std::string>> {
    // Recording is on before the stream opens and the pipeline starts; an error from either ends
    // up in `opened`.
    state->start_recording();
    auto sys_stream = AudioStream::create(sys, state, DeviceType::System);
    if (!sys_stream) co_return std::unexpected(sys_stream.error());
    streams.set_system_stream(std::move(*sys_stream));
    co_return pipeline.start(state, std::move(out_tx), 48000, "", pipeline::InputDeviceKind::Unknown, "AppOut",
                             pipeline::InputDeviceKind::Unknown);
  }());
  ASSERT_TRUE(opened.has_value()) << opened.error();

  ASSERT_EQ(daemon.tool({"paplay", phrase->string()}).status, 0);
  // The phrase's trailing silence ends the run; the monitor keeps
  // delivering silence meanwhile.
  std::vector<AudioChunk> segments;
  // Segments come from another thread at no fixed moment. What has been drained is collected at
  // every poll, since draining removes it from the channel.
  ASSERT_TRUE(wait_until([&] {
    for (AudioChunk& chunk : drain(out_rx)) segments.push_back(std::move(chunk));
    return !segments.empty();
  }));

  state->stop_recording();
  ASSERT_TRUE(streams.stop_streams().has_value());
  ASSERT_TRUE(rt.block_on(pipeline.force_flush_and_stop()).has_value());
  backend_config::BACKEND_CONFIG().set(saved_backend);
  for (AudioChunk& chunk : drain(out_rx)) segments.push_back(std::move(chunk));

  ASSERT_GE(segments.size(), 1u);
  EXPECT_EQ(segments[0].chunk_id, 0u);
  EXPECT_EQ(segments[0].sample_rate, 16000u);
  // About two seconds of speech, padded by the segmentation.
  const double seconds = static_cast<double>(segments[0].samples.size()) / 16000.0;
  // Wide bounds, as the exact length depends on the synthesized voice and on where the
  // segmentation cuts.
  EXPECT_GT(seconds, 1.0);
  EXPECT_LT(seconds, 6.0);
}

}  // namespace
