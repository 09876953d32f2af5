// Whole sessions: three spoken phrases separated by silence, played by the
// simulated microphone through the real capture pipeline and voice-activity
// segmentation to the protected speech worker (this executable with its fake
// engine, which answers "n=<samples> sum=<sum>"), then stopped and finalised.
//
// The microphones are paced by hand in 10 ms buffers, so a pause, an unplug
// or a dying worker lands at an exact point of the audio however loaded the
// machine is. Segment times count the samples that reached the pipeline:
// audio captured while paused, or never captured, takes no time there.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "audio/host/wav_file.h"
#include "pipeline/helpers.h"
#include "support.h"
#include "support/child_process.h"

namespace {

namespace host = app_lib::audio::host;
namespace rec = app_lib::audio::recording;
using nlohmann::ordered_json;
using recording_test::SimConfig;
using recording_test::SimDevice;

constexpr double kRate = 48000.0;
constexpr std::size_t kBufferFrames = 480;
// The segmentation pads a run and closes it within this of the speech.
constexpr double kBoundaryTolerance = 0.5;
constexpr std::string_view kMic = "Sim Mic";
constexpr std::string_view kSpare = "Spare Mic";

struct Phrase {
  std::string text;
  double before = 0.0;  // seconds of silence around it
  double after = 0.0;
};
const Phrase kPhrases[] = {{"alpha bravo charlie", 1.0, 1.0},
                           {"the quarterly numbers look good", 1.0, 1.0},
                           {"please send the report tomorrow", 1.0, 1.5}};
constexpr std::size_t kPhraseCount = std::size(kPhrases);

// One phrase's file: its length and where the speech lies in it.
struct Take {
  std::filesystem::path wav;
  std::size_t frames = 0;
  std::size_t speech_begin = 0;
  std::size_t speech_end = 0;
};

// A stretch of the session, in seconds on the pipeline's clock.
struct Span {
  double start = 0.0;
  double end = 0.0;
};

std::ostream& operator<<(std::ostream& out, const Span& span) {
  return out << "[" << span.start << ", " << span.end << "]";
}

// Zombies count as dead; reaping them is the transcriber's job.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class WholeSession : public recording_test::Session {
 protected:
  SimConfig devices() override {
    SimConfig config = recording_test::basic_devices();
    if (!make_fixtures()) return config;
    // The session's microphone plays the three phrases; the spare one, the
    // third phrase's file on its own.
    config.devices[0].signal = wav_signal(session_wav_);
    config.devices[0].pacing = host::SimPacing::manual;
    config.devices[0].callback_frames = kBufferFrames;
    SimDevice spare = config.devices[0];
    spare.name = std::string(kSpare);
    spare.signal = wav_signal(takes_[kPhraseCount - 1].wav);
    config.devices.push_back(spare);
    // The system's own default input, in real time: the start's access check
    // listens to it for a first buffer.
    SimDevice builtin;
    builtin.name = "Built-in Mic";
    config.devices.push_back(builtin);
    config.default_input = builtin.name;
    return config;
  }

  bool ready() const { return !session_wav_.empty(); }

  static host::SimSignal wav_signal(const std::filesystem::path& wav) {
    host::SimSignal signal;
    signal.kind = host::SimSignal::Kind::wav;
    signal.wav = wav;
    signal.at_end = host::SimSignal::End::silence;
    return signal;
  }

