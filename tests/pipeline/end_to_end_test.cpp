// A recording's audio path end to end on the simulated host: a spoken WAV
// as the microphone, another as the system audio (through the output
// monitor), both through per-device processing, the mixer and the Silero
// segmentation, out as 16 kHz speech chunks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "audio/backend_config.h"
#include "audio/capture/stream.h"
#include "audio/devices/configuration.h"
#include "audio/host/sim_host.h"
#include "audio/host/wav_file.h"
#include "audio/pipeline/pipeline.h"
#include "common/log_capture.h"
#include "pipeline/helpers.h"
#include "runtime/runtime.h"

namespace {

using namespace app_lib::audio;
using namespace pipeline_test;
using app_lib::common::log::CaptureSink;
using app_lib::common::log::Level;
using pipeline::AudioPipelineManager;
using recording_state::DeviceType;
using recording_state::RecordingState;
using stream::AudioStream;
using stream::AudioStreamManager;
namespace runtime = app_lib::runtime;
namespace backend_config = capture::backend_config;

TEST(EndToEndTest, MicrophoneAndSystemSpeechBecomeSegmentsAndTheStopEndsOpenSpeech) {
  if (!have_speech_tools()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  TempDir dir;
  // The microphone speaks first; the system audio later, and is still
  // speaking when the recording stops.
  const auto mic_wav = speech_wav(dir.path, "mic", "the quarterly numbers look good this time", 48000, 0.3, 2.0);
  const auto sys_wav = speech_wav(dir.path, "sys", "please send me the full report tomorrow", 48000, 3.5, 0.0);
  ASSERT_TRUE(mic_wav && sys_wav);
  const std::size_t mic_frames = host::read_wav(*mic_wav)->frames();
  const std::size_t sys_frames = host::read_wav(*sys_wav)->frames();

  auto sim = host::SimHost::create(
      {.devices = {{.name = "Desk Mic",
                    .signal = {.kind = host::SimSignal::Kind::wav, .wav = *mic_wav, .at_end = host::SimSignal::End::silence},
                    .pacing = host::SimPacing::manual,
                    .callback_frames = 480},
                   {.name = "Speakers",
                    .input = false,
                    .output = true,
                    .config = {48000, 2, host::SampleFormat::F32},
                    .signal = {.kind = host::SimSignal::Kind::wav, .wav = *sys_wav, .at_end = host::SimSignal::End::silence},
                    .pacing = host::SimPacing::manual,
                    .callback_frames = 960}},
       .default_input = "Desk Mic",
       .default_output = "Speakers"});
  host::ScopedDefaultHost installed(sim);
  const auto saved_backend = backend_config::BACKEND_CONFIG().get();
  backend_config::BACKEND_CONFIG().set(backend_config::AudioCaptureBackend::CoreAudio);
  CaptureSink logs(Level::info);

  auto rt = runtime::Runtime::multi_thread({.worker_threads = 2});
  auto state = RecordingState::create();
  auto [out_tx, out_rx] = runtime::channel<AudioChunk>();
  AudioPipelineManager pipeline;
  AudioStreamManager streams(state);
  const auto mic = std::make_shared<const devices::AudioDevice>(devices::AudioDevice{"Desk Mic", devices::DeviceType::Input});
  const auto sys = std::make_shared<const devices::AudioDevice>(devices::AudioDevice{"Speakers", devices::DeviceType::Output});

  // The recording session's start, in its order.
  std::optional<capture::AudioCapture> sys_capture;
  auto opened = rt.block_on([&]() -> boost::asio::awaitable<std::expected<void, std::string>> {
    state->set_microphone_device(mic);
    state->set_system_device(sys);
    state->start_recording();
    auto mic_stream = AudioStream::create(mic, state, DeviceType::Microphone);
    if (!mic_stream) co_return std::unexpected(mic_stream.error());
    auto sys_stream = AudioStream::create(sys, state, DeviceType::System);
    if (!sys_stream) co_return std::unexpected(sys_stream.error());
    sys_capture = sys_stream->capture();
    streams.set_mic_stream(std::move(*mic_stream));
    streams.set_system_stream(std::move(*sys_stream));
    co_return pipeline.start(state, std::move(out_tx), 48000, "Desk Mic", pipeline::InputDeviceKind::Wired,
                             "Speakers", pipeline::InputDeviceKind::Unknown);
  }());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE(sys_capture.has_value());

  // Both sources advance together in steps of 200 ms; each step waits for
  // the tap's drain, so its ring never overflows.
  std::size_t mic_done = 0, sys_done = 0;
  while (mic_done < mic_frames || sys_done < sys_frames) {
    if (mic_done < mic_frames) mic_done += 480 * sim->deliver("Desk Mic", 20);
    if (sys_done < sys_frames) {
      sys_done += 960 * sim->deliver("Speakers", 10);
      ASSERT_TRUE(wait_until([&] { return sys_capture->chunk_count() == sys_done / 1024; }));
    }
  }

  // The recording session's stop, in its order.
  state->stop_recording();
  ASSERT_TRUE(streams.stop_streams().has_value());
  auto stopped = rt.block_on(pipeline.force_flush_and_stop());
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  state->cleanup();
  backend_config::BACKEND_CONFIG().set(saved_backend);

  const auto segments = drain(out_rx);
  EXPECT_EQ(out_rx.try_recv().error(), runtime::TryRecvError::closed);
  ASSERT_GE(segments.size(), 2u);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].chunk_id, i);
    EXPECT_EQ(segments[i].sample_rate, 16000u);
    EXPECT_EQ(segments[i].device_type, DeviceType::Microphone);
    EXPECT_GE(segments[i].samples.size(), 800u);
    if (i > 0) {
      EXPECT_GT(segments[i].timestamp, segments[i - 1].timestamp);
    }
  }
  // The microphone's phrase starts near the beginning; the system's, still
  // open at the stop, comes out of the flush.
  EXPECT_LT(segments.front().timestamp, 1.0);
  EXPECT_GT(segments.back().timestamp, 2.8);
  EXPECT_LT(segments.back().timestamp, 4.0);
  const double last_seconds = static_cast<double>(segments.back().samples.size()) / 16000.0;
  EXPECT_GT(last_seconds, 1.0);
  const auto messages = logs.messages("app_lib::audio::pipeline");
  EXPECT_TRUE(std::ranges::any_of(messages, [](const std::string& m) {
    return m.starts_with("📤 Sending final VAD segment to Whisper: ");
  }));
}

}  // namespace
