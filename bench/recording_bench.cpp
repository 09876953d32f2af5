// A whole recording session, faster than real time: ten minutes of spoken
// phrases and pauses played by a simulated microphone whose buffers this
// program hands out itself, through the capture pipeline, the segmentation
// and the protected speech worker (this executable, with the tests' fake
// engine), then stopped and finalised into an unlocked notebook.
//
// Two sessions run: one fed as fast as the microphone's buffers can be
// handed out, which gives the end-to-end real-time factor (wall time from
// the first buffer to "recording-stopped", over the audio's length), and
// one fed at a fixed multiple of real time that the path keeps up with,
// which gives the latency from the end of each phrase (the moment its last
// buffer was handed out) to its "session-progress" event, median and worst.
// The segmentation's own wait for silence (500 ms of audio) shrinks by the
// feed's speed there; at 1x it adds to the figures printed.
//
// Run: build/bench/recording_bench [seconds of audio, default 600] [speed of the second session, default 10]
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/host/sim_host.h"
#include "audio/host/wav_file.h"
#include "audio/recording/hooks.h"
#include "audio/recording/statics.h"
#include "audio/transcription/speech_engines.h"
#include "bench_support.h"
#include "spoken_phrases.h"
#include "common/process.h"
#include "confidential/session_store.h"
#include "confidential/speech_worker.h"
#include "database/manager.h"
#include "fake_engine.h"
#include "lib.h"
#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/headless.h"
#include "shell/paths.h"


namespace {

namespace fs = std::filesystem;
namespace host = app_lib::audio::host;
namespace tr = app_lib::audio::transcription;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBuffer = 480;  // 10 ms callbacks
constexpr const char* kMic = "Bench Mic";

// Phrases spoken by espeak-ng at 48 kHz, trimmed to where they sound.
std::vector<std::vector<float>> spoken_phrases(const fs::path& dir) {
  auto spoken = bench_support::speak_at_48k(
      dir, {"alpha bravo charlie", "the quarterly numbers look good", "please send the report tomorrow",
            "we should move the launch to the second week of march",
            "i agree, but the budget needs another review first"});
  std::vector<std::vector<float>> out;
  for (const auto& s : spoken) {
    auto loud = [](float v) { return std::fabs(v) >= 0.01f; };
    const auto first = std::find_if(s.begin(), s.end(), loud);
    const auto last = std::find_if(s.rbegin(), s.rend(), loud).base();
    if (first >= last) return {};
    out.emplace_back(first, last);
  }
  return out;
}

struct Track {
  std::vector<float> samples;
  std::vector<std::size_t> phrase_ends;  // sample index just past each phrase
};

// Phrases in turn with 2-4 s of quiet noise between them (enough for the
// segmentation to close each one on its own).
Track build_track(const std::vector<std::vector<float>>& phrases, double seconds) {
  Track track;
  const std::size_t total = static_cast<std::size_t>(seconds * kRate);
  track.samples.assign(total, 0.0f);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.002f);
  for (float& s : track.samples) s = noise(rng);
  std::uniform_real_distribution<double> gap(2.0, 4.0);
  std::size_t at = kRate;
  for (std::size_t k = 0;; ++k) {
    const std::vector<float>& phrase = phrases[k % phrases.size()];
    if (at + phrase.size() + 2 * kRate > total) break;
    for (std::size_t i = 0; i < phrase.size(); ++i) track.samples[at + i] += phrase[i];
    at += phrase.size();
    track.phrase_ends.push_back(at);
    at += static_cast<std::size_t>(gap(rng) * kRate);
  }
  return track;
}

struct Seen {
  std::string name;
  std::string payload;
  Clock::time_point at;
};

