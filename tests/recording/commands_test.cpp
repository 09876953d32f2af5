// The start, stop and switch commands against the simulated audio host and
// the protected speech worker (this executable with its fake engine).
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "audio/recording/session.h"
#include "audio/recording/start.h"
#include "audio/recording/stop.h"
#include "common/log_capture.h"
#include "support.h"

namespace {

namespace rec = app_lib::audio::recording;
namespace tr = app_lib::audio::transcription;
namespace log = app_lib::common::log;
using recording_test::mic_only;
using recording_test::Session;
using recording_test::SimDevice;

// The stop command reads its arguments from an object nested under "args", so every stop call
// needs this outer key.
const nlohmann::ordered_json kStopArgs = {{"args", {{"save_path", ""}}}};

// Turns each shutdown payload into "stage progress" text, keeping the order in which the events
// were sent. A payload with stage "stopping_audio" and progress 20 becomes "stopping_audio 20".
std::vector<std::string> stop_stages(const std::vector<std::string>& payloads) {
  std::vector<std::string> stages;
  for (const auto& p : payloads) {
    auto json = nlohmann::ordered_json::parse(p);
    // Payloads with a "detailed" key are left out, so the callers can compare an exact list
    // however many of those were sent.
    if (!json.contains("detailed")) stages.push_back(json["stage"].get<std::string>() + " " + json["progress"].dump());
  }
  return stages;
}

TEST_F(Session, StartAndStopThroughTheCommands) {
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
  // Commands answer JSON values, so the result is unwrapped and compared with a JSON true.
  EXPECT_EQ(*call("is_recording"), true);
  EXPECT_EQ(payloads("recording-starting"), std::vector<std::string>{R"({"message":"Recording initialization started"})"});
  EXPECT_EQ(payloads("recording-started"),
            std::vector<std::string>{
                R"j({"message":"Recording started with custom devices and parallel processing","devices":["Sim Mic (input)","Default System Audio"],"workers":3})j"});
  // Both start commands meet the same guard. The refusals must leave the first session running,
  // because the stop below still has to find its microphone stream open.
  EXPECT_EQ(call("start_recording_with_devices_and_meeting", mic_only()).error(), "Recording already in progress");
  EXPECT_EQ(call("start_recording").error(), "Recording already in progress");
  // The dumped text is compared, so the order of the keys is checked along with their values.
  EXPECT_EQ(call("get_transcription_status")->dump(), R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})");

  // The page's save path is not used: no folder is made from it.
  const auto wanted = app_.dir() / "outside" / "sub" / "meeting.wav";
  // The sink is created after the start, so the exact list below holds the messages of the stop
  // and none from opening the streams.
  log::CaptureSink logs;
  auto stopped = call("stop_recording", {{"args", {{"save_path", wanted.string()}}}});
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  // The session's stream manager stops the microphone, and its release
  // (after the save step) finds nothing more to stop.
  EXPECT_EQ(logs.messages("app_lib::audio::stream"),
            (std::vector<std::string>{"Stopping all audio streams", "Stopping audio stream for device: Sim Mic",
                                      "Stream paused, now dropping to release callbacks",
                                      "Audio stream stopped and device reference dropped",
                                      "All audio streams stopped successfully", "Stopping all audio streams",
                                      "All audio streams stopped successfully"}));
  EXPECT_EQ(sim_->open_stream_count("Sim Mic"), 0u);
  // A successful stop answers JSON null, not an object. The details travel in the events.
  EXPECT_EQ(*stopped, nullptr);
  EXPECT_FALSE(recording_test::fs::exists(app_.dir() / "outside"));
  EXPECT_EQ(*call("is_recording"), false);
  // Both the set of stages and their order matter here: the audio stops first, and the model is
  // unloaded only after the transcripts are processed.
  EXPECT_EQ(stop_stages(payloads("recording-shutdown-progress")),
            (std::vector<std::string>{"stopping_audio 20", "processing_transcripts 40", "unloading_model 70",
                                      "finalizing 90", "complete 100"}));
  EXPECT_EQ(payloads("recording-stopped"), std::vector<std::string>{R"({"message":"Recording stopped","meeting_name":"Weekly"})"});
  EXPECT_EQ(unloaded_, std::vector<std::string>{"localWhisper"});
  // The manager slot is shared with the commands, so it is read under its own mutex. A finished
  // stop leaves the slot empty.
  std::lock_guard lock(rec::RECORDING_MANAGER.mutex);
  EXPECT_FALSE(rec::RECORDING_MANAGER.manager);
}