  bool make_fixtures() {
    if (!pipeline_test::have_speech_tools()) return false;
    host::WavAudio session{static_cast<std::uint32_t>(kRate), 1, {}};
    for (std::size_t i = 0; i < kPhraseCount; ++i) {
      const Phrase& phrase = kPhrases[i];
      auto wav = pipeline_test::speech_wav(fixtures_.path(), "phrase" + std::to_string(i), phrase.text,
                                           static_cast<unsigned>(kRate), phrase.before, phrase.after);
      if (!wav) return false;
      auto audio = host::read_wav(*wav);
      if (!audio || audio->channels != 1 || audio->sample_rate != kRate) return false;
      Take take{*wav, audio->frames(), 0, 0};
      // Where the speech is loud enough to hear (-40 dBFS).
      const auto loud = [](float s) { return std::fabs(s) > 0.01f; };
      const auto first = std::ranges::find_if(audio->samples, loud);
      if (first == audio->samples.end()) return false;
      take.speech_begin = static_cast<std::size_t>(first - audio->samples.begin());
      const auto last = std::ranges::find_if(audio->samples.rbegin(), audio->samples.rend(), loud);
      take.speech_end = static_cast<std::size_t>(audio->samples.rend() - last);
      session.samples.insert(session.samples.end(), audio->samples.begin(), audio->samples.end());
      takes_.push_back(std::move(take));
    }
    const auto path = fixtures_.path() / "session.wav";
    if (!host::write_wav(path, session, host::WavEncoding::float32)) return false;
    session_wav_ = path;
    return true;
  }

  // Where phrase i's file starts in the session's file, in frames.
  std::size_t file_offset(std::size_t i) const {
    std::size_t offset = 0;
    for (std::size_t k = 0; k < i; ++k) offset += takes_[k].frames;
    return offset;
  }
  std::size_t session_frames() const { return file_offset(kPhraseCount); }
  // Phrase i's speech when its file starts `at` frames into the pipeline's audio.
  Span speech(std::size_t i, std::size_t at) const {
    return {static_cast<double>(at + takes_[i].speech_begin) / kRate,
            static_cast<double>(at + takes_[i].speech_end) / kRate};
  }

  // Plays at least `frames` of the device's signal (whole buffers); answers
  // the frames played.
  std::size_t play(std::string_view device, std::size_t frames) {
    const std::size_t buffers = (frames + kBufferFrames - 1) / kBufferFrames;
    const std::size_t made = sim_->deliver(device, buffers);
    EXPECT_EQ(made, buffers) << device << " is not capturing";
    return made * kBufferFrames;
  }