class EventLog {
 public:
  void add(const app_lib::shell::RecordedEvent& e) {
    std::lock_guard lock(mutex_);
    seen_.push_back({e.name, e.payload_json, Clock::now()});
  }
  std::vector<Seen> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  std::size_t count(std::string_view name) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count(seen_, name, &Seen::name));
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// The recording's neighbours pointed at this executable as the speech
// worker with a model folder of its own; waits kept short.
void install_hooks(tr::SpeechEngines& engines, const fs::path& models) {
  auto& hooks = app_lib::audio::recording::recording_hooks();
  hooks = app_lib::audio::recording::default_recording_hooks();
  engines.whisper.init = []() -> boost::asio::awaitable<std::expected<void, std::string>> {
    co_return std::expected<void, std::string>();
  };
  engines.whisper.models_dir = [models]() -> std::optional<fs::path> { return models; };
  engines.whisper.discover_models =
      []() -> boost::asio::awaitable<std::optional<std::expected<std::vector<tr::CatalogueModel>, std::string>>> {
    co_return std::expected<std::vector<tr::CatalogueModel>, std::string>(
        std::vector<tr::CatalogueModel>{{"tiny", true, false}});
  };
  engines.parakeet = engines.whisper;
  hooks.readiness.engines = &engines;
  hooks.readiness.read_settings =
      []() -> boost::asio::awaitable<std::expected<app_lib::api::TranscriptConfig, std::string>> {
    co_return app_lib::api::TranscriptConfig{"localWhisper", "tiny", std::nullopt};
  };
  hooks.transcriber.model_dir = [models](const std::string&) -> std::expected<fs::path, std::string> {
    return models;
  };
  hooks.read_transcript_config = [](std::shared_ptr<app_lib::database::AppState>)
      -> boost::asio::awaitable<std::expected<app_lib::api::TranscriptConfig, std::string>> {
    co_return app_lib::api::TranscriptConfig{"localWhisper", "tiny", std::nullopt};
  };
  hooks.unload_model = [](std::optional<std::string>) -> boost::asio::awaitable<void> { co_return; };
  // The microphone check waits for buffers that only this program hands
  // out; it is not part of what is measured.
  hooks.verify_microphone_access = []() -> boost::asio::awaitable<std::expected<void, std::string>> {
    co_return std::expected<void, std::string>();
  };
  hooks.wake_hold = std::chrono::milliseconds(5);
  hooks.manager.monitor.list_devices =
      []() -> std::expected<std::vector<app_lib::audio::devices::AudioDevice>, std::string> {
    return std::vector<app_lib::audio::devices::AudioDevice>{{kMic, app_lib::audio::devices::DeviceType::Input},
                                                             {"Speakers", app_lib::audio::devices::DeviceType::Output}};
  };
  hooks.manager.monitor.listen_for_changes =
      [](std::function<void()>) -> std::expected<host::Subscription, std::string> { return host::Subscription(); };
}

struct Outcome {
  double wall_seconds = 0;                 // first buffer to "recording-stopped"
  std::vector<double> latencies;           // seconds, one per phrase that got its event
  std::size_t segments = 0;
};

// One session; `speed` 0 hands buffers out as fast as possible.
std::optional<Outcome> session(app_lib::shell::Application& app, EventLog& events, host::SimHost& sim,
                               const Track& track, double speed) {
  (void)events.take();
  ordered_json args = {{"micDeviceName", std::string(kMic) + " (input)"},
                       {"systemDeviceName", nullptr},
                       {"meetingName", "Bench"},
                       {"useMicrophone", true},
                       {"captureSystemAudio", false}};
  auto started = app.invoke("start_recording_with_devices_and_meeting", args).get();
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().c_str());
    return std::nullopt;
  }
  const std::size_t buffers = track.samples.size() / kBuffer;
  const std::size_t batch = speed > 0 ? 1 : 10;
  std::vector<Clock::time_point> handed_out(buffers);
  const auto first = Clock::now();
  for (std::size_t at = 0; at < buffers; at += batch) {
    const std::size_t n = std::min(batch, buffers - at);
    if (speed > 0) {
      std::this_thread::sleep_until(first + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                static_cast<double>(at) * kBuffer / kRate / speed)));
    }
    if (sim.deliver(kMic, n) != n) {
      std::fprintf(stderr, "the microphone stream stopped taking buffers at %zu\n", at);
      return std::nullopt;
    }
    const auto now = Clock::now();
    for (std::size_t i = at; i < at + n; ++i) handed_out[i] = now;
  }
  auto stopped = app.invoke("stop_recording", ordered_json{{"args", {{"save_path", ""}}}}).get();
  if (!stopped) {
    std::fprintf(stderr, "stop: %s\n", stopped.error().c_str());
    return std::nullopt;
  }
  while (events.count("recording-stopped") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Outcome out;
  const auto seen = events.take();
  for (const Seen& e : seen) {
    if (e.name == "recording-stopped") out.wall_seconds = std::chrono::duration<double>(e.at - first).count();
  }
  // Each segment's end on the session's clock names its phrase: the last
  // phrase that ended before it (the segment carries up to 0.4 s after).
  std::size_t next_phrase = 0;
  for (const Seen& e : seen) {
    if (e.name != "session-progress") continue;
    ++out.segments;
    const double end = nlohmann::json::parse(e.payload)["last_audio_end_time"].get<double>();
    std::optional<std::size_t> phrase;
    while (next_phrase < track.phrase_ends.size() &&
           static_cast<double>(track.phrase_ends[next_phrase]) / kRate <= end + 0.05) {
      phrase = next_phrase++;
    }
    if (!phrase) continue;
    const std::size_t buffer = std::min(buffers - 1, (track.phrase_ends[*phrase] - 1) / kBuffer);
    out.latencies.push_back(std::chrono::duration<double>(e.at - handed_out[buffer]).count());
  }
  return out;
}