// The start plays a short stretch of silence on the default output. The test checks it from two
// sides: what the simulated host was given to play, and what the manager logged.
TEST_F(Session, TheStartWakesTheOutputWithSilence) {
  log::CaptureSink logs;
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
  const auto played = sim_->playbacks();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].device, "Speakers");
  EXPECT_TRUE(played[0].started);
  EXPECT_EQ(played[0].nonzero_samples, 0u);
  // The wake stream is already closed when the start returns. With only a microphone asked for,
  // nothing else may hold the speakers open.
  EXPECT_EQ(sim_->open_stream_count("Speakers"), 0u);
  std::vector<std::string> wake = logs.messages("app_lib::audio::recording_manager");
  // The manager logs other things under the same target, so those are removed before the wake
  // messages are compared as an exact sequence.
  std::erase_if(wake, [](const std::string& m) { return !m.starts_with("[AUDIO_WAKE]"); });
  EXPECT_EQ(wake, (std::vector<std::string>{"[AUDIO_WAKE] Waking audio via speaker: 'Speakers'",
                                            "[AUDIO_WAKE] Output config: 48000 Hz, 1 channels",
                                            "[AUDIO_WAKE] Playing silence for 5 ms to wake audio connection...",
                                            "[AUDIO_WAKE] Audio wake completed"}));
}

TEST_F(Session, TheDefaultStartFollowsTheStoredPreferences) {
  // A failed assertion in here returns from the lambda only, so the test itself would go on with
  // the older record.
  auto store = [this](nlohmann::ordered_json record) {
    ASSERT_TRUE(call("set_recording_preferences", {{"preferences", std::move(record)}}).has_value());
  };
  const nlohmann::ordered_json both = {{"useMicrophone", true}, {"captureSystemAudio", true}};
  // Both sources asked for and no names: the stored record decides.
  store({{"preferred_mic_device", "Sim Mic (input)"}, {"use_microphone", true}, {"capture_system_audio", false}});
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", both).has_value());
  // The event carries generic labels when no device was named. The device really in use shows up
  // in the recording state, checked below as "Sim Mic".
  EXPECT_EQ(payloads("recording-started"),
            std::vector<std::string>{
                R"({"message":"Recording started successfully with parallel processing","devices":["Default Microphone","Default System Audio"],"workers":3})"});
  // The request asked for system audio but the stored record turns it off, so the record wins and
  // no stream is opened on the speakers.
  EXPECT_EQ(sim_->open_stream_count("Speakers"), 0u);
  EXPECT_EQ((*call("get_recording_state"))["microphone"], "Sim Mic");
  // The request holds no meeting name, so the start makes one up. Only its prefix is compared,
  // since the rest is not fixed.
  EXPECT_TRUE((*call("get_recording_meeting_name")).get<std::string>().starts_with("Meeting "));
  // The first session has to end here, or the next start would be refused as already in progress
  // before it looked at the record.
  ASSERT_TRUE(call("stop_recording", kStopArgs).has_value());

  // No stored source: refused after "recording-starting", nothing left running.
  store({{"use_microphone", false}, {"capture_system_audio", false}});
  EXPECT_EQ(call("start_recording_with_devices_and_meeting", both).error(), std::string(rec::kNoSourceSelected));
  // One event comes from the successful start and one from the refused one, which shows that the
  // stored record is consulted only after the event is sent.
  EXPECT_EQ(payloads("recording-starting").size(), 2u);
  EXPECT_EQ(*call("is_recording"), false);
}

// Stopping while idle counts as success: it answers null and sends no event, not even a shutdown
// stage.
TEST_F(Session, StopWithoutARecordingDoesNothing) {
  EXPECT_EQ(*call("stop_recording", kStopArgs), nullptr);
  EXPECT_TRUE(event_names().empty());
}

