// The isolated transcriber: the window cutter on long audio, and the client
// driving the real worker process (fake engine, real sandbox).
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "audio/transcription/engine.h"
#include "audio/transcription/isolated_transcriber.h"
#include "common/log_capture.h"
#include "fake_engine.h"
#include "support.h"

namespace {

namespace asio = boost::asio;
using namespace app_lib::audio::transcription;
using transcription_test::Op;
using transcription_test::TempDir;
using transcription_test::TestApp;

// ---------------------------------------------------------------- windows

TEST(WindowCutter, ShortChunksAreOneWindow) {
  // The limit itself, 480,000 samples, still fits in one window. An empty chunk gives one empty
  // window, not an empty list.
  for (std::size_t n : {0u, 1u, 480'000u}) {
    std::vector<float> samples(n, 0.5f);
    EXPECT_EQ(plan_windows(samples), (std::vector<SampleWindow>{{0, n}})) << n;
  }
}

TEST(WindowCutter, SilenceIsCutAtTheStartOfEachSearch) {
  // One sample over the limit makes two windows with a planned end of 240,001. The search starts
  // 32,000 samples earlier, at 208,001, and the cut falls in the middle of a 160-sample block. In
  // silence all blocks tie and the first one wins, giving 208,001 + 80 = 208,081.
  std::vector<float> one_over(480'001, 0.0f);
  EXPECT_EQ(plan_windows(one_over), (std::vector<SampleWindow>{{0, 208'081}, {208'081, 480'001}}));

  std::vector<float> million(1'000'000, 0.0f);
  const auto windows = plan_windows(million);
  ASSERT_EQ(windows.size(), 3u);
  // First planned end 333,334, search from 301,334.
  EXPECT_EQ(windows[0], (SampleWindow{0, 301'414}));
  // Then 698,586 remain: two windows of 349,293, search from 618,707.
  EXPECT_EQ(windows[1], (SampleWindow{301'414, 618'787}));
  // The remaining 381,213 samples fit in one window, so the last one runs to the end without a
  // search.
  EXPECT_EQ(windows[2], (SampleWindow{618'787, 1'000'000}));
}

TEST(WindowCutter, CutFallsInTheQuietestBlockBeforeThePlannedEnd) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> samples(480'001);
  for (auto& s : samples) s = noise(random);
  // Blocks are laid from 208,001 in steps of 160; the gap covers block 100 fully.
  const std::size_t quiet = 208'001 + 100 * 160;
  // The gap reaches 50 samples into both neighbouring blocks. They stay louder because most of
  // their samples are still noise, so block 100 is the quietest and the cut lands at its middle,
  // 224,001 + 80.
  for (std::size_t k = quiet - 50; k < quiet + 160 + 50; ++k) samples[k] = 0.001f;
  const auto windows = plan_windows(samples);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].end, quiet + 80);

  // A quieter block after the planned end (240,001) is out of reach.
  for (std::size_t k = 250'000; k < 251'000; ++k) samples[k] = 0.0f;
  EXPECT_EQ(plan_windows(samples)[0].end, quiet + 80);
}

TEST(WindowCutter, WindowsCoverEverySampleOnceAndStayWithinTheLimit) {
  std::mt19937 random(5);
  // The smallest length is one over the limit, so each round has to cut at least once.
  std::uniform_int_distribution<std::size_t> lengths(480'001, 10'000'000);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> samples;
  for (int round = 0; round < 12; ++round) {
    samples.resize(lengths(random));
    for (auto& s : samples) s = noise(random);
    const auto windows = plan_windows(samples);
    std::size_t next = 0;
    for (const auto& w : windows) {
      // Starting exactly where the previous window ended rules out both gaps and overlaps; the
      // check after the loop makes sure the tail is not lost.
      ASSERT_EQ(w.begin, next);
      ASSERT_GT(w.end, w.begin);
      ASSERT_LE(w.end - w.begin, kMaxWindowSamples);
      next = w.end;
    }
    ASSERT_EQ(next, samples.size());
  }
}

// ---------------------------------------------------------------- errors

TEST(TranscriptionErrors, DisplayTexts) {
  EXPECT_EQ(TranscriptionError::model_not_loaded().display(), "No transcription model is loaded");
  EXPECT_EQ(TranscriptionError::audio_too_short(0, 1600).display(), "Audio too short: 0 samples (minimum 1600)");
  EXPECT_EQ(TranscriptionError::audio_too_short(12, 34).display(), "Audio too short: 12 samples (minimum 34)");
  // The tests below show the difference between these two: a segment failure leaves the worker
  // usable, while an engine failure is reported when the worker itself is lost.
  EXPECT_EQ(TranscriptionError::segment_failed("x").display(), "Transcription failed for this segment: x");
  EXPECT_EQ(TranscriptionError::engine_failed("y").display(), "Transcription engine failed: y");
  EXPECT_EQ(TranscriptionError::unsupported_language("xx").display(), "Language 'xx' is not supported by this provider");
}

// ---------------------------------------------------------------- client

class Transcriber : public testing::Test {
 protected:
  TranscriberOptions options() {
    TranscriberOptions o;
    // The path is copied into the callback, so the options do not depend on the fixture member.
    // The executable keeps its default here; only StartFailures replaces it.
    o.model_dir = [path = dir_.path()](const std::string&) -> std::expected<std::filesystem::path, std::string> {
      return path;
    };
    return o;
  }

  // Records a failure and returns null if the start fails, so callers must check the pointer
  // before using it.
  std::shared_ptr<IsolatedTranscriber> start(std::string provider = "localWhisper",
                                             std::optional<TranscriberOptions> o = std::nullopt) {
    // The folder has to exist beforehand, because the sandboxed worker cannot create it.
    if (provider == "parakeet") std::filesystem::create_directories(dir_.path() / "parakeet");
    auto started = app_.run(IsolatedTranscriber::start(provider, "tiny", o ? *o : options()));
    EXPECT_TRUE(started) << started.error();
    return started ? *started : nullptr;
  }

  // Blocks until the request finishes and hands back failures unchanged, so tests can inspect the
  // error.
  TranscribeOutcome transcribe(IsolatedTranscriber& t, std::vector<float> samples,
                               std::optional<std::string> language = std::nullopt) {
    return app_.run(t.transcribe(std::move(samples), std::move(language)));
  }

  // For requests that should succeed: a failure is recorded and an empty string returned, so the
  // test goes on.
  std::string text(const TranscribeOutcome& outcome) {
    EXPECT_TRUE(outcome) << outcome.error().display();
    return outcome ? std::string(outcome->text_view()) : std::string();
  }

  // A long chunk of loud noise whose windows each start with an instruction
  // to the fake. The instruction sits in the quiet block the cut was made
  // in, which stays the quietest, so the cuts do not move.
  std::vector<float> long_chunk(const std::vector<std::vector<float>>& per_window) {
    // The fixed seed makes the noise, and with it the cuts, repeatable. Its wide range keeps a
    // block holding only zeros and a short instruction far quieter than its surroundings.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-20.0f, 20.0f);
    std::vector<float> samples(1'000'000);
    for (auto& s : samples) s = noise(random);
    const auto windows = plan_windows(samples);
    EXPECT_EQ(windows.size(), per_window.size());
    for (std::size_t w = 0; w < windows.size() && w < per_window.size(); ++w) {
      const std::size_t start = windows[w].begin;
      // A cut lies in the middle of its 160-sample block, so clearing 80 samples on either side
      // silences exactly that block. The instruction then occupies its second half and must not
      // exceed 80 samples. The first window follows no cut, so nothing is cleared for it.
      if (w > 0) std::fill(samples.begin() + static_cast<long>(start - 80), samples.begin() + static_cast<long>(start + 80), 0.0f);
      std::copy(per_window[w].begin(), per_window[w].end(), samples.begin() + static_cast<long>(start));
    }
    // Planning again confirms that writing the instructions did not move a cut; otherwise they
    // would no longer sit at the start of their windows.
    EXPECT_EQ(plan_windows(samples), windows);
    return samples;
  }

  // Declared before the application so that it is destroyed after it, and the model folder
  // outlives whatever the application still runs.
  TempDir dir_;
  TestApp app_;
};

TEST_F(Transcriber, ShortChunkReachesTheWorkerSanitised) {
  auto t = start();
  ASSERT_TRUE(t);
  const float inf = std::numeric_limits<float>::infinity();
  auto outcome = transcribe(*t, {0.25f, std::nanf(""), inf, -inf, 0.5f}, std::string("en"));
  // NaN and both infinities arrive as zeros but still count as samples: n is 5 and the sum is 0.25
  // + 0.5.
  EXPECT_EQ(text(outcome), "n=5 sum=0.750");
  EXPECT_EQ(outcome->confidence, 0.5f);
  EXPECT_TRUE(outcome->is_partial);
  // The first sample tells the fake what to do; here it answers with the language it received,
  // which shows that a missing language stays missing.
  EXPECT_EQ(text(transcribe(*t, {static_cast<float>(Op::language)}, std::string("de"))), "de");
  EXPECT_EQ(text(transcribe(*t, {static_cast<float>(Op::language)}, std::nullopt)), "(none)");
  EXPECT_EQ(text(transcribe(*t, {static_cast<float>(Op::unicode)})), transcription_test::kUnicodeText);
  EXPECT_EQ(t->provider_name(), "Isolated local speech");
  EXPECT_EQ(app_.run(t->get_current_model()), "tiny");
  EXPECT_TRUE(app_.run(t->shutdown()));
}

TEST_F(Transcriber, LongChunkWindowsAreJoinedInOrder) {
  auto t = start();
  ASSERT_TRUE(t);
  const float word = static_cast<float>(Op::word);
  auto outcome = transcribe(*t, long_chunk({{word, 0}, {word, 1}, {word, 2}}));
  EXPECT_EQ(text(outcome), "w0 w1 w2");
  EXPECT_EQ(outcome->confidence, 0.5f);
  EXPECT_FALSE(outcome->is_partial);  // every window is over 15 s

  const float blank = static_cast<float>(Op::blank);
  // Blank windows add neither text nor a separating space.
  EXPECT_EQ(text(transcribe(*t, long_chunk({{blank}, {word, 1}, {blank}}))), "w1");
  // If all windows are blank, the result is a success with empty text, not an error.
  EXPECT_EQ(text(transcribe(*t, long_chunk({{blank}, {blank}, {blank}}))), "");
  EXPECT_TRUE(app_.run(t->shutdown()));
}

TEST_F(Transcriber, SomeWindowsFailingGiveAPartialResult) {
  auto t = start();
  ASSERT_TRUE(t);
  // Has to be in place before the request, since the warning is logged while the windows are being
  // processed.
  app_lib::common::log::CaptureSink logs;
  const float word = static_cast<float>(Op::word);
  const float fail = static_cast<float>(Op::fail);
  auto outcome = transcribe(*t, long_chunk({{word, 0}, {fail}, {word, 2}}));
  EXPECT_EQ(text(outcome), "w0 w2");
  // The windows are long enough not to be partial by themselves, as the previous test shows; the
  // lost window is what sets the flag.
  EXPECT_TRUE(outcome->is_partial);
  EXPECT_TRUE(logs.contains(app_lib::common::log::Level::warn, "app_lib::confidential::speech_worker",
                            "Kept 2 of 3 windows for this segment; 1 failed inference"));

  const pid_t pid = app_.run(t->worker_pid());
  // With no window left to keep, the request fails with the engine's message instead of returning
  // empty text.
  auto all_failed = transcribe(*t, long_chunk({{fail}, {fail}, {fail}}));
  ASSERT_FALSE(all_failed);
  EXPECT_EQ(all_failed.error().display(), "Transcription failed for this segment: Fake engine failure");
  // The worker stays: the next chunk is served by the same process.
  EXPECT_EQ(text(transcribe(*t, {0.5f})), "n=1 sum=0.500");
  EXPECT_EQ(app_.run(t->worker_pid()), pid);
  EXPECT_TRUE(app_.run(t->shutdown()));
}

TEST_F(Transcriber, ParakeetResultsCarryNoConfidence) {
  auto t = start("parakeet");
  ASSERT_TRUE(t);
  // A single sample is as short as audio gets, yet the result is not marked partial, unlike the
  // five-sample Whisper result above.
  auto outcome = transcribe(*t, {0.5f}, std::string("auto-translate"));
  EXPECT_EQ(text(outcome), "n=1 sum=0.500");
  EXPECT_FALSE(outcome->confidence);
  EXPECT_FALSE(outcome->is_partial);
  EXPECT_TRUE(app_.run(t->shutdown()));
}

TEST_F(Transcriber, TimedOutRequestDiscardsTheWorkerForGood) {
  auto o = options();
  // Far below the 30 seconds the fake is told to sleep, so the limit is certain to expire first.
  o.request_limit = std::chrono::milliseconds(300);
  auto t = start("localWhisper", o);
  ASSERT_TRUE(t);
  const pid_t pid = app_.run(t->worker_pid());
  // Shares the same transcriber, so its loaded state must follow the loss of the worker.
  TranscriptionEngine engine(t);
  EXPECT_TRUE(app_.run(engine.is_model_loaded()));

  auto outcome = transcribe(*t, {static_cast<float>(Op::sleep), 30.0f});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, TranscriptionError::Kind::EngineFailed);
  EXPECT_EQ(outcome.error().display(), "Transcription engine failed: Protected speech worker failed: Model processing timed out");
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped

  // No replacement worker is started: later requests fail at once with a different kind of error,
  // which tells a lost model apart from the failure that lost it.
  auto later = transcribe(*t, {0.5f});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, TranscriptionError::Kind::ModelNotLoaded);
  EXPECT_FALSE(app_.run(engine.is_model_loaded()));
  // Shutdown succeeds although the worker is already gone, and it may be repeated.
  EXPECT_TRUE(app_.run(t->shutdown()));
  EXPECT_TRUE(app_.run(t->shutdown()));
}

TEST_F(Transcriber, WorkerDyingMidRequestEndsThatRequestWithTheWorkerFailure) {
  auto t = start();
  ASSERT_TRUE(t);
  // The worker ends without sending an answer, and the client reports the missing line as an
  // invalid response.
  auto outcome = transcribe(*t, {static_cast<float>(Op::die)});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(),
            "Transcription engine failed: Protected speech worker failed: Invalid or oversized model response");
  EXPECT_FALSE(app_.run(t->is_model_loaded()));
  EXPECT_TRUE(app_.run(t->shutdown()));
}

TEST_F(Transcriber, ShutdownWaitsForTheRequestInFlight) {
  auto t = start();
  ASSERT_TRUE(t);
  // Held by shared pointers because the spawned coroutine and the test body both use them.
  auto transcribed = std::make_shared<std::optional<TranscribeOutcome>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The lambda captures nothing and takes its state as parameters, which are copied into the
  // coroutine frame. Captures would be lost with the temporary lambda at the end of this
  // statement.
  app_.runtime().spawn([](std::shared_ptr<IsolatedTranscriber> t, auto out, auto done) -> asio::awaitable<void> {
    *out = co_await t->transcribe({static_cast<float>(Op::sleep), 0.3f}, std::nullopt);
    // Set after the outcome is written, so a true flag means the outcome can be read.
    done->store(true);
  }(t, transcribed, done));
  // Wait until the request holds the worker, then ask for the shutdown.
  while (!t->is_busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(app_.run(t->shutdown()));
  EXPECT_TRUE(done->load());
  ASSERT_TRUE(transcribed->has_value());
  // The sum is the sleep code, 3, plus the 0.3 seconds asked for, so the request ran to completion
  // and was not cut short by the shutdown.
  EXPECT_EQ(text(**transcribed), "n=2 sum=3.300");
}

TEST_F(Transcriber, StartFailures) {
  std::atomic<int> looked_up{0};
  auto o = options();
  o.executable = [&looked_up]() -> std::optional<std::string> {
    ++looked_up;
    return std::string("/proc/self/exe");
  };
  auto openai = app_.run(IsolatedTranscriber::start("openai", "whisper-1", o));
  ASSERT_FALSE(openai);
  EXPECT_EQ(openai.error(), "Only local transcription is supported");
  // The provider is refused before the executable is even looked up, so no process is started for
  // it.
  EXPECT_EQ(looked_up.load(), 0);

  // Here a worker does start, and it is the one that finds the model cannot be loaded.
  auto missing = app_.run(IsolatedTranscriber::start("localWhisper", "missing", o));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot load speech model 'missing' in protected worker");

  o.executable = [] { return std::optional<std::string>(); };
  auto no_exe = app_.run(IsolatedTranscriber::start("localWhisper", "tiny", o));
  ASSERT_FALSE(no_exe);
  EXPECT_EQ(no_exe.error(), "Cannot locate speech worker");

  // Without engines in this process the models folder cannot be found.
  auto whisper = app_.run(IsolatedTranscriber::start("localWhisper", "tiny"));
  ASSERT_FALSE(whisper);
  EXPECT_EQ(whisper.error(), "Whisper is not initialized");
  auto parakeet = app_.run(IsolatedTranscriber::start("parakeet", "tiny"));
  ASSERT_FALSE(parakeet);
  EXPECT_EQ(parakeet.error(), "Parakeet is not initialized");
}

// Two starts with identical arguments must not share a process; nothing is cached between them.
TEST_F(Transcriber, EveryEngineStartRunsItsOwnWorker) {
  auto first = app_.run(get_or_init_transcription_engine("localWhisper", "tiny", options()));
  auto second = app_.run(get_or_init_transcription_engine("localWhisper", "tiny", options()));
  ASSERT_TRUE(first && second);
  // The cast is needed to reach worker_pid, and holds because both engines were started with a
  // local provider. The raw pointers own nothing, so a must not be used once the first engine is
  // released.
  auto* a = static_cast<IsolatedTranscriber*>(first->provider().get());
  auto* b = static_cast<IsolatedTranscriber*>(second->provider().get());
  const pid_t pa = app_.run(a->worker_pid());
  const pid_t pb = app_.run(b->worker_pid());
  // Checked before the pids are passed to kill, where zero or a negative number would address a
  // whole group of processes.
  EXPECT_GT(pa, 0);
  EXPECT_GT(pb, 0);
  EXPECT_NE(pa, pb);
  // Releasing the last copy of an engine kills its worker.
  { TranscriptionEngine released = std::move(*first); }
  // Signal 0 sends nothing and only asks whether the pid exists. An exited but unreaped child
  // would still be found, so -1 shows that the worker was also reaped.
  EXPECT_EQ(::kill(pa, 0), -1);
  EXPECT_EQ(::kill(pb, 0), 0);
}

}  // namespace