void print_latencies(const char* label, std::vector<double> latencies, std::size_t phrases) {
  if (latencies.empty()) {
    std::printf("%s: no phrase got its event\n", label);
    return;
  }
  std::ranges::sort(latencies);
  std::printf("%s: %zu of %zu phrases, median %.1f ms, worst %.1f ms\n", label, latencies.size(), phrases,
              latencies[latencies.size() / 2] * 1000.0, latencies.back() * 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "--confidential-transcription-worker") {
    std::_Exit(app_lib::confidential::speech_worker::worker_main(std::vector<std::string>(args.begin() + 2, args.end()),
                                                                 transcription_test::fake_engines()));
  }
  const double seconds = args.size() > 1 ? std::atof(args[1].c_str()) : 600.0;
  const double speed = args.size() > 2 ? std::atof(args[2].c_str()) : 10.0;
  if (!(seconds >= 30) || !(speed > 0)) {
    std::fprintf(stderr, "usage: recording_bench [seconds of audio >= 30] [speed > 0]\n");
    return 2;
  }
  const auto made = bench_support::make_temp_dir("fennelstow-recording-bench");
  if (!made) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  const fs::path dir = *made;
  const auto phrases = spoken_phrases(dir);
  if (phrases.empty()) {
    std::fprintf(stderr, "espeak-ng and sox are needed for the phrases\n");
    fs::remove_all(dir);
    return 1;
  }
  const Track track = build_track(phrases, seconds);

  host::SimDevice mic;
  mic.name = kMic;
  mic.signal.kind = host::SimSignal::Kind::samples;
  mic.signal.samples = track.samples;
  mic.signal.at_end = host::SimSignal::End::silence;
  mic.pacing = host::SimPacing::manual;
  mic.callback_frames = kBuffer;
  host::SimDevice speakers;
  speakers.name = "Speakers";
  speakers.input = false;
  speakers.output = true;
  auto sim = host::SimHost::create({.devices = {mic, speakers}, .default_input = kMic, .default_output = "Speakers"});
  host::ScopedDefaultHost installed(sim);

  tr::SpeechEngines engines;
  fs::create_directories(dir / "models");
  install_hooks(engines, dir / "models");

  int status = 1;
  {
    auto backend = std::make_shared<app_lib::shell::HeadlessBackend>();
    EventLog events;
    backend->set_event_observer([&events](const app_lib::shell::RecordedEvent& e) { events.add(e); });
    auto runtime = app_lib::runtime::Runtime::multi_thread();
    auto app = std::make_unique<app_lib::shell::Application>(
        app_lib::shell::default_config(), app_lib::shell::fixed_paths(dir / "data", dir / "config"), backend,
        runtime.handle());
    app_lib::build_application(*app, app_lib::default_services());
    std::thread loop([&app] { (void)app->run(); });

    const std::string passphrase = "bench passphrase";
    fs::create_directories(dir / "notebook");
    auto notebook = app_lib::database::DatabaseManager::open_encrypted(
        dir / "notebook" / app_lib::database::kNotebookFileName, std::as_bytes(std::span(passphrase)));
    if (!notebook) {
      std::fprintf(stderr, "notebook: %s\n", notebook.error().text.c_str());
    } else {
      app->handle().manage(
          std::make_shared<app_lib::database::AppState>(app_lib::database::AppState{std::move(*notebook)}));
      const double audio = static_cast<double>(track.samples.size()) / kRate;
      std::printf("audio: %.0f s, %zu phrases (espeak-ng), 10 ms buffers at 48 kHz, fake speech engine\n", audio,
                  track.phrase_ends.size());
      const auto fast = session(*app, events, *sim, track, 0.0);
      const auto paced = fast ? session(*app, events, *sim, track, speed) : std::nullopt;
      if (fast && paced) {
        std::printf("as fast as possible: %zu segments, %.2f s wall, real-time factor %.4f (%.0fx faster than real time)\n",
                    fast->segments, fast->wall_seconds, fast->wall_seconds / audio, audio / fast->wall_seconds);
        print_latencies("  phrase end -> session-progress (with the backlog of that feed)", fast->latencies,
                        track.phrase_ends.size());
        std::printf("at %.0fx real time: %zu segments, %.2f s wall, real-time factor %.4f\n", speed, paced->segments,
                    paced->wall_seconds, paced->wall_seconds / audio);
        print_latencies("  phrase end -> session-progress", paced->latencies, track.phrase_ends.size());
        bench_support::report_figure("recording/real_time_factor", fast->wall_seconds / audio,
                                     "wall time / audio time", "<= 0.1",
                                     std::format("{:.0f} s of audio, {} segments", audio, fast->segments));
        if (!paced->latencies.empty()) {
          // At 1x a phrase waits 500 ms of silence before it is cut; the rest
          // of the path gets another 500 ms for the phrase to show within a
          // second of its end.
          auto sorted = paced->latencies;
          std::ranges::sort(sorted);
          bench_support::report_figure("recording/phrase_latency_ms", 1000.0 * bench_support::median(sorted),
                                       std::format("ms, median at {:.0f}x", speed), "<= 500",
                                       std::format("worst {:.0f} ms", 1000.0 * sorted.back()));
        }
        status = 0;
      }
    }
    backend->quit_loop();
    loop.join();
    runtime.shutdown();
    app.reset();
  }
  app_lib::audio::recording::recording_hooks() = app_lib::audio::recording::default_recording_hooks();
  app_lib::confidential::discard_all();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