TEST_F(Session, RefusalsLeaveNothingRunning) {
  // No source: refused before anything else.
  auto none = mic_only();
  // Switching off the microphone in the request itself is caught before "recording-starting" is
  // sent. With sources requested but none stored, the refusal comes after that event.
  none["useMicrophone"] = false;
  EXPECT_EQ(call("start_recording_with_devices_and_meeting", none).error(), std::string(rec::kNoSourceSelected));
  EXPECT_TRUE(event_names().empty());

  // The model check fails: the startup error event, and no worker.
  auto& hooks = rec::recording_hooks();
  // The hooks are reached by reference, so a replacement affects every later start. The original
  // is kept and put back before the next case.
  auto settings = hooks.readiness.read_settings;
  // Stands in for the stored transcription settings with a configuration that the readiness check
  // turns down.
  hooks.readiness.read_settings = []() -> boost::asio::awaitable<std::expected<app_lib::api::TranscriptConfig, std::string>> {
    co_return app_lib::api::TranscriptConfig{"openai", "whisper-1", std::string("k")};
  };
  auto refused = call("start_recording_with_devices_and_meeting", mic_only());
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(payloads("transcription-error").size(), 1u);
  auto event = nlohmann::ordered_json::parse(payloads("transcription-error")[0]);
  // The same text reaches the caller and the page. The user message only puts a prefix in front of
  // it.
  EXPECT_EQ(event["error"], refused.error());
  EXPECT_EQ(event["userMessage"], "Recording cannot start: " + refused.error());
  EXPECT_EQ(event["phase"], "startup");
  hooks.readiness.read_settings = settings;

  // The session store refuses: the worker started for the start is ended.
  auto begin = hooks.begin_session;
  hooks.begin_session = []() -> std::expected<void, std::string> { return std::unexpected(std::string("held")); };
  // The store's own text comes back unchanged, without a prefix such as the one used for failures
  // in the manager.
  EXPECT_EQ(call("start_recording_with_devices_and_meeting", mic_only()).error(), "held");
  hooks.begin_session = begin;
  EXPECT_EQ(*call("is_recording"), false);

  // The lifecycle lock is free again.
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
}

TEST_F(Session, NoMicrophoneStreamFailsInTheManager) {
  sim_->unplug("Sim Mic");
  // Unplugging alone is not enough: with a default input still set, the start could fall back to
  // it.
  sim_->set_default_input(std::nullopt);
  auto& hooks = rec::recording_hooks();
  // The access check is made to succeed, so the start gets past it and fails later, when the
  // manager tries to open a stream.
  hooks.verify_microphone_access = []() -> boost::asio::awaitable<std::expected<void, std::string>> {
    co_return std::expected<void, std::string>();
  };
  auto refused = call("start_recording_with_devices_and_meeting", mic_only());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Failed to start recording: No audio streams could be created");
  EXPECT_EQ(payloads("mic-unavailable"), std::vector<std::string>{"{}"});
  EXPECT_EQ(*call("is_recording"), false);
}

// A start whose "recording-started" event cannot be delivered must fail and undo everything,
// although the capture itself was already running.
TEST_F(Session, AnUnannouncedStartIsRolledBack) {
  auto& hooks = rec::recording_hooks();
  auto emit = hooks.emit;
  // The original hook is captured by value. Calling the hook through the shared object here would
  // make the replacement call itself without end.
  hooks.emit = [emit](const app_lib::shell::AppHandle& app, std::string_view name, const nlohmann::ordered_json& p) {
    return name == "recording-started" ? false : emit(app, name, p);
  };
  auto started = call("start_recording_with_devices_and_meeting", mic_only());
  // Restored before the assertions, because a failed one leaves the test at once and would skip
  // this line.
  hooks.emit = emit;
  ASSERT_FALSE(started.has_value());
  EXPECT_FALSE(rec::IS_RECORDING.load());
  // The stopping flag must be clear too: left set, it would make the next stop wait for a stop
  // that is not running.
  EXPECT_FALSE(rec::IS_RECORDING_STOPPING.load());
  {
    // The inner block releases the mutex before the next start command runs, so the test does not
    // hold the manager while a command may need it.
    std::lock_guard lock(rec::RECORDING_MANAGER.mutex);
    EXPECT_FALSE(rec::RECORDING_MANAGER.manager);
  }
  EXPECT_EQ(sim_->open_stream_count("Sim Mic"), 0u);
  // Nothing was kept of it: the next start opens a fresh session.
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
}

