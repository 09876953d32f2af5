// The private cloud through the harness executable with nothing injected but
// addresses and trust anchors: the fake TEE host, an Intel PKI dated around
// the real clock, and a loopback PCS over TLS serving its collateral (the
// root CRL from the distribution point inside the pinned root). The whole
// verification runs in the harness process: on its own through the
// verification command, and before the notes of a recorded session.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <format>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "cloud_quote/intel_kit.h"
#include "common/json.h"
#include "audio_host/pulse_daemon.h"
#include "pipeline/helpers.h"
#include "support/harness_client.h"
#include "support/paced_pipe.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "tee_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::summary::nearai::tee_kit;
using app_lib::test_support::IntelKit;
using app_lib::test_support::as_text;
using app_lib::test_support::percent_encode;
using app_lib::test_support::ScriptedServer;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

std::int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The fake host, the kit on today's date and the PCS answering for it, and
// the harness started on their test configuration.
class HarnessFlow : public ::testing::Test {
 protected:
  HarnessFlow()
      : pcs_(host_.authority_.issue({.ip = {"127.0.0.1"}})),
        intel_(std::format("https://127.0.0.1:{}/IntelSGXRootCA.der", pcs_.port()), wall_seconds()) {
    host_.use_intel(intel_);
    serve_pcs();
    const fs::path root = dir_ / "intel-root.pem";
    std::ofstream(root) << intel_.root_pem();
    std::ofstream(dir_ / "test-config.json")
        << host_.harness_config(std::format("https://127.0.0.1:{}", pcs_.port()), root);
  }

  void serve_pcs() {
    const auto c = intel_.collateral({});
    const auto hex = [](const std::vector<std::uint8_t>& b) { return app_lib::test_support::to_upper_hex(b); };
    const std::string tcb = "{\"tcbInfo\":" + c.tcb_info + ",\"signature\":\"" + hex(c.tcb_info_signature) + "\"}";
    const std::string qe =
        "{\"enclaveIdentity\":" + c.qe_identity + ",\"signature\":\"" + hex(c.qe_identity_signature) + "\"}";
    pcs_.on("/sgx/certification/v4/pckcrl", [c](const httplib::Request&, httplib::Response& res) {
      res.set_header("SGX-PCK-CRL-Issuer-Chain", percent_encode(c.pck_crl_issuer_chain));
      res.set_content(as_text(c.pck_crl), "application/pkix-crl");
    });
    pcs_.on("/tdx/certification/v4/tcb", [c, tcb](const httplib::Request&, httplib::Response& res) {
      res.set_header("TCB-Info-Issuer-Chain", percent_encode(c.tcb_info_issuer_chain));
      res.set_content(tcb, "application/json");
    });
    pcs_.on("/tdx/certification/v4/qe/identity", [c, qe](const httplib::Request&, httplib::Response& res) {
      res.set_header("SGX-Enclave-Identity-Issuer-Chain", percent_encode(c.qe_identity_issuer_chain));
      res.set_content(qe, "application/json");
    });
    pcs_.on("/IntelSGXRootCA.der", [c](const httplib::Request&, httplib::Response& res) {
      res.set_content(as_text(c.root_ca_crl), "application/pkix-crl");
    });
  }

  fennelstow_test::HarnessClient start_harness() {
    return fennelstow_test::HarnessClient(HARNESS_PATH, dir_ / "app", dir_ / "stderr.log",
                                          {.args = {"--test-config", (dir_ / "test-config.json").string()}});
  }

  // Sends one command; the events seen before its answer, and the answer.
  std::pair<std::vector<ordered_json>, ordered_json> call(fennelstow_test::HarnessClient& harness, int id,
                                                           const std::string& cmd, const ordered_json& args) {
    EXPECT_TRUE(harness.send(id, fennelstow_test::HarnessClient::members(cmd, args)));
    const ordered_json answer = harness.answer(id).json;
    return {harness.take_events(), answer};
  }

  fennelstow_test::TempDir dir_{"cloud-harness-flow"};
  TeeHost host_;
  ScriptedServer pcs_;
  IntelKit intel_;
};

