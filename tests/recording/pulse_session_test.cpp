// A whole session against a real PulseAudio server of the test's own: the
// three phrases are written into the server's pipe source (the default
// microphone), captured through the PulseAudio host layer, segmented, sent
// to the protected speech worker (this executable with its fake engine),
// then stopped and finalised.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <format>
#include <functional>
#include <future>
#include <thread>

#include "audio/host/pulse_host.h"
#include "audio_host/pulse_daemon.h"
#include "common/log_capture.h"
#include "session_audio.h"
#include "support.h"
#include "transcription/support.h"

namespace {

namespace fs = std::filesystem;
namespace host = app_lib::audio::host;
using recording_test::Span;

class PulseSession : public recording_test::Session {
 protected:
  void SetUp() override {
    if (!audio_host_test::have_program("pulseaudio") || !audio_host_test::have_program("pactl") ||
        !pipeline_test::have_speech_tools()) {
      GTEST_SKIP() << "PulseAudio, espeak-ng or sox is not installed";
    }
    auto wav = recording_test::three_phrase_wav(fixtures_.path(), 16000);
    ASSERT_TRUE(wav.has_value());
    auto audio = host::read_wav(*wav);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    audio_ = std::move(*audio);
    daemon_ = std::make_unique<audio_host_test::PulseDaemon>(fixtures_ / "pulse");
    ASSERT_TRUE(daemon_->running()) << daemon_->log();
    Session::SetUp();
    // The simulated host the fixture installed gives way to the server, and
    // the device monitor watches the server as it does in the application.
    pulse_ = std::make_unique<host::ScopedDefaultHost>(
        host::make_pulse_host({.server = daemon_->server(),
                               .request_timeout = std::chrono::seconds(10),
                               // The sanitizer build on a loaded machine may fall seconds
                               // behind the microphone; these tests are about the session,
                               // not about keeping up, so no audio may be dropped.
                               .input_backlog = std::chrono::seconds(60),
                               .before_each_buffer = before_each_buffer_}));
    auto& hooks = app_lib::audio::recording::recording_hooks();
    hooks.manager.monitor = app_lib::audio::recording::default_recording_hooks().manager.monitor;
    open_microphone();
  }

  void TearDown() override {
    if (!daemon_) return;
    Session::TearDown();
    closing_.store(true);
    if (writer_.joinable()) writer_.join();
  }

  // A live microphone: the pipe source delivers only what is written into
  // it, so from the start on it gets 16-bit mono at 16 kHz in 20 ms blocks at
  // a real microphone's pace: silence, the fixture once play() is called,
  // then silence again until the test ends.
  void open_microphone() {
    writer_ = std::thread([this] {
      // Non-blocking, so that a server that stops reading can never hold
      // the test: the writer waits in short polls and gives up on closing.
      const int fd = ::open(daemon_->fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return;
      std::vector<std::int16_t> pcm(audio_.samples.size());
      std::transform(audio_.samples.begin(), audio_.samples.end(), pcm.begin(), [](float s) {
        return static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
      });
      constexpr std::size_t block = 320;
      const std::vector<std::int16_t> silence(block, 0);
      std::size_t at = 0;
      auto next = std::chrono::steady_clock::now();
      while (!closing_.load()) {
        const bool playing = playing_.load() && at < pcm.size();
        const std::size_t n = playing ? std::min(block, pcm.size() - at) : block;
        const char* bytes = reinterpret_cast<const char*>(playing ? pcm.data() + at : silence.data());
        if (playing) at += n;
        for (std::size_t done = 0; done < n * 2;) {
          const ssize_t wrote = ::write(fd, bytes + done, n * 2 - done);
          if (wrote < 0 && errno == EAGAIN && !closing_.load()) {
            pollfd ready{fd, POLLOUT, 0};
            (void)::poll(&ready, 1, 100);
            continue;
          }
          if (wrote <= 0) {
            ::close(fd);
            return;
          }
          done += static_cast<std::size_t>(wrote);
        }
        if (playing && at == pcm.size()) played_.store(true);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
  }
  void play() { playing_.store(true); }

  std::size_t count(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : app_.backend().events()) n += e.name == name;
    return n;
  }

  // Warnings of the audio path (dropped audio among them) for a failure's message.
  std::string audio_warnings() const {
    std::string out;
    for (const auto& r : logs_.records()) {
      if (r.target.starts_with("app_lib::audio")) out += r.target + ": " + r.message + "\n";
    }
    return out;
  }

  app_lib::common::log::CaptureSink logs_{app_lib::common::log::Level::warn};
  std::function<void()> before_each_buffer_;
  app_test::TempDir fixtures_;
  host::WavAudio audio_;
  std::unique_ptr<audio_host_test::PulseDaemon> daemon_;
  std::unique_ptr<host::ScopedDefaultHost> pulse_;
  std::thread writer_;
  std::atomic<bool> playing_{false}, played_{false}, closing_{false};
};

TEST_F(PulseSession, ThreePhrasesFromTheServersMicrophoneBecomeThreeSegments) {
  const std::vector<Span> phrases = recording_test::sounding_spans(audio_);
  ASSERT_EQ(phrases.size(), 3u);

  auto started = call("start_recording_with_devices_and_meeting", recording_test::mic_only("Pulse E2E"));
  ASSERT_TRUE(started.has_value()) << started.error();
  play();
  ASSERT_TRUE(pipeline_test::wait_until([&] { return count("session-progress") >= 3; }))
      << "segments seen: " << count("session-progress");
  ASSERT_TRUE(pipeline_test::wait_until([&] { return played_.load(); }));
  auto stopped = call("stop_recording", {{"args", {{"save_path", ""}}}});
  ASSERT_TRUE(stopped.has_value()) << stopped.error();

  // The session's milestones in order.
  std::vector<std::string> order;
  for (const auto& e : app_.backend().events()) {
    if (e.name == "recording-shutdown-progress") {
      auto p = nlohmann::ordered_json::parse(e.payload_json);
      if (!p.contains("detailed")) order.push_back("stop " + p["progress"].dump());
    } else if (e.name == "recording-starting" || e.name == "recording-started" || e.name == "speech-detected" ||
               e.name == "session-progress" || e.name == "transcription-queue-complete" ||
               e.name == "recording-stopped") {
      order.push_back(e.name);
    }
  }
  const std::vector<std::string> head = {"recording-starting", "recording-started", "speech-detected",
                                         "session-progress"};
  const std::vector<std::string> tail = {"stop 70", "stop 90", "stop 100", "recording-stopped"};
  ASSERT_GE(order.size(), head.size() + tail.size());
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4), head);
  EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()), tail);
  EXPECT_EQ(count("session-progress"), 3u);
  EXPECT_EQ(count("speech-detected"), 1u);
  EXPECT_EQ(count("recording-error"), 0u);
  EXPECT_EQ(payloads("recording-stopped"),
            std::vector<std::string>{R"({"message":"Recording stopped","meeting_name":"Pulse E2E"})"});

