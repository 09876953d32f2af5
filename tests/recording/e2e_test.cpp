// A whole session: three spoken phrases separated by silence, played by the
// simulated microphone, through the real capture pipeline and voice-activity
// segmentation to the protected speech worker (this executable with its fake
// engine), then stopped and finalised.
#include <gtest/gtest.h>

#include <algorithm>

#include "pipeline/helpers.h"
#include "support.h"

namespace {

using recording_test::Session;
using recording_test::SimConfig;
using recording_test::SimDevice;

class WholeSession : public Session {
 protected:
  SimConfig devices() override {
    SimConfig config = recording_test::basic_devices();
    if (!pipeline_test::have_speech_tools()) return config;
    const auto& dir = fixtures_.path();
    auto a = pipeline_test::speech_wav(dir, "a", "alpha bravo charlie", 48000, 1.0, 1.0);
    auto b = pipeline_test::speech_wav(dir, "b", "the quarterly numbers look good", 48000, 1.0, 1.0);
    auto c = pipeline_test::speech_wav(dir, "c", "please send the report tomorrow", 48000, 1.0, 1.5);
    if (!a || !b || !c) return config;
    wav_ = dir / "session.wav";
    if (audio_host_test::run_program(
            {audio_host_test::find_program("sox"), a->string(), b->string(), c->string(), wav_.string()}, std::vector<std::string>{})
            .status != 0) {
      wav_.clear();
      return config;
    }
    config.devices[0].signal.kind = app_lib::audio::host::SimSignal::Kind::wav;
    config.devices[0].signal.wav = wav_;
    config.devices[0].signal.at_end = app_lib::audio::host::SimSignal::End::stop;
    config.devices[0].pacing = app_lib::audio::host::SimPacing::real_time;
    return config;
  }

  std::size_t count(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : app_.backend().events()) n += e.name == name;
    return n;
  }

  app_test::TempDir fixtures_;
  recording_test::fs::path wav_;
};

TEST_F(WholeSession, ThreePhrasesBecomeThreeSegmentsInOrder) {
  if (wav_.empty()) GTEST_SKIP() << "espeak-ng or sox is not available";
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", recording_test::mic_only("E2E")).has_value());
  ASSERT_TRUE(pipeline_test::wait_until([&] { return count("session-progress") >= 3; }))
      << "segments seen: " << count("session-progress");
  auto stopped = call("stop_recording", {{"args", {{"save_path", ""}}}});
  ASSERT_TRUE(stopped.has_value()) << stopped.error();

  // The order of the session's milestones.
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
  auto at = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  const std::vector<std::string> head = {"recording-starting", "recording-started", "speech-detected",
                                         "session-progress"};
  ASSERT_GE(order.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4), head);
  const std::vector<std::string> tail = {"stop 70", "stop 90", "stop 100", "recording-stopped"};
  EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()), tail);
  EXPECT_LT(at("stop 20"), at("transcription-queue-complete"));
  EXPECT_LT(at("stop 20"), at("stop 40"));
  EXPECT_LT(at("transcription-queue-complete"), at("stop 70"));
  EXPECT_EQ(count("session-progress"), 3u);
  EXPECT_EQ(count("speech-detected"), 1u);

  // One segment per phrase, in the order of the audio.
  const auto progress = payloads("session-progress");
  double last_end = 0.0;
  for (std::size_t i = 0; i < progress.size(); ++i) {
    auto stats = nlohmann::ordered_json::parse(progress[i]);
    EXPECT_EQ(stats["segment_count"], i + 1);
    EXPECT_GT(stats["last_audio_end_time"].get<double>(), last_end);
    last_end = stats["last_audio_end_time"].get<double>();
  }
  auto finalized = app_lib::confidential::last_finalized_session();
  ASSERT_TRUE(finalized.has_value());
  EXPECT_FALSE(finalized->first.empty());
  EXPECT_EQ(finalized->second.segment_count, 3u);
  EXPECT_EQ(payloads("recording-stopped"), std::vector<std::string>{R"({"message":"Recording stopped","meeting_name":"E2E"})"});
  // The speech worker is gone: checked after every test by the entry's listener.
}

}  // namespace