TEST_F(Session, SwitchingMicrophones) {
  SimDevice spare;
  spare.name = "Spare Mic";
  sim_->add_device(spare);
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
  // The current microphone: nothing to do.
  EXPECT_EQ(*call("switch_recording_microphone", {{"deviceName", "Sim Mic"}}), nullptr);
  // A real switch opens the new microphone and closes the old one, so the counts below go to one
  // for the spare and zero for the first.
  ASSERT_TRUE(call("switch_recording_microphone", {{"deviceName", "Spare Mic"}}).has_value());
  EXPECT_EQ((*call("get_recording_state"))["microphone"], "Spare Mic");
  EXPECT_EQ(sim_->open_stream_count("Spare Mic"), 1u);
  EXPECT_EQ(sim_->open_stream_count("Sim Mic"), 0u);
  // A device that cannot be opened: restored, and the error says so.
  EXPECT_EQ(call("switch_recording_microphone", {{"deviceName", "Ghost"}}).error(),
            "Failed to create mic stream: Device not found: Ghost (still using Spare Mic)");
  EXPECT_EQ(sim_->open_stream_count("Spare Mic"), 1u);
  // Three switches were asked for but one event was sent: neither the request for the current
  // device nor the failed one announces a switch.
  EXPECT_EQ(payloads("mic-device-switched"), std::vector<std::string>{R"({"device_name":"Spare Mic"})"});
}

// After a failed switch the recorded device name and the running stream no longer agree. The
// shortcut for "already using this device" must depend on the stream, not on the name alone.
TEST_F(Session, AFailedSwitchIsNotReportedAsSuccessLater) {
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
  sim_->unplug("Sim Mic");
  // Neither the new device nor the old one can be opened: no microphone runs.
  auto failed = call("switch_recording_microphone", {{"deviceName", "Ghost"}});
  ASSERT_FALSE(failed.has_value());
  // The event names the microphone that could not be restored, not the "Ghost" device that was
  // asked for.
  EXPECT_EQ(payloads("mic-recovery-exhausted"), std::vector<std::string>{R"({"device_name":"Sim Mic"})"});
  // The recorded device is still "Sim Mic", but nothing captures it: asking
  // for it again must try, and fail while it is gone.
  EXPECT_FALSE(call("switch_recording_microphone", {{"deviceName", "Sim Mic"}}).has_value());
  SimDevice back;
  back.name = "Sim Mic";
  sim_->add_device(back);
  // The same request as the one that just failed now succeeds, since the device is back. The
  // single open stream proves that it was really opened.
  ASSERT_TRUE(call("switch_recording_microphone", {{"deviceName", "Sim Mic"}}).has_value());
  EXPECT_EQ(sim_->open_stream_count("Sim Mic"), 1u);
}

TEST_F(Session, StopWaitsForAStopInProgress) {
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
  auto& hooks = rec::recording_hooks();
  // With a poll every 1 ms and a limit of 20 ms, the waiting stop gives up quickly instead of
  // holding up the test for the normal limit.
  hooks.stop_poll = std::chrono::milliseconds(1);
  hooks.stop_wait_limit = std::chrono::milliseconds(20);
  // Another stop owns the session and does not finish in time.
  rec::IS_RECORDING_STOPPING.store(true);
  EXPECT_EQ(call("stop_recording", kStopArgs).error(), "Failed to stop recording: " + std::string(rec::kStopStillFinishing));
  // A stop that timed out must leave the recording marked as running, so that the later stop still
  // has a session to end.
  EXPECT_TRUE(rec::IS_RECORDING.load());
  rec::IS_RECORDING_STOPPING.store(false);
  ASSERT_TRUE(call("stop_recording", kStopArgs).has_value());
  EXPECT_FALSE(rec::IS_RECORDING.load());
}

// Ends once `inner` has, the way `how` says.
boost::asio::awaitable<std::expected<void, std::string>> end_after(tr::TranscriptionTask inner, std::string how) {
  // Waiting for the real task first means that its work is done before the abnormal end appears.
  // How the real task ended is ignored.
  co_await inner.finished();
  if (how == "throw") throw std::runtime_error("speech worker pipe closed");
  co_return std::expected<void, std::string>(std::unexpect, "speech engine lost");
}