  // One segment per phrase, in order. The audio reached the server some
  // unknown time after the session began, so the phrases are placed on the
  // session's clock by the median shift of the segments' midpoints from the
  // phrases' (the pipe source is byte-exact, so the spacing holds); then the
  // segmentation's pads (300 ms before, 400 ms after) keep every boundary
  // within 0.45 s of the phrase's own, as on the simulated host.
  const std::vector<Span> segments = recording_test::finished_segments(payloads("session-progress"));
  ASSERT_EQ(segments.size(), 3u);
  SCOPED_TRACE(audio_warnings());
  std::vector<double> shifts;
  for (std::size_t i = 0; i < 3; ++i) {
    shifts.push_back((segments[i].start + segments[i].end - phrases[i].start - phrases[i].end) / 2.0);
  }
  std::ranges::sort(shifts);
  const double offset = shifts[1];
  EXPECT_GT(offset, -0.45);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("phrase " + std::to_string(i + 1));
    EXPECT_NEAR(segments[i].start - offset, phrases[i].start, 0.45);
    EXPECT_NEAR(segments[i].end - offset, phrases[i].end, 0.45);
    if (i > 0) {
      EXPECT_GT(segments[i].start, segments[i - 1].end);
    }
  }

  // The meeting row.
  auto finalized = app_lib::confidential::last_finalized_session();
  ASSERT_TRUE(finalized.has_value());
  ASSERT_FALSE(finalized->first.empty());
  EXPECT_EQ(finalized->second.segment_count, 3u);
  auto meetings = call("api_get_meetings");
  ASSERT_TRUE(meetings.has_value()) << meetings.error();
  const std::string listed = meetings->dump();
  EXPECT_NE(listed.find(finalized->first), std::string::npos) << listed;
  EXPECT_NE(listed.find("Pulse E2E"), std::string::npos) << listed;

  // The speech worker has ended, and the server ends with the test.
  closing_.store(true);
  writer_.join();
  daemon_->stop();
  EXPECT_TRUE(pipeline_test::wait_until([] { return transcription_test::live_children().empty(); }))
      << "child processes left: " << transcription_test::live_children().size();
}

// Processing slower than real time (each buffer, at most 128 ms of audio,
// takes 150 ms): the stop still closes the audio at once, since closing the
// stream never waits behind the audio server's callback, and says what it
// left. The rest of the stop (the speech worker's hand-over and exit, the
// notebook) is timed by the benchmarks, not here.
class SlowPulseSession : public PulseSession {
 protected:
  SlowPulseSession() {
    before_each_buffer_ = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  }

  bool stage_reached(std::string_view stage) {
    const std::string wanted = std::format(R"("stage":"{}")", stage);
    return std::ranges::any_of(payloads("recording-shutdown-progress"),
                               [&](const std::string& payload) { return payload.contains(wanted); });
  }
};

TEST_F(SlowPulseSession, TheStopClosesTheAudioWithinASecondWhileProcessingLags) {
  auto started = call("start_recording_with_devices_and_meeting", recording_test::mic_only("Slow Pulse"));
  ASSERT_TRUE(started.has_value()) << started.error();
  play();
  // Audio is flowing, and by the fixture's end over a second behind.
  ASSERT_TRUE(pipeline_test::wait_until([&] { return count("speech-detected") >= 1; }));
  ASSERT_TRUE(pipeline_test::wait_until([&] { return played_.load(); }));
  const auto before = std::chrono::steady_clock::now();
  auto stopping = std::async(std::launch::async, [&] { return call("stop_recording", {{"args", {{"save_path", ""}}}}); });
  // The stop moves on to the transcripts once the streams are closed.
  const bool closed = pipeline_test::wait_until([&] { return stage_reached("processing_transcripts"); });
  const auto took = std::chrono::steady_clock::now() - before;
  auto stopped = stopping.get();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  // Under the sanitizers on a busy machine the pipeline's own backlog, which
  // the close flushes, can take seconds; there the warning below alone shows
  // the close did not wait behind the lagging audio.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(took, std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
#else
  (void)took;
#endif
  EXPECT_EQ(payloads("recording-stopped"),
            std::vector<std::string>{R"({"message":"Recording stopped","meeting_name":"Slow Pulse"})"});
  EXPECT_EQ(count("recording-error"), 0u);
  EXPECT_NE(audio_warnings().find("left unprocessed at stop"), std::string::npos) << audio_warnings();
}

}  // namespace