TEST_F(HarnessFlow, TheVerificationCommandPassesEveryStageAndAnswersWithTheReport) {
  host_.tamper({.deployed_files = 1});
  auto harness = start_harness();
  const auto [events, answer] = call(harness, 1, "nearai_verify_model", {{"model", "acme/short"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();

  std::vector<std::string> stages;
  for (const auto& event : events) {
    if (event["event"] == "nearai-verification-progress") stages.push_back(app_lib::common::dump_compact(event["payload"]));
  }
  std::vector<std::string> expected;
  for (const char* stage : {"connect", "model", "hardware", "binding", "software", "deploy", "weights", "gpu"}) {
    expected.push_back(std::format(R"({{"model":"acme/short","stage":"{}"}})", stage));
  }
  EXPECT_EQ(stages, expected);
  const ordered_json& result = answer["result"];
  EXPECT_EQ(result["failedStage"], nullptr) << result.dump();
  EXPECT_EQ(result["error"], nullptr);
  EXPECT_EQ(result["skippedStages"], ordered_json::array());
  const ordered_json& report = result["report"];
  EXPECT_EQ(report["host"], kLoopbackShortHost);
  EXPECT_EQ(report["model"], "acme/short");
  EXPECT_EQ(report["tcbStatus"], "UpToDate");
  EXPECT_EQ(report["gpuCount"], 1);
  EXPECT_EQ(report["deployActions"], 2);
  EXPECT_EQ(report["tlsKeySha256"], host_.fingerprint_);
  EXPECT_EQ(report["modelSource"]["composeFile"], "a.yaml");

  // The collateral came from the PCS, the root CRL from the root's own
  // distribution point; the host saw reports only.
  EXPECT_EQ(pcs_.request_count("/sgx/certification/v4/pckcrl"), 1u);
  EXPECT_EQ(pcs_.request_count("/tdx/certification/v4/tcb"), 1u);
  EXPECT_EQ(pcs_.request_count("/tdx/certification/v4/qe/identity"), 1u);
  EXPECT_EQ(pcs_.request_count("/IntelSGXRootCA.der"), 1u);
  EXPECT_EQ(host_.tee_.request_count(), host_.tee_.request_count("/v1/attestation/report"));
  harness.close_stdin();
  EXPECT_EQ(harness.exit_code(), 0);
}


// A note run on the private cloud after a real session: speech played into
// the microphone of a PulseAudio server of the test's own, transcribed by the
// Whisper engine on a generated model, and the notes model saved as the
// fake host's model with an API key, all through the harness's commands.
class HarnessNoteRun : public HarnessFlow {
 protected:
  void SetUp() override {
    for (const char* tool : {"pulseaudio", "espeak-ng", "sox"}) {
      if (!audio_host_test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    daemon_.emplace(dir_ / "pulse");
    ASSERT_TRUE(daemon_->running()) << daemon_->log();
    ASSERT_EQ(setenv("PULSE_SERVER", daemon_->server().c_str(), 1), 0);
    fs::create_directories(dir_ / "app" / "models");
    ASSERT_EQ(std::system(std::format("{} {} {} >/dev/null", PYTHON3, WHISPER_SCRIPT,
                                      (dir_ / "app" / "models" / "ggml-tiny-q5_1.bin").string())
                              .c_str()),
              0);
    const auto wav = pipeline_test::speech_wav(dir_.path(), "voice", "the team agreed to ship the release on friday", 16000,
                                               1.0, 2.0);
    ASSERT_TRUE(wav);
    std::ifstream in(*wav, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 44u);
    pcm_ = bytes.substr(44);
  }
  void TearDown() override {
    unsetenv("PULSE_SERVER");
    stop_ = true;
    if (player_.joinable()) player_.join();
  }

  ordered_json ok(fennelstow_test::HarnessClient& harness, const std::string& cmd, const ordered_json& args) {
    const auto [events, answer] = call(harness, ++id_, cmd, args);
    EXPECT_EQ(answer["ok"], true) << cmd << ": " << answer.dump();
    return answer["result"];
  }

  // Silence, then the speech twice, at a microphone's pace.
  void play() {
    player_ = test_support::play_at_pace(daemon_->fifo(),
                                         std::string(16000 * 2 * 3, '\0') + pcm_ + pcm_ + std::string(16000 * 2 * 2, '\0'),
                                         stop_, played_);
  }

  // Unlocks a new notebook, saves the speech and notes models, records the
  // session and finishes it; the new meeting's id.
  std::string recorded_meeting(fennelstow_test::HarnessClient& harness) {
    ok(harness, "confidential_unlock_vault", {{"passphrase", "correct horse battery staple"}});
    ok(harness, "api_save_transcript_config", {{"provider", "localWhisper"}, {"model", "tiny-q5_1"}, {"apiKey", nullptr}});
    ok(harness, "api_save_model_config",
       {{"provider", "nearai"},
        {"model", kShortModel},
        {"whisperModel", "tiny-q5_1"},
        {"apiKey", kApiKey},
        {"ollamaEndpoint", nullptr}});
    // The microphone check needs sound arriving before the session starts.
    play();
    const auto [events, started] = call(harness, ++id_, "start_recording_with_devices_and_meeting",
                                        {{"micDeviceName", nullptr},
                                         {"systemDeviceName", nullptr},
                                         {"meetingName", "Launch sync"},
                                         {"useMicrophone", true},
                                         {"captureSystemAudio", false}});
    if (started["ok"] != true) {
      ADD_FAILURE() << started.dump();
      return "";
    }
    const auto played_by = std::chrono::steady_clock::now() + 120s;
    while (!played_ && std::chrono::steady_clock::now() < played_by) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(played_) << "the microphone never took the sound";
    // Transcription runs behind the audio; the session ends once it has text.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      const ordered_json stats = ok(harness, "confidential_get_session_stats", ordered_json::object());
      if (stats.is_object() && stats.value("segment_count", 0) > 0) break;
      std::this_thread::sleep_for(200ms);
    }
    ok(harness, "stop_recording", {{"args", {{"save_path", ""}}}});
    const ordered_json finished = ok(harness, "confidential_finalize_session", {{"meetingTitle", "Launch sync"}});
    EXPECT_GT(finished["stats"].value("segment_count", 0), 0) << finished.dump();
    return finished.value("meeting_id", "");
  }

  ordered_json start_notes(fennelstow_test::HarnessClient& harness, const std::string& meeting) {
    return ok(harness, "api_process_transcript", {{"meetingId", meeting}, {"model", "nearai"}, {"modelName", kShortModel}});
  }

  // Polls as the front end does until the run has ended; its last answer.
  ordered_json summary_when_done(fennelstow_test::HarnessClient& harness, const std::string& meeting,
                                 std::chrono::milliseconds limit) {
    ordered_json last;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      last = ok(harness, "api_get_summary", {{"meetingId", meeting}});
      if (last["status"] != "pending" && last["status"] != "processing") return last;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the note run did not end: " << last.dump();
    return last;
  }

  std::optional<audio_host_test::PulseDaemon> daemon_;
  std::string pcm_;
  std::thread player_;
  std::atomic<bool> played_{false};
  std::atomic<bool> stop_{false};
  int id_ = 100;
};

TEST_F(HarnessNoteRun, NotesFromTheVerifiedHostAreSaved) {
  auto harness = start_harness();
  const std::string meeting = recorded_meeting(harness);
  ASSERT_FALSE(meeting.empty());
  start_notes(harness, meeting);
  const ordered_json summary = summary_when_done(harness, meeting, 120s);
  EXPECT_EQ(summary["status"], "completed") << summary.dump();
  // The host's reply is the saved notes.
  EXPECT_EQ(summary["data"]["markdown"], "notes");
  EXPECT_EQ(summary["notes_provider"], "nearai");

  // The report came first on the channel, then the chat request with the
  // saved key and the session's words, then its signature.
  const auto seen = host_.tee_.requests();
  std::vector<std::string> paths;
  for (const auto& request : seen) paths.push_back(request.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/attestation/report", "/v1/chat/completions", "/v1/signature/chat 1/a"}));
  for (const auto& request : seen) {
    if (request.path != "/v1/chat/completions") continue;
    EXPECT_EQ(request.header("Authorization"), std::format("Bearer {}", kApiKey));
    EXPECT_NE(request.body.find("Hello world from the test"), std::string::npos) << request.body;
  }
  harness.close_stdin();
  EXPECT_EQ(harness.exit_code(), 0);
}

TEST_F(HarnessNoteRun, ACancelDuringAttestationEndsAtOnceAndLeavesNoRequestOpen) {
  auto harness = start_harness();
  const std::string meeting = recorded_meeting(harness);
  ASSERT_FALSE(meeting.empty());
  host_.tee_.stall("/v1/attestation/report");
  const ordered_json started = start_notes(harness, meeting);
  ASSERT_TRUE(host_.tee_.wait_for_requests(1, 60s));
  const ordered_json cancelled =
      ok(harness, "api_cancel_summary", {{"meetingId", meeting}, {"processId", started["process_id"]}});
  EXPECT_EQ(cancelled["cancelled"], true) << cancelled.dump();
  // The host holds the report until it is released below, so a run that
  // ends, cancelled, and a connection that closes before then did not wait
  // for it, however long a busy machine took to get there.
  const ordered_json summary = summary_when_done(harness, meeting, 60s);
  EXPECT_EQ(summary["status"], "cancelled") << summary.dump();
  // The held report's connection was closed by the application.
  EXPECT_TRUE(host_.tee_.wait_for_closed(1, 60s));
  EXPECT_EQ(host_.tee_.request_count("/v1/chat/completions"), 0u);
  host_.tee_.release();
  harness.close_stdin();
  EXPECT_EQ(harness.exit_code(), 0);
}

}  // namespace
