/*
 * Lets a test drive a recording through the application's own commands, with simulated devices and
 * stubbed model look-ups. SetUp installs the audio host, then the hooks, and only then builds and
 * starts the application and hands it the notebook. A test sends commands through call and reads
 * what they emitted from the backend's event list. The hooks and the store of finished sessions
 * are shared by the whole process, so both are reset before and after each test. Derived fixtures
 * choose the devices, and whether a notebook is opened, by overriding two virtual functions.
 */
#pragma once
// A recording session in this process: the application on the headless
// shell, an unlocked notebook, a simulated audio host, and the recording
// hooks pointed at the fake speech worker (this executable).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/support.h"
#include "audio/host/sim_host.h"
#include "audio/recording/hooks.h"
#include "audio/recording/statics.h"
#include "audio/transcription/speech_engines.h"
#include "confidential/session_store.h"
#include "database/manager.h"

namespace recording_test {

namespace fs = std::filesystem;
using app_lib::audio::host::SimConfig;
using app_lib::audio::host::SimDevice;
using app_lib::audio::host::SimHost;

// A microphone that delivers silence in real time and one output.
inline SimConfig basic_devices() {
  SimConfig config;
  SimDevice mic;
  mic.name = "Sim Mic";
  SimDevice speakers;
  speakers.name = "Speakers";
  speakers.input = false;
  speakers.output = true;
  // The microphone stays first: TracedSession in strace_test.cpp changes the signal of devices[0].
  config.devices = {mic, speakers};
  config.default_input = "Sim Mic";
  config.default_output = "Speakers";
  return config;
}

// Creates the folder if needed and throws when the notebook cannot be opened, so the result is
// never null; GoogleTest reports the exception as a failure of the test.
inline std::shared_ptr<app_lib::database::AppState> open_notebook(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string passphrase = "correct horse battery staple";
  auto manager = app_lib::database::DatabaseManager::open_encrypted(dir / app_lib::database::kNotebookFileName,
                                                                    std::as_bytes(std::span(passphrase)));
  if (!manager) throw std::runtime_error("notebook: " + manager.error().text);
  return std::make_shared<app_lib::database::AppState>(app_lib::database::AppState{std::move(*manager)});
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace tr = app_lib::audio::transcription;
    // Virtual, and called here rather than in a constructor, so a derived fixture's override takes
    // effect.
    sim_ = SimHost::create(devices());
    installed_ = std::make_unique<app_lib::audio::host::ScopedDefaultHost>(sim_);
    app_lib::confidential::discard_all();

    auto& hooks = app_lib::audio::recording::recording_hooks();
    // Starts from the defaults through a reference to the shared hooks, so whatever is not
    // replaced below keeps its default behaviour.
    hooks = app_lib::audio::recording::default_recording_hooks();
    models_ = app_.dir() / "models";
    fs::create_directories(models_);
    engines_.whisper.init = []() -> boost::asio::awaitable<std::expected<void, std::string>> {
      co_return std::expected<void, std::string>();
    };
    engines_.whisper.models_dir = [this]() -> std::optional<fs::path> { return models_; };
    // The one model listed, "tiny", is also the one both transcript configurations below name;
    // change them together.
    engines_.whisper.discover_models =
        []() -> boost::asio::awaitable<std::optional<std::expected<std::vector<tr::CatalogueModel>, std::string>>> {
      co_return std::expected<std::vector<tr::CatalogueModel>, std::string>(
          std::vector<tr::CatalogueModel>{{"tiny", true, false}});
    };
    // A copy, so it has to come after the whisper stubs are set; later changes to engines_.whisper
    // do not reach it.
    engines_.parakeet = engines_.whisper;
    hooks.readiness.engines = &engines_;
    hooks.readiness.read_settings =
        []() -> boost::asio::awaitable<std::expected<app_lib::api::TranscriptConfig, std::string>> {
      co_return app_lib::api::TranscriptConfig{"localWhisper", "tiny", std::nullopt};
    };
    hooks.transcriber.model_dir = [this](const std::string&) -> std::expected<fs::path, std::string> {
      return models_;
    };
    hooks.read_transcript_config = [](std::shared_ptr<app_lib::database::AppState>)
        -> boost::asio::awaitable<std::expected<app_lib::api::TranscriptConfig, std::string>> {
      co_return app_lib::api::TranscriptConfig{"localWhisper", "tiny", std::nullopt};
    };
    // Unloads nothing: it records each request in order, with "(none)" for a call that names no
    // provider.
    hooks.unload_model = [this](std::optional<std::string> provider) -> boost::asio::awaitable<void> {
      unloaded_.push_back(provider.value_or("(none)"));
      co_return;
    };
    hooks.wake_hold = std::chrono::milliseconds(5);
    hooks.swap_wake_hold = std::chrono::milliseconds(5);
    hooks.fallback_settle = std::chrono::milliseconds(5);
    hooks.fallback_requery = std::chrono::milliseconds(5);
    hooks.swap_retry = std::chrono::milliseconds(5);
    // The device monitor sees every device present, so no recovery runs
    // unless a test sends device events itself.
    hooks.manager.monitor.list_devices =
        []() -> std::expected<std::vector<app_lib::audio::devices::AudioDevice>, std::string> {
      // Fixed, and independent of devices(): "Spare Mic" is listed though basic_devices has none,
      // and a device that an override adds under another name is absent here.
      return std::vector<app_lib::audio::devices::AudioDevice>{
          {"Sim Mic", app_lib::audio::devices::DeviceType::Input},
          {"Spare Mic", app_lib::audio::devices::DeviceType::Input},
          {"Speakers", app_lib::audio::devices::DeviceType::Output}};
    };
    hooks.manager.monitor.listen_for_changes =
        [](std::function<void()>) -> std::expected<app_lib::audio::host::Subscription, std::string> {
      // The callback is dropped, so no change notice ever comes from this hook.
      return app_lib::audio::host::Subscription();
    };

    app_.build(app_lib::default_services());
    app_.start();
    if (unlock_notebook()) app_.handle().manage(open_notebook(app_.dir() / "notebook"));
  }