  std::size_t count(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : app_.backend().events()) n += e.name == name;
    return n;
  }
  bool wait_for(std::string_view name, std::size_t n) {
    return pipeline_test::wait_until([&] { return count(name) >= n; });
  }

  void start() {
    auto started = call("start_recording_with_devices_and_meeting", recording_test::mic_only("E2E"));
    ASSERT_TRUE(started.has_value()) << started.error();
    first_progress_ = count("session-progress");
  }

  // Stops the session and answers the meeting it became (empty when none).
  std::pair<std::string, app_lib::confidential::SessionStats> stop() {
    auto stopped = call("stop_recording", {{"args", {{"save_path", ""}}}});
    EXPECT_TRUE(stopped.has_value()) << stopped.error();
    expect_worker_gone();
    auto finalized = app_lib::confidential::last_finalized_session();
    EXPECT_TRUE(finalized.has_value());
    return finalized.value_or(std::pair<std::string, app_lib::confidential::SessionStats>{});
  }

  // The stop has waited for the speech worker to exit.
  static void expect_worker_gone() {
    EXPECT_TRUE(fennelstow_test::live_children().empty()) << "the speech worker outlived the stop";
  }

  // The segments of meeting `id` in transcript order, for the session
  // started last: each ends where its "session-progress" said and lasts as
  // many samples as the fake engine counted.
  std::vector<Span> segments(const std::string& id) {
    std::vector<Span> out;
    auto lines = app_lib::confidential::transcript_lines(id);
    if (!lines) {
      ADD_FAILURE() << "no transcript held for the meeting";
      return out;
    }
    const auto progress = payloads("session-progress");
    EXPECT_EQ(progress.size() - first_progress_, lines->size());
    for (std::size_t i = 0; i < lines->size() && first_progress_ + i < progress.size(); ++i) {
      unsigned long samples = 0;
      EXPECT_EQ(std::sscanf((*lines)[i].c_str(), "n=%lu ", &samples), 1) << "segment " << i;
      const double end = ordered_json::parse(progress[first_progress_ + i])["last_audio_end_time"].get<double>();
      out.push_back({end - static_cast<double>(samples) / 16000.0, end});
    }
    return out;
  }

  static void expect_near(const Span& got, const Span& speech) {
    EXPECT_NEAR(got.start, speech.start, kBoundaryTolerance) << "segment " << got << ", speech " << speech;
    EXPECT_NEAR(got.end, speech.end, kBoundaryTolerance) << "segment " << got << ", speech " << speech;
  }

  // The session's milestones in the order they were sent; the stop's
  // stages as "stop <percent>".
  std::vector<std::string> milestones() {
    static const std::vector<std::string> kept = {
        "recording-starting", "recording-started", "speech-detected",     "session-progress",
        "recording-paused",   "recording-resumed", "mic-device-switched", "transcription-error",
        "transcription-queue-complete", "recording-stopped"};
    std::vector<std::string> order;
    for (const auto& e : app_.backend().events()) {
      if (e.name == "recording-shutdown-progress") {
        auto p = ordered_json::parse(e.payload_json);
        if (!p.contains("detailed")) order.push_back("stop " + p["progress"].dump());
      } else if (std::ranges::find(kept, e.name) != kept.end()) {
        order.push_back(e.name);
      }
    }
    return order;
  }

  // One recording's milestones: the n-th run from "recording-starting" on.
  std::vector<std::string> recording(std::size_t n) {
    const auto all = milestones();
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == "recording-starting") starts.push_back(i);
    }
    if (n >= starts.size()) return {};
    const std::size_t end = n + 1 < starts.size() ? starts[n + 1] : all.size();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(starts[n]),
                                    all.begin() + static_cast<std::ptrdiff_t>(end));
  }

  // Every recording opens and closes the same way, whatever happened between.
  static void expect_opened_and_stopped(const std::vector<std::string>& order) {
    const std::vector<std::string> head = {"recording-starting", "recording-started", "speech-detected",
                                           "session-progress"};
    const std::vector<std::string> tail = {"stop 70", "stop 90", "stop 100", "recording-stopped"};
    ASSERT_GE(order.size(), head.size() + tail.size());
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4), head);
    EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()), tail);
    const auto at = [&](const std::string& name) { return std::ranges::find(order, name) - order.begin(); };
    EXPECT_LT(at("stop 20"), at("stop 40"));
    EXPECT_LT(at("stop 20"), at("transcription-queue-complete"));
    EXPECT_LT(at("transcription-queue-complete"), at("stop 70"));
    EXPECT_EQ(std::ranges::count(order, "speech-detected"), 1);
  }

  ordered_json meetings() {
    auto listed = call("api_get_meetings");
    EXPECT_TRUE(listed.has_value()) << listed.error();
    return listed.value_or(ordered_json::array());
  }

  // Plays the three phrases and checks that they became one meeting of
  // three segments at their places.
  void record_three_phrases() {
    start();
    if (HasFatalFailure()) return;
    play(kMic, session_frames());
    ASSERT_TRUE(wait_for("session-progress", first_progress_ + 3)) << "segments: " << count("session-progress");
    const auto [id, stats] = stop();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(stats.segment_count, 3u);
    const auto got = segments(id);
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) expect_near(got[i], speech(i, file_offset(i)));
  }

  app_test::TempDir fixtures_;
  std::vector<Take> takes_;
  std::filesystem::path session_wav_;
  std::size_t first_progress_ = 0;
};

const std::string kStopped = R"({"message":"Recording stopped","meeting_name":"E2E"})";

TEST_F(WholeSession, ThreePhrasesBecomeThreeSegmentsInOrder) {
  if (!ready()) GTEST_SKIP() << "espeak-ng or sox is not available";
  record_three_phrases();
  const auto order = recording(0);
  expect_opened_and_stopped(order);
  EXPECT_EQ(std::ranges::count(order, "session-progress"), 3);
  EXPECT_EQ(payloads("recording-stopped"), std::vector<std::string>{kStopped});
  const auto listed = meetings();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "E2E");
}

