// No copy of a transcript outlives its session anywhere in the application's
// memory. The harness records a real session (speech played into the
// microphone of a PulseAudio server of the test's own, transcribed by the
// Whisper engine on a generated model steered to a sentence carrying a word
// made for this run), writes notes for it with the built-in sidecar on a
// tiny random model (which cannot quote that word), saves them and discards
// the transcript, or only discards it; then every readable mapping of the
// harness is read from outside and the word is found nowhere, locked pages
// included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <format>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "audio_host/pulse_daemon.h"
#include "common/json.h"
#include "pipeline/helpers.h"
#include "session/process_memory.h"
#include "support/harness_client.h"
#include "support/paced_pipe.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

constexpr std::string_view kNotesProvider = "builtin-ai";
constexpr std::string_view kNotesModel = "qwen3.5:2b";

// The segment's text: a sentence around the word, or the word alone, short
// enough that a string keeps it inside its own object rather than on the heap.
enum class Segment { sentence, short_word };

class TranscriptMemory : public ::testing::TestWithParam<Segment> {
 protected:
  void SetUp() override {
    for (const char* tool : {"pulseaudio", "espeak-ng", "sox"}) {
      if (!audio_host_test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // Two vocabulary entries make the word: the model's own vocabulary, if
    // the application ever read it, holds the halves apart.
    std::random_device random;
    const bool sentence = GetParam() == Segment::sentence;
    const std::string first = sentence ? std::format("Qv{}", random() % 900000 + 100000)
                                       : std::format("Qv{}", random() % 9000 + 1000);
    const std::string second = sentence ? std::format("Xk{}z", random() % 900000 + 100000)
                                        : std::format("X{}z", random() % 900 + 100);
    needle_ = first + second;
    const std::string steered = sentence ? std::format("Minutes ' {}' '{}' ' agreed' .", first, second)
                                         : std::format("' {}' '{}'", first, second);

    daemon_.emplace(dir_ / "pulse");
    ASSERT_TRUE(daemon_->running()) << daemon_->log();
    fs::create_directories(dir_ / "app" / "models" / "summary");
    ASSERT_EQ(std::system(std::format("{} {} {} --sentence {} >/dev/null", PYTHON3, WHISPER_SCRIPT,
                                      (dir_ / "app" / "models" / "ggml-tiny-q5_1.bin").string(), steered)
                              .c_str()),
              0);
    ASSERT_EQ(std::system(std::format("{} {} {}", PYTHON3, TINY_GGUF_SCRIPT,
                                      (dir_ / "app" / "models" / "summary" / "Qwen3.5-2B-Q4_K_M.gguf").string())
                              .c_str()),
              0);
    const auto wav = pipeline_test::speech_wav(dir_.path(), "voice", "the team agreed to ship the release on friday",
                                               16000, 1.0, 2.0);
    ASSERT_TRUE(wav);
    std::ifstream in(*wav, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 44u);
    pcm_ = bytes.substr(44);
  }

  void TearDown() override {
    stop_ = true;
    if (player_.joinable()) player_.join();
  }

  fennelstow_test::HarnessClient start_harness() {
    return fennelstow_test::HarnessClient(HARNESS_PATH, dir_ / "app", dir_ / "stderr.log",
                                          {.env = {"PULSE_SERVER=" + daemon_->server()}, .limit = 5min});
  }

  ordered_json ok(fennelstow_test::HarnessClient& harness, const std::string& cmd, const ordered_json& args) {
    const auto answer = harness.call(cmd, args);
    EXPECT_TRUE(answer.ok()) << cmd << ": " << answer.text;
    return answer.value();
  }

  // Silence, then the speech four times, at a microphone's pace.
  void play() {
    player_ = test_support::play_at_pace(daemon_->fifo(),
                                         std::string(16000 * 2 * 3, '\0') + pcm_ + pcm_ + pcm_ + pcm_ + std::string(16000 * 2 * 2, '\0'),
                                         stop_, played_);
  }

  // Unlocks a new notebook, records a session and finalises it; the
  // meeting's id once its transcript is held.
  std::string recorded_meeting(fennelstow_test::HarnessClient& harness) {
    ok(harness, "confidential_unlock_vault", {{"passphrase", "correct horse battery staple"}});
    ok(harness, "api_save_transcript_config", {{"provider", "localWhisper"}, {"model", "tiny-q5_1"}, {"apiKey", nullptr}});
    ok(harness, "api_save_model_config",
       {{"provider", kNotesProvider},
        {"model", kNotesModel},
        {"whisperModel", "tiny-q5_1"},
        {"apiKey", nullptr},
        {"ollamaEndpoint", nullptr}});
    // The microphone check needs sound arriving before the session starts.
    play();
    const auto started = harness.call("start_recording_with_devices_and_meeting",
                                      {{"micDeviceName", nullptr},
                                       {"systemDeviceName", nullptr},
                                       {"meetingName", "Launch sync"},
                                       {"useMicrophone", true},
                                       {"captureSystemAudio", false}});
    if (!started.ok()) {
      ADD_FAILURE() << started.text;
      return "";
    }
    EXPECT_TRUE(harness.eventually([&] { return played_.load(); })) << "the microphone never took the sound";
    // The stop waits for the speech worker to finish the queued audio.
    ok(harness, "stop_recording", {{"args", {{"save_path", ""}}}});
    const ordered_json finished = ok(harness, "confidential_finalize_session", {{"meetingTitle", "Launch sync"}});
    EXPECT_GT(finished["stats"].value("segment_count", 0), 0) << finished.dump();
    const std::string meeting = finished.value("meeting_id", "");
    EXPECT_EQ(ok(harness, "confidential_has_transcript", {{"meetingId", meeting}}), true);
    // What the page asks of a finished session before its notes: the
    // language and the redaction counts, each a pass over the text.
    ok(harness, "api_detect_transcript_summary_language", {{"meetingId", meeting}});
    const ordered_json counted = ok(harness, "confidential_transcript_summary", {{"meetingId", meeting}});
    EXPECT_GT(counted["stats"].value("word_count", 0), 0) << counted.dump();
    return meeting;
  }

  // The session's text is in the harness, and only in locked pages.
  void expect_held_only_locked(pid_t pid) {
    const auto scan = session_test::find_in_memory(pid, needle_);
    ASSERT_TRUE(scan.error.empty()) << scan.error;
    ASSERT_FALSE(scan.hits.empty()) << "the session's text is not in the harness: " << session_test::describe(scan);
    for (const auto& hit : scan.hits) EXPECT_TRUE(hit.locked) << session_test::describe(scan);
  }

  void expect_gone(fennelstow_test::HarnessClient& harness, const std::string& meeting) {
    EXPECT_EQ(ok(harness, "confidential_discard_transcript", {{"meetingId", meeting}}), true);
    EXPECT_EQ(ok(harness, "confidential_has_transcript", {{"meetingId", meeting}}), false);
    const auto scan = session_test::find_in_memory(harness.pid(), needle_);
    ASSERT_TRUE(scan.error.empty()) << scan.error;
    EXPECT_GT(scan.bytes_read, 0u);
    EXPECT_TRUE(scan.hits.empty()) << session_test::describe(scan);
  }

  fennelstow_test::TempDir dir_{"transcript-memory"};
  std::optional<audio_host_test::PulseDaemon> daemon_;
  std::string needle_;
  std::string pcm_;
  std::thread player_;
  std::atomic<bool> played_{false};
  std::atomic<bool> stop_{false};
};

TEST_P(TranscriptMemory, NothingIsLeftAfterNotesAreSavedAndTheTranscriptDiscarded) {
  auto harness = start_harness();
  const std::string meeting = recorded_meeting(harness);
  ASSERT_FALSE(meeting.empty());
  expect_held_only_locked(harness.pid());

  ok(harness, "api_process_transcript",
     {{"meetingId", meeting}, {"model", kNotesProvider}, {"modelName", kNotesModel}});
  ordered_json summary;
  ASSERT_TRUE(harness.eventually([&] {
    summary = ok(harness, "api_get_summary", {{"meetingId", meeting}});
    return summary["status"] != "pending" && summary["status"] != "processing";
  }));
  ASSERT_EQ(summary["status"], "completed") << summary.dump();
  // The notes run has ended: what remains of it is held in locked pages only.
  expect_held_only_locked(harness.pid());
  EXPECT_EQ(ok(harness, "api_save_meeting_summary", {{"meetingId", meeting}, {"summary", summary["data"]}}),
            ordered_json({{"message", "Meeting summary saved successfully"}}));
  expect_gone(harness, meeting);
  EXPECT_EQ(harness.finish_code(), 0);
}

TEST_P(TranscriptMemory, NothingIsLeftAfterADiscardWithoutNotes) {
  auto harness = start_harness();
  const std::string meeting = recorded_meeting(harness);
  ASSERT_FALSE(meeting.empty());
  expect_held_only_locked(harness.pid());
  expect_gone(harness, meeting);
  EXPECT_EQ(harness.finish_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Segments, TranscriptMemory, ::testing::Values(Segment::sentence, Segment::short_word),
                         [](const ::testing::TestParamInfo<Segment>& info) {
                           return info.param == Segment::sentence ? "ASentence" : "OneShortWord";
                         });

}  // namespace