  void TearDown() override {
    // A test that failed midway must not leave a session for the next one.
    if (app_lib::audio::recording::IS_RECORDING.load()) (void)call("stop_recording", {{"args", {{"save_path", ""}}}});
    // Needed before the fixture goes: several hooks capture `this`, and readiness.engines points
    // at engines_, so they would dangle in the next test.
    app_lib::audio::recording::recording_hooks() = app_lib::audio::recording::default_recording_hooks();
    app_lib::confidential::discard_all();
  }

  virtual SimConfig devices() { return basic_devices(); }
  virtual bool unlock_notebook() { return true; }

  app_lib::shell::CommandResult call(std::string command,
                                     nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    return app_.call(std::move(command), std::move(args));
  }

  // Names of the recorded events, in order, optionally only those listed.
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : app_.backend().events()) names.push_back(e.name);
    return names;
  }
  // Raw JSON texts in the order of the event list, empty when there was no such event.
  // finished_segments pairs them with transcript lines by index, so the order matters.
  std::vector<std::string> payloads(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : app_.backend().events()) {
      if (e.name == name) out.push_back(e.payload_json);
    }
    return out;
  }

  // Declared first and therefore destroyed last, after the engines and the host; TearDown stops a
  // running session while all of them still exist.
  app_test::HeadlessApp app_;
  std::shared_ptr<SimHost> sim_;
  std::unique_ptr<app_lib::audio::host::ScopedDefaultHost> installed_;
  app_lib::audio::transcription::SpeechEngines engines_;
  fs::path models_;
  std::vector<std::string> unloaded_;
};

// The device name carries the suffix " (input)" here, while the state record reports plain "Sim
// Mic".
inline nlohmann::ordered_json mic_only(std::string meeting = "Weekly") {
  return {{"micDeviceName", "Sim Mic (input)"},
          {"systemDeviceName", nullptr},
          {"meetingName", meeting},
          {"useMicrophone", true},
          {"captureSystemAudio", false}};
}

}  // namespace recording_test