TEST_F(WholeSession, APauseOverTheSecondPhraseLeavesItOut) {
  if (!ready()) GTEST_SKIP() << "espeak-ng or sox is not available";
  start();
  // The first phrase and most of the silence after it.
  std::size_t played = play(kMic, file_offset(1) + static_cast<std::size_t>(0.9 * kRate));
  ASSERT_TRUE(wait_for("session-progress", 1));

  ASSERT_TRUE(call("pause_recording").has_value());
  EXPECT_EQ(payloads("recording-paused"), std::vector<std::string>{R"({"message":"Recording paused"})"});
  auto state = *call("get_recording_state");
  EXPECT_EQ(*call("is_recording_paused"), true);
  EXPECT_EQ(state["is_paused"], true);
  EXPECT_EQ(state["is_active"], false);
  EXPECT_FALSE(state["current_pause_duration"].is_null());
  // The second phrase is captured while paused and thrown away.
  const std::size_t paused = play(kMic, file_offset(2) - played);
  played += paused;
  ASSERT_TRUE(call("resume_recording").has_value());
  EXPECT_EQ(payloads("recording-resumed"), std::vector<std::string>{R"({"message":"Recording resumed"})"});
  state = *call("get_recording_state");
  EXPECT_EQ(state["is_paused"], false);
  EXPECT_EQ(state["is_active"], true);
  EXPECT_TRUE(state["current_pause_duration"].is_null());
  EXPECT_GT(state["total_pause_duration"].get<double>(), 0.0);

  play(kMic, session_frames() - played);
  ASSERT_TRUE(wait_for("session-progress", 2));
  const auto [id, stats] = stop();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(stats.segment_count, 2u);
  const auto got = segments(id);
  ASSERT_EQ(got.size(), 2u);
  expect_near(got[0], speech(0, file_offset(0)));
  expect_near(got[1], speech(2, file_offset(2) - paused));

  const auto order = recording(0);
  expect_opened_and_stopped(order);
  const std::vector<std::string> middle = {"session-progress", "recording-paused", "recording-resumed",
                                           "session-progress", "stop 20"};
  const auto paused_at = std::ranges::find(order, "recording-paused");
  ASSERT_NE(paused_at, order.end());
  ASSERT_GE(paused_at - order.begin(), 1);
  ASSERT_GE(order.end() - paused_at, 4);
  EXPECT_EQ(std::vector<std::string>(paused_at - 1, paused_at + 4), middle);
  EXPECT_EQ(payloads("recording-stopped"), std::vector<std::string>{kStopped});
}

TEST_F(WholeSession, AnUnpluggedMicrophoneGivesWayToTheOtherOne) {
  if (!ready()) GTEST_SKIP() << "espeak-ng or sox is not available";
  // The device monitor watches the simulated host itself.
  rec::recording_hooks().manager.monitor = {};
  start();
  // The first phrase, then the second up to the middle of its speech.
  const Take& second = takes_[1];
  const std::size_t cut = file_offset(1) + (second.speech_begin + second.speech_end) / 2;
  const std::size_t from_mic = play(kMic, cut);
  ASSERT_TRUE(wait_for("session-progress", 1));

  // The system moves its default input as the device goes.
  sim_->set_default_input(std::string(kSpare));
  ASSERT_TRUE(sim_->unplug(kMic));
  ASSERT_TRUE(pipeline_test::wait_until([&] { return count("mic-device-switched") >= 1; }));
  EXPECT_EQ(payloads("mic-device-switched"), std::vector<std::string>{R"({"device_name":"Spare Mic"})"});
  auto state = *call("get_recording_state");
  EXPECT_EQ(state["is_recording"], true);
  EXPECT_EQ(state["microphone"], std::string(kSpare));
  ASSERT_EQ(sim_->open_stream_count(kSpare), 1u);

  // The third phrase reaches the session through the other microphone.
  const Span third = speech(kPhraseCount - 1, from_mic);
  const std::size_t before = count("session-progress");
  play(kSpare, takes_.back().frames);
  ASSERT_TRUE(pipeline_test::wait_until([&] {
    const auto progress = payloads("session-progress");
    return progress.size() > before &&
           ordered_json::parse(progress.back())["last_audio_end_time"].get<double>() > third.start;
  }));
  const auto [id, stats] = stop();
  ASSERT_FALSE(id.empty());
  const auto got = segments(id);
  // The cut-off half of the second phrase may make a segment of its own.
  ASSERT_GE(got.size(), 2u);
  ASSERT_LE(got.size(), 3u);
  expect_near(got.front(), speech(0, file_offset(0)));
  expect_near(got.back(), third);

  const auto order = recording(0);
  expect_opened_and_stopped(order);
  const auto switched = std::ranges::find(order, "mic-device-switched");
  const auto last_segment = std::ranges::find(order.rbegin(), order.rend(), "session-progress");
  ASSERT_NE(switched, order.end());
  EXPECT_LT(switched - order.begin(), order.rend() - last_segment - 1);
  EXPECT_EQ(payloads("recording-stopped"), std::vector<std::string>{kStopped});
  EXPECT_EQ(rec::MIC_FALLBACK_FAILED_ATTEMPTS.load(), 0u);
}