TEST_F(Session, AnAbnormalTranscriptionEndIsReportedByTheStop) {
  // The expected reasons differ in form: an exception's text gets a prefix in front, while a
  // returned error is passed on as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"throw", "the task ended with an exception: speech worker pipe closed"},
      {"fail", "speech engine lost"},
  };
  for (const auto& [how, reason] : cases) {
    SCOPED_TRACE(how);
    ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
    // The real coordinator still runs to its end; only the handle the stop
    // waits on ends abnormally after it.
    std::optional<tr::TranscriptionTask> real = rec::TRANSCRIPTION_TASK.take();
    ASSERT_TRUE(real.has_value());
    // Taking the handle emptied the slot, so the wrapper goes in its place. It runs on the
    // application's runtime and holds its own copy of the real handle.
    rec::TRANSCRIPTION_TASK.store(tr::TranscriptionTask::spawn(app_.handle().runtime(), end_after(*real, how)));
    // Each case gets a new sink, so a warning from the first case cannot satisfy the check of the
    // second.
    log::CaptureSink logs;
    // The stop still succeeds: an abnormal end of the transcription is logged as a warning and
    // does not keep the recording from being closed.
    ASSERT_TRUE(call("stop_recording", kStopArgs).has_value());
    EXPECT_TRUE(logs.contains(log::Level::warn, "app_lib::audio::recording_commands",
                              "Transcription worker stopped unexpectedly: " + reason));
    EXPECT_FALSE(rec::IS_RECORDING.load());
  }
  // A normal end says nothing of the kind.
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
  log::CaptureSink logs;
  ASSERT_TRUE(call("stop_recording", kStopArgs).has_value());
  for (const auto& message : logs.messages("app_lib::audio::recording_commands")) {
    // Only the prefix is tested, so the check catches the warning whatever reason follows it.
    EXPECT_FALSE(message.starts_with("Transcription worker stopped unexpectedly")) << message;
  }
}

TEST(TranscriptionTaskEnd, SaysHowTheTaskEnded) {
  namespace asio = boost::asio;
  // The runtime has its own worker threads, so the spawned tasks make progress while the test
  // thread spins below.
  auto runtime = app_lib::runtime::Runtime::multi_thread({.worker_threads = 2});
  const auto handle = runtime.handle();
  auto completed = tr::TranscriptionTask::spawn(handle, []() -> asio::awaitable<void> { co_return; }());
  auto failed = tr::TranscriptionTask::spawn(handle, []() -> asio::awaitable<std::expected<void, std::string>> {
    co_return std::expected<void, std::string>(std::unexpect, "engine lost");
  }());
  auto threw = tr::TranscriptionTask::spawn(handle, []() -> asio::awaitable<void> {
    throw std::logic_error("bad chunk");
    // Never reached, but its presence makes the lambda a coroutine. Without it the exception would
    // leave the call itself, before any task was spawned.
    co_return;
  }());
  std::atomic<bool> waiting{false};
  // The flag is passed as a parameter and not captured: the lambda object is gone after this
  // statement, while the coroutine's frame keeps the reference for as long as it runs.
  auto aborted = tr::TranscriptionTask::spawn(handle, [](std::atomic<bool>& flag) -> asio::awaitable<void> {
    // An hour is far longer than the test, so this task can end only by being aborted.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    flag = true;
    co_await timer.async_wait(asio::use_awaitable);
  }(waiting));
  while (!waiting) std::this_thread::yield();
  aborted.abort();

  using Kind = tr::TaskEnd::Kind;
  EXPECT_EQ(runtime.block_on(completed.finished()), (tr::TaskEnd{Kind::completed, ""}));
  EXPECT_EQ(runtime.block_on(failed.finished()), (tr::TaskEnd{Kind::failed, "engine lost"}));
  EXPECT_EQ(runtime.block_on(threw.finished()),
            (tr::TaskEnd{Kind::exception, "the task ended with an exception: bad chunk"}));
  EXPECT_EQ(runtime.block_on(aborted.finished()), (tr::TaskEnd{Kind::cancelled, "the task was cancelled"}));
  // Asking the same task a second time gives its end again, so several waiters can learn how it
  // went. Here the completed task counts as normal and the cancelled one does not.
  EXPECT_TRUE(runtime.block_on(completed.finished()).normal());
  EXPECT_FALSE(runtime.block_on(aborted.finished()).normal());
}

}  // namespace
