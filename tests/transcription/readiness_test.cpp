// The model readiness check over scripted settings and engine catalogues.
#include <gtest/gtest.h>

#include <deque>

#include "audio/transcription/engine.h"
#include "common/log_capture.h"
#include "support.h"

namespace {

namespace asio = boost::asio;
using namespace app_lib::audio::transcription;
using app_lib::api::TranscriptConfig;
using Level = app_lib::common::log::Level;

// The script for one fake engine. The defaults describe an engine that initialises without error
// and finds no models.
struct Catalogue {
  std::optional<std::string> init_error;
  // When false, init still succeeds but the later callbacks report that no engine exists, which is
  // how the "not initialized" errors are reached.
  bool engine_after_init = true;
  std::optional<std::string> discover_error;
  std::vector<CatalogueModel> models;
};

// The three callbacks share one catalogue through the shared pointer they capture. The coroutine
// lambdas read it through their closure, so the returned object must outlive any awaitable
// obtained from it; the tests keep it in a local until the run ends.
SpeechEngineAccess access_to(std::shared_ptr<Catalogue> c) {
  SpeechEngineAccess access;
  access.init = [c]() -> asio::awaitable<std::expected<void, std::string>> {
    if (c->init_error) co_return std::unexpected(*c->init_error);
    co_return std::expected<void, std::string>{};
  };
  access.models_dir = [c]() -> std::optional<std::filesystem::path> {
    if (!c->engine_after_init) return std::nullopt;
    return std::filesystem::path("/models/engine");
  };
  // The result has two layers: an empty optional means there is no engine, an inner error means
  // discovery failed, and an inner value is the model list, which may be empty.
  access.discover_models = [c]() -> asio::awaitable<std::optional<std::expected<std::vector<CatalogueModel>, std::string>>> {
    if (!c->engine_after_init) co_return std::nullopt;
    if (c->discover_error) co_return std::expected<std::vector<CatalogueModel>, std::string>(std::unexpected(*c->discover_error));
    co_return std::expected<std::vector<CatalogueModel>, std::string>(c->models);
  };
  return access;
}

using Read = std::expected<TranscriptConfig, std::string>;

struct Case {
  std::string name;
  // Answers handed out in order, one per settings read. The length is also the exact number of
  // reads the check must make.
  std::vector<Read> reads;
  Catalogue whisper;
  Catalogue parakeet;
  // Either the chosen provider and model, or the exact error text.
  std::expected<std::pair<std::string, std::string>, std::string> expected;
  std::string warning = "";  // a warning that must have been logged
};

// The first flag marks a model as usable, the second as int8. The order matters: the fp32 entry
// comes first so that skipping it is visible, and the first int8 entry is v2, so a fallback
// differs from the configured v3.
const std::vector<CatalogueModel> kParakeetAll{{"parakeet-tdt-0.6b-v2-fp32", true, false},
                                              {"parakeet-tdt-0.6b-v2-int8", true, true},
                                              {"parakeet-tdt-0.6b-v3-int8", true, true}};
// The first entry is not usable, so a fallback has to pass over it and land on base.
const std::vector<CatalogueModel> kWhisperSome{{"tiny", false, false}, {"base", true, false}, {"small", true, false}};

// The returned value converts to both Read and the expected result, so the same helper serves both
// columns of the table.
std::unexpected<std::string> err(std::string text) { return std::unexpected(std::move(text)); }

// Settings are read once to pick the engine and again, after it is initialised, to pick the model;
// cases whose init fails therefore list a single read. If the provider differs on the second read,
// the first engine stays but the configured model is ignored: localWhisper with small followed by
// parakeet with x gives localWhisper with base.
TEST(Readiness, ChoosesTheEngineAndModel) {
  const TranscriptConfig empty_notebook{"parakeet", "parakeet-tdt-0.6b-v3-int8", std::nullopt};
  // For Parakeet the configured model wins if it is usable, then the first usable int8 model, then
  // the first usable model of any kind. With z-int8 configured but not usable, a-fp32 is passed
  // over and b-int8 is chosen. Unreadable settings lead to Parakeet with no configured model,
  // hence v2-int8 and not v3.
  const Case cases[] = {
      {"empty notebook, default model present", {empty_notebook, empty_notebook}, {}, {{}, true, {}, kParakeetAll},
       std::pair{"parakeet", "parakeet-tdt-0.6b-v3-int8"}},
      {"empty notebook, default model absent",
       {empty_notebook, empty_notebook},
       {},
       {{}, true, {}, {{"parakeet-tdt-0.6b-v2-fp32", true, false}, {"parakeet-tdt-0.6b-v2-int8", true, true}}},
       std::pair{"parakeet", "parakeet-tdt-0.6b-v2-int8"},
       "Configured Parakeet model 'parakeet-tdt-0.6b-v3-int8' not found, falling back to first available int8 model"},
      {"unreadable settings",
       {err("locked"), err("locked")},
       {},
       {{}, true, {}, kParakeetAll},
       std::pair{"parakeet", "parakeet-tdt-0.6b-v2-int8"},
       "⚠️ Failed to get transcript config: locked, defaulting to parakeet"},
      {"whisper with an empty model", {TranscriptConfig{"localWhisper", "", {}}, TranscriptConfig{"localWhisper", "", {}}},
       {{}, true, {}, kWhisperSome}, {}, std::pair{"localWhisper", "base"}},
      {"whisper model not downloaded",
       {TranscriptConfig{"localWhisper", "tiny", {}}, TranscriptConfig{"localWhisper", "tiny", {}}},
       {{}, true, {}, kWhisperSome},
       {},
       std::pair{"localWhisper", "base"},
       "Configured model 'tiny' not found, falling back to first available: base"},
      {"whisper model present", {TranscriptConfig{"localWhisper", "small", {}}, TranscriptConfig{"localWhisper", "small", {}}},
       {{}, true, {}, kWhisperSome}, {}, std::pair{"localWhisper", "small"}},
      {"whisper settings changed between the reads",
       {TranscriptConfig{"localWhisper", "small", {}}, TranscriptConfig{"parakeet", "x", {}}},
       {{}, true, {}, kWhisperSome}, {}, std::pair{"localWhisper", "base"}},
      {"other provider", {TranscriptConfig{"openai", "whisper-1", std::string("key")}}, {}, {},
       err("Provider 'openai' is not supported for local transcription. Please select 'localWhisper' or 'parakeet'."),
       "❌ Unsupported transcription provider for local recording: openai"},
      {"parakeet, only FP32",
       {TranscriptConfig{"parakeet", "", {}}, TranscriptConfig{"parakeet", "", {}}},
       {},
       {{}, true, {}, {{"a-int8", false, true}, {"b-fp32", true, false}, {"c-fp32", true, false}}},
       std::pair{"parakeet", "b-fp32"}},
      {"parakeet, configured int8 missing",
       {TranscriptConfig{"parakeet", "z-int8", {}}, TranscriptConfig{"parakeet", "z-int8", {}}},
       {},
       {{}, true, {}, {{"a-fp32", true, false}, {"b-int8", true, true}, {"z-int8", false, true}}},
       std::pair{"parakeet", "b-int8"}},
      {"no whisper model", {TranscriptConfig{"localWhisper", "", {}}, TranscriptConfig{"localWhisper", "", {}}},
       {{}, true, {}, {{"tiny", false, false}}}, {},
       err("No Whisper models are available. Please download a model to enable transcription.")},
      {"no parakeet model", {empty_notebook, empty_notebook}, {}, {{}, true, {}, {}},
       err("No Parakeet models are available. Please download a model to enable fast transcription.")},
      {"whisper catalogue fails", {TranscriptConfig{"localWhisper", "", {}}, TranscriptConfig{"localWhisper", "", {}}},
       {{}, true, std::string("disk"), {}}, {}, err("Failed to discover models: disk")},
      {"parakeet catalogue fails", {empty_notebook, empty_notebook}, {}, {{}, true, std::string("disk"), {}},
       err("Failed to discover Parakeet models: disk")},
      {"whisper init fails", {TranscriptConfig{"localWhisper", "", {}}}, {std::string("boom"), true, {}, {}}, {},
       err("Failed to initialize speech recognition: boom")},
      {"parakeet init fails", {empty_notebook}, {}, {std::string("boom"), true, {}, {}},
       err("Failed to initialize Parakeet speech recognition: boom")},
      {"whisper engine missing after init", {TranscriptConfig{"localWhisper", "", {}}}, {{}, false, {}, {}}, {},
       err("Whisper engine not initialized")},
      {"parakeet engine missing after init", {empty_notebook}, {}, {{}, false, {}, {}},
       err("Parakeet engine not initialized")},
  };

  transcription_test::TestApp app;
  for (const Case& c : cases) {
    SpeechEngines engines{access_to(std::make_shared<Catalogue>(c.whisper)),
                          access_to(std::make_shared<Catalogue>(c.parakeet))};
    // The queue and the counter are shared with the callback, so the test can inspect the count
    // after the run.
    auto reads = std::make_shared<std::deque<Read>>(c.reads.begin(), c.reads.end());
    auto count = std::make_shared<int>(0);
    ReadinessOptions options;
    options.engines = &engines;
    options.read_settings = [reads, count]() -> asio::awaitable<Read> {
      // Counted before the queue is checked, so a read beyond the script also shows up in the
      // count comparison below.
      ++*count;
      if (reads->empty()) co_return std::unexpected(std::string("unexpected read"));
      Read next = reads->front();
      reads->pop_front();
      co_return next;
    };
    // The sink must exist before the run to catch its warnings, and a new one for each case keeps
    // earlier messages out.
    app_lib::common::log::CaptureSink logs;
    auto result = app.run(validate_transcription_model_ready(app.handle(), options));
    EXPECT_EQ(result, c.expected) << c.name << ": " << (result ? result->second : result.error());
    EXPECT_EQ(*count, static_cast<int>(c.reads.size())) << c.name;
    // An empty warning means the log is not checked; it does not claim that nothing was logged.
    if (!c.warning.empty()) {
      bool found = false;
      for (const auto& record : logs.records()) found = found || (record.level == Level::warn && record.message == c.warning);
      EXPECT_TRUE(found) << c.name << ": no warning \"" << c.warning << "\"";
    }
  }
}

// No read_settings is supplied, so the check uses its own way of reading. The result matches the
// scripted unreadable-settings case: v2-int8, where a successful read of the empty notebook would
// have given v3-int8.
TEST(Readiness, LocksNotebookReadsAsAFailedRead) {
  transcription_test::TestApp app;
  auto catalogue = std::make_shared<Catalogue>(Catalogue{{}, true, {}, kParakeetAll});
  SpeechEngines engines{access_to(catalogue), access_to(catalogue)};
  ReadinessOptions options;
  options.engines = &engines;
  auto result = app.run(validate_transcription_model_ready(app.handle(), options));
  // The expected type is spelled out because a pair of string literals has a different type, and
  // the extra parentheses keep its commas from splitting the macro arguments.
  EXPECT_EQ(result, (std::expected<std::pair<std::string, std::string>, std::string>(
                        std::pair{"parakeet", "parakeet-tdt-0.6b-v2-int8"})));
}

}  // namespace