TEST_F(WholeSession, AProtectionFailureDiscardsTheSessionAndANewOneWorks) {
  if (!ready()) GTEST_SKIP() << "espeak-ng or sox is not available";
  start();
  const std::size_t played = play(kMic, file_offset(1) + static_cast<std::size_t>(0.9 * kRate));
  ASSERT_TRUE(wait_for("session-progress", 1));

  // The protected speech worker dies between the first and the second phrase.
  const auto workers = fennelstow_test::live_children();
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
  ASSERT_TRUE(pipeline_test::wait_until([&] { return process_ended(workers[0]); }));
  // The second phrase and enough silence to end it. The stop may already
  // have ended the stream before the last buffers, so their count is open.
  const std::size_t rest = file_offset(2) + takes_[2].speech_begin / 2 - played;
  sim_->deliver(kMic, (rest + kBufferFrames - 1) / kBufferFrames);

  // The session stops by itself, its transcript discarded.
  ASSERT_TRUE(wait_for("recording-stopped", 1));
  ASSERT_TRUE(pipeline_test::wait_until([] { return !rec::IS_RECORDING_STOPPING.load(); }));
  EXPECT_FALSE(rec::IS_RECORDING.load());
  expect_worker_gone();
  EXPECT_EQ(payloads("transcription-error"),
            std::vector<std::string>{
                R"({"error":"Protected meeting processing failed","userMessage":"Protected processing failed. Capture is stopping and this meeting's transcript was discarded. Retry the meeting.","actionable":false,"phase":"active","sessionDiscarded":true})"});
  EXPECT_EQ(count("transcription-warning"), 1u);
  EXPECT_EQ(count("session-progress"), 1u);
  EXPECT_EQ(payloads("recording-stopped"), std::vector<std::string>{kStopped});
  const auto failed = recording(0);
  expect_opened_and_stopped(failed);
  EXPECT_EQ(std::ranges::count(failed, "transcription-error"), 1);
  const auto finalized = app_lib::confidential::last_finalized_session();
  ASSERT_TRUE(finalized.has_value());
  EXPECT_TRUE(finalized->first.empty());
  EXPECT_EQ(finalized->second.segment_count, 0u);
  EXPECT_TRUE(app_lib::confidential::held_transcript_ids().empty());
  EXPECT_TRUE(meetings().empty());

  // A new session starts, hears all three phrases and keeps them.
  record_three_phrases();
  const auto second = recording(1);
  expect_opened_and_stopped(second);
  EXPECT_EQ(std::ranges::count(second, "transcription-error"), 0);
  EXPECT_EQ(std::ranges::count(second, "session-progress"), 3);
  const auto listed = meetings();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "E2E");
}

}  // namespace
