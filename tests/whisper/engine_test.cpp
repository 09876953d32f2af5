// The engine: catalogue and discovery on disk, file checks, loading with
// the tier's settings, and decoding speech with the generated model.
#include <gtest/gtest.h>

#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "support.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::whisper_engine {
namespace {

namespace fs = std::filesystem;
namespace hw = audio::hardware_detector;
using common::log::CaptureSink;
using whisper_test::place_model;
using whisper_test::sized_file;
using whisper_test::TempDir;

// Builds each scene in a temporary folder, from files of a chosen length and first bytes or from a
// small generated model, and puts a fresh engine over it. The usual order is to place files,
// create the engine, run discovery and then load, because loading goes by the statuses the last
// discovery found. Log sinks catch what the engine reports where a return value can't show the
// behaviour. The decoding tests share one model folder and one speech clip but load their own
// engine each time. The last tests call the free helper functions directly, without an engine.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Cores and memory are fixed, so the tier is the one part of the profile that differs between
// tests.
hw::HardwareProfile profile(hw::PerformanceTier tier) {
  hw::HardwareProfile p;
  p.cpu_cores = 4;
  p.memory_gb = 8;
  p.performance_tier = tier;
  return p;
}

// The defaults keep a test off the GPU unless it asks for one. Building the engine does not scan
// the folder, so callers run discover_models before they expect load_model to find anything.
WhisperEngine engine_over(const fs::path& dir, bool cpu_only = true, hw::PerformanceTier tier = hw::PerformanceTier::Low) {
  EngineOptions options;
  options.cpu_only = cpu_only;
  options.hardware = profile(tier);
  return *WhisperEngine::new_with_models_dir(dir, options);
}

// Returns a reference into the caller's vector. Passing the temporary from discover_models works
// as long as the result is used within the same full expression, as the callers here do. An
// unknown name throws, so a misspelt name can't pass as a status.
const ModelInfo& entry(const std::vector<ModelInfo>& models, std::string_view name) {
  for (const auto& m : models) {
    if (m.name == name) return m;
  }
  throw std::runtime_error("no such entry");
}

// Repairing valid text changes nothing, while a broken byte turns into a replacement character and
// makes the two strings differ.
bool valid_utf8(const std::string& s) { return lossy_utf8(s) == s; }

// --- Catalogue and discovery ----------------------------------------------------------

TEST(Discovery, EmptyOrMissingDirectoryListsTheCatalogueAsMissing) {
  TempDir dir;
  // A folder that exists but is empty and one that was never created must give the same list.
  for (const fs::path& where : {dir.path(), dir / "absent"}) {
    auto engine = engine_over(where);
    const auto models = engine.discover_models();
    ASSERT_EQ(models.size(), 12u);
    // The order is part of what callers see: the harness tests pick entries out of the list by
    // position, for example 1 for base and 6 for tiny-q5_1.
    const std::vector<std::string> order = {"tiny",      "base",      "small",      "medium",
                                            "large-v3-turbo", "large-v3", "tiny-q5_1", "base-q5_1",
                                            "small-q5_1", "medium-q5_0", "large-v3-turbo-q5_0", "large-v3-q5_0"};
    // The file name is derived from the model name, so tiny-q5_1 is looked for as
    // ggml-tiny-q5_1.bin. The path is filled in even when no file is there.
    for (std::size_t i = 0; i < 12; ++i) {
      EXPECT_EQ(models[i].name, order[i]);
      EXPECT_EQ(models[i].status, ModelStatus::missing());
      EXPECT_EQ(models[i].path, where / ("ggml-" + order[i] + ".bin"));
    }
    EXPECT_FALSE(fs::exists(dir / "absent"));  // discovery creates nothing
  }
}

TEST(Discovery, SizesAndMagicDecideTheStatus) {
  struct Case {
    std::uint64_t size;
    std::string head;
    ModelStatus expected;
  };
  // The rows stand on both sides of two limits. One byte under 1 MiB counts as missing, even with
  // a good magic. From 1 MiB up to one byte under 66 MiB (66 * 1,048,576 = 69,206,016) the file is
  // corrupted. At 66 MiB the size passes and the first four bytes decide: GGUF is available, four
  // zero bytes are corrupted although size and minimum are then equal.
  const std::vector<Case> cases = {
      {1'048'575, "lmgg", ModelStatus::missing()},
      {1'048'576, "lmgg", ModelStatus::corrupted(1'048'576, 69'206'016)},
      {66 * kMiB - 1, "lmgg", ModelStatus::corrupted(66 * kMiB - 1, 69'206'016)},
      {66 * kMiB, "GGUF", ModelStatus::available()},
      {66 * kMiB, std::string(4, '\0'), ModelStatus::corrupted(69'206'016, 69'206'016)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    sized_file(dir / "ggml-tiny.bin", c.size, c.head);
    auto engine = engine_over(dir.path());
    // Opened after the engine is built, so that only records made by discovery are counted.
    CaptureSink log;
    EXPECT_EQ(entry(engine.discover_models(), "tiny").status, c.expected) << c.size;
    // A corrupted file is reported exactly once. The eleven other models, missing in this folder,
    // must not add records of their own.
    if (c.expected.kind == ModelStatus::Kind::Corrupted) {
      EXPECT_EQ(log.records().size(), 1u);
    }
  }
}

TEST(Discovery, ADirectoryInPlaceOfTheFileIsMissing) {
  TempDir dir;
  // The path exists but is no regular file, so an existence check alone would not be enough to
  // call the model present.
  fs::create_directories(dir / "ggml-base.bin");
  auto engine = engine_over(dir.path());
  EXPECT_EQ(entry(engine.discover_models(), "base").status, ModelStatus::missing());
}

// Five magics pass on eight bytes alone. The sixth, lmgg, has its content checked further, so the
// same eight bytes are refused for another reason than the magic.
TEST(ValidateModelFile, AcceptsTheSixMagicsOnly) {
  TempDir dir;
  // The legacy format, which whisper.cpp reads, must be whole as well; its
  // loader refuses the others by itself.
  for (std::string head : {"fmgg", "ggml", "ggmf", "GGUF", "FUGU"}) {
    // Every round writes to the same path, so each result must come from the bytes just written.
    sized_file(dir / "m.bin", 8, head);
    EXPECT_TRUE(WhisperEngine::validate_model_file(dir / "m.bin")) << head;
  }
  // Four bytes of magic leave four more, too few for the hyper-parameters that follow. The error
  // names the cut, which shows that the magic itself was accepted.
  sized_file(dir / "m.bin", 8, "lmgg");
  EXPECT_EQ(WhisperEngine::validate_model_file(dir / "m.bin").error(),
            "Invalid model file: the file ends inside its hyper-parameters");
  struct Refused {
    std::string head;
    std::string shown;
  };
  // The message quotes the four bytes in readable form: a zero byte becomes \0, a newline \n, and
  // FF and FE, which can't occur in UTF-8, one replacement character each (EF BF BD). The zeros
  // are built with a count because a plain literal would end at the first one.
  for (const auto& r : std::vector<Refused>{{"FUGG", R"("FUGG")"},
                                             {std::string(4, '\0'), R"("\0\0\0\0")"},
                                             {"<htm", R"("<htm")"},
                                             {"\xFF\xFEl\n", "\"\xEF\xBF\xBD\xEF\xBF\xBDl\\n\""}}) {
    sized_file(dir / "m.bin", 8, r.head);
    auto valid = WhisperEngine::validate_model_file(dir / "m.bin");
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error(), "Invalid model file: missing GGML/GGUF magic number. Found: " + r.shown);
  }
  // Three bytes can't fill the four-byte magic, so this must be reported as a failed read and not
  // as a wrong magic.
  sized_file(dir / "short.bin", 3, "lmg");
  auto short_file = WhisperEngine::validate_model_file(dir / "short.bin");
  ASSERT_FALSE(short_file);
  EXPECT_TRUE(short_file.error().starts_with("Failed to read model file header: ")) << short_file.error();
  // A path with no file has its own error text, apart from the short read above.
  auto missing = WhisperEngine::validate_model_file(dir / "none.bin");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to open model file: ")) << missing.error();
}

// A status without data becomes a plain JSON string, one with data an object with a single key.
// The failed status goes out under the key Error. The debug form is separate and escapes quotes
// inside the message.
TEST(ModelStatus, JsonAndDebugForms) {
  EXPECT_EQ(common::dump_compact(ModelStatus::available().to_json()), R"("Available")");
  EXPECT_EQ(common::dump_compact(ModelStatus::missing().to_json()), R"("Missing")");
  EXPECT_EQ(common::dump_compact(ModelStatus::downloading(42).to_json()), R"({"Downloading":{"progress":42}})");
  EXPECT_EQ(common::dump_compact(ModelStatus::failed("x").to_json()), R"({"Error":"x"})");
  EXPECT_EQ(common::dump_compact(ModelStatus::corrupted(1, 2).to_json()),
            R"({"Corrupted":{"file_size":1,"expected_min_size":2}})");
  EXPECT_EQ(ModelStatus::downloading(42).debug(), "Downloading { progress: 42 }");
  EXPECT_EQ(ModelStatus::failed("bad \"x\"").debug(), R"(Error("bad \"x\""))");
  EXPECT_EQ(ModelStatus::corrupted(1, 2).debug(), "Corrupted { file_size: 1, expected_min_size: 2 }");
  // Entry 0 of the catalogue is tiny, and its path is the given folder plus the file name derived
  // from the model name.
  const auto info = make_model_info(catalogue()[0], "/m", ModelStatus::missing());
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(common::dump_compact(info.to_json()),
            R"({"name":"tiny","path":"/m/ggml-tiny.bin","size_mb":74,"accuracy":"Decent","speed":"Very Fast",)"
            R"("status":"Missing","description":"Fastest processing, good for real-time use"})");
}

// --- Loading ------------------------------------------------------------------------------

TEST(LoadModel, RefusesWhatDiscoveryDidNotFindAvailable) {
  TempDir dir;
  auto engine = engine_over(dir.path());
  EXPECT_EQ(engine.load_model("tiny").error(), "Model tiny not found");  // no discovery yet
  // 2 MiB lies above the 1 MiB floor below which a file counts as missing, and far below the
  // minimum for base, so discovery marks it corrupted.
  sized_file(dir / "ggml-base.bin", 2 * kMiB, "lmgg");
  engine.discover_models();
  // The same call gave "not found" before discovery. Now tiny is known, with the status missing,
  // and the error changes with it.
  EXPECT_EQ(engine.load_model("tiny").error(), "Model tiny is not downloaded");
  EXPECT_EQ(engine.load_model("base").error(), "Model base is corrupted and cannot be loaded");
  // This name is not in the catalogue, so discovery doesn't make it known.
  EXPECT_EQ(engine.load_model("large-v2").error(), "Model large-v2 not found");
  EXPECT_FALSE(engine.is_model_loaded());
}

TEST(LoadModel, AGgufFileIsAvailableButDoesNotLoad) {
  TempDir dir;
  // The size is enough for discovery to accept the file on its magic. The refusal then comes from
  // the loading step, which is why the error has another form than those for missing or corrupted
  // models.
  sized_file(dir / "ggml-tiny-q5_1.bin", 28 * kMiB, "GGUF");
  auto engine = engine_over(dir.path());
  engine.discover_models();
  auto loaded = engine.load_model("tiny-q5_1");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("Failed to load model tiny-q5_1: ")) << loaded.error();
  // A failed load must not leave the name of the model behind as the current one.
  EXPECT_FALSE(engine.get_current_model());
}

TEST(LoadModel, ContextSettingsFollowTheTierAndTheWorkerFlag) {
  struct Case {
    bool cpu_only;
    hw::PerformanceTier tier;
    std::string decision;
  };
  // High asks for the GPU with flash attention, Medium for the GPU without it. The last row takes
  // the strongest tier together with cpu_only: the flag wins and switches both off.
  for (const auto& c : std::vector<Case>{
           {false, hw::PerformanceTier::High, "use_gpu=true flash_attn=true gpu_device=0 protected_cpu_only=false"},
           {false, hw::PerformanceTier::Medium, "use_gpu=true flash_attn=false gpu_device=0 protected_cpu_only=false"},
           {true, hw::PerformanceTier::Ultra, "use_gpu=false flash_attn=false gpu_device=0 protected_cpu_only=true"}}) {
    TempDir dir;
    place_model(dir.path(), "tiny-q5_1");
    auto engine = engine_over(dir.path(), c.cpu_only, c.tier);
    engine.discover_models();
    // Opened after discovery, so the messages searched below come from the load.
    CaptureSink log;
    ASSERT_TRUE(engine.load_model("tiny-q5_1"));
    bool found = false;
    for (const auto& m : log.messages(kEngineTarget)) {
      // Just the start and the end of the line are compared, so the text between them may change
      // freely. If several decision lines were logged, the last one would count.
      if (m.starts_with("Whisper acceleration decision: ")) found = m.ends_with(c.decision);
    }
    EXPECT_TRUE(found) << c.decision;
    EXPECT_EQ(engine.get_current_model(), "tiny-q5_1");
  }
}

TEST(LoadModel, SameModelSkipsAndAnotherReplacesIt) {
  TempDir dir;
  place_model(dir.path(), "tiny-q5_1");
  place_model(dir.path(), "base-q5_1");
  auto engine = engine_over(dir.path());
  engine.discover_models();
  ASSERT_TRUE(engine.load_model("tiny-q5_1"));
  {
    // The inner scope closes this sink before the next one is opened.
    CaptureSink log;
    // Asking for the loaded model again is a success. The log line is what tells a skipped load
    // from a repeated one.
    ASSERT_TRUE(engine.load_model("tiny-q5_1"));
    EXPECT_TRUE(log.contains(common::log::Level::info, kEngineTarget, "Model tiny-q5_1 is already loaded, skipping reload"));
  }
  CaptureSink log;
  ASSERT_TRUE(engine.load_model("base-q5_1"));
  EXPECT_TRUE(log.contains(common::log::Level::info, kEngineTarget,
                           "Unloading current model 'tiny-q5_1' before loading 'base-q5_1'"));
  EXPECT_EQ(engine.get_current_model(), "base-q5_1");
  // The result says whether there was a model to unload, so a second call is harmless and returns
  // false.
  EXPECT_TRUE(engine.unload_model());
  EXPECT_FALSE(engine.unload_model());
  EXPECT_FALSE(engine.is_model_loaded());
  EXPECT_FALSE(engine.get_current_model());
}

// --- Decoding -------------------------------------------------------------------------------

class Decoding : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the model file and the speech are made a single time. The
  // folder has to exist first, as both are made with its path.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    place_model(dir_->path(), "tiny-q5_1");
    speech_ = new std::vector<float>(whisper_test::speech("The meeting starts at nine. Please bring the report.", dir_->path()));
  }
  // Runs after the last test. By then each engine is gone, since it belongs to the fixture object
  // of its own test.
  static void TearDownTestSuite() {
    delete speech_;
    delete dir_;
  }
  // Every test gets its own engine, so an unload or the memory of a short-clip warning can't carry
  // over to the next. A failed assertion here makes GoogleTest skip the test body.
  void SetUp() override {
    engine_.emplace(engine_over(dir_->path(), true, hw::PerformanceTier::Low));
    engine_->discover_models();
    ASSERT_TRUE(engine_->load_model("tiny-q5_1"));
  }

  static TempDir* dir_;
  static std::vector<float>* speech_;
  // Empty until SetUp, which can report a failed load through an assertion.
  std::optional<WhisperEngine> engine_;
};
TempDir* Decoding::dir_ = nullptr;
std::vector<float>* Decoding::speech_ = nullptr;

// The generated model always says this sentence; its "é" comes in two
// vocabulary entries of one byte each.
constexpr std::string_view kSentence = "Hello world from the test café model.";

TEST_F(Decoding, SpeechGivesTheModelsSentence) {
  // Both entry points must give the same text, and so must "auto" and no language at all.
  auto text = engine_->transcribe_audio(*speech_, "auto");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kSentence);
  auto scored = engine_->transcribe_audio_with_confidence(*speech_, std::nullopt);
  ASSERT_TRUE(scored) << scored.error();
  EXPECT_TRUE(valid_utf8(scored->text));
  EXPECT_TRUE(scored->short_audio);  // under 15 s
  EXPECT_EQ(scored->text, kSentence);
  // The score has no exact value here, just a range: strictly above 0.1 and at most 1.0.
  EXPECT_GT(scored->confidence, 0.1f);
  EXPECT_LE(scored->confidence, 1.0f);
}

TEST_F(Decoding, EveryLanguageFormDecodes) {
  // "AUTO" is no language code whisper.cpp knows: it is passed on as given
  // and must not bring the process down.
  for (std::optional<std::string> language : {std::optional<std::string>{}, std::optional<std::string>{"auto"},
                                              std::optional<std::string>{"auto-translate"},
                                              std::optional<std::string>{"de"}, std::optional<std::string>{"AUTO"}}) {
    // 32,000 samples are two seconds at 16 kHz. The minimum keeps the end iterator inside the clip
    // if the speech is shorter.
    std::vector<float> two_seconds(speech_->begin(), speech_->begin() + std::min<std::size_t>(speech_->size(), 32000));
    auto text = engine_->transcribe_audio(two_seconds, language);
    ASSERT_TRUE(text) << language.value_or("none") << ": " << text.error();
    // The exact sentence is not expected from a cut clip, but the text must still be valid UTF-8.
    EXPECT_TRUE(valid_utf8(*text));
  }
}

TEST_F(Decoding, EmptyAndShortClipsAndTheWarningCadence) {
  // One sink spans the whole test because the engine remembers between calls whether it has
  // warned.
  CaptureSink log;
  const std::string warning =
      "Audio duration is short (0.5s < 1.0s). Consider padding the input audio with silence. Further short audio "
      "warnings will be suppressed.";
  // No samples decode to no segments: an empty text, not an error.
  auto empty = engine_->transcribe_audio({}, "en");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(std::ranges::count(log.messages(kEngineTarget),
                                "Audio duration is short (0.0s < 1.0s). Consider padding the input audio with silence. "
                                "Further short audio warnings will be suppressed."),
            1);
  // This empties the captured log, not the engine's memory of having warned.
  log.clear();
  // 8,000 samples at 16 kHz are 0.5 s, below the 1.0 s limit.
  std::vector<float> half(8000, 0.0f);
  ASSERT_TRUE(engine_->transcribe_audio(half, "en"));
  ASSERT_TRUE(engine_->transcribe_audio(half, "en"));
  // Counts messages equal to the whole text; each comparison adds 0 or 1.
  auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : log.messages(kEngineTarget)) n += m == text;
    return n;
  };
  EXPECT_EQ(count(warning), 0u);  // already warned by the empty clip
  // 16,000 samples are exactly 1.0 s, which no longer counts as short. This clip ends the run of
  // short ones, so the next half second warns again and the one after it is silent, which gives a
  // count of one.
  std::vector<float> second(16000, 0.0f);
  ASSERT_TRUE(engine_->transcribe_audio(second, "en"));
  EXPECT_EQ(count("Audio duration normalized, resuming transcription"), 1u);
  ASSERT_TRUE(engine_->transcribe_audio(half, "en"));
  ASSERT_TRUE(engine_->transcribe_audio(half, "en"));
  EXPECT_EQ(count(warning), 1u);
}

TEST_F(Decoding, AnAbortEndsTheDecode) {
  // Atomic, so the count holds whichever thread the engine asks from.
  std::atomic<int> asked{0};
  auto text = engine_->transcribe_audio(*speech_, "en", [&] {
    ++asked;
    return true;
  });
  // An aborted decode is an error with a fixed text that callers can compare, not a partial
  // transcript.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), kTranscriptionAborted);
  // Proves that the check was really called and the decode did not end for some other reason.
  EXPECT_GT(asked.load(), 0);
  EXPECT_TRUE(engine_->transcribe_audio(*speech_, "en"));  // the engine stays usable
}

TEST_F(Decoding, ConcurrentDecodesShareTheModelAndUnloadWaitsForThem) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    // The threads only read the shared clip. How many succeed depends on when the unload arrives,
    // so no number is asserted.
    threads.emplace_back([&] {
      if (engine_->transcribe_audio(*speech_, "en")) ++ok;
    });
  }
  engine_->unload_model();
  // Joining comes before the checks, as a decode may still be running. Destroying a thread that
  // was not joined would end the process.
  for (auto& t : threads) t.join();
  // Each decode either finished before the unload or found no model.
  EXPECT_FALSE(engine_->is_model_loaded());
  EXPECT_EQ(engine_->transcribe_audio(*speech_, "en").error(), "No model loaded. Please load a model first.");
}

// --- Parameters and helpers ---------------------------------------------------------------

TEST(DecodingParams, LanguageAndTranslation) {
  struct Case {
    std::optional<std::string> given;
    std::string language;
    bool translate;
  };
  // The form "auto-translate" is split into the language "auto" and the translate switch. Any
  // other given text is passed on unchanged, upper case included.
  for (const auto& c : std::vector<Case>{{std::nullopt, "auto", false},
                                         {"auto", "auto", false},
                                         {"auto-translate", "auto", true},
                                         {"de", "de", false},
                                         {"AUTO", "AUTO", false}}) {
    const auto p = decoding_params(3, 0.3f, c.given);
    // The field is a C string, so it is turned into a std::string to compare the text and not the
    // addresses.
    EXPECT_EQ(std::string(p.language), c.language);
    EXPECT_EQ(p.translate, c.translate);
    // With this switch on, whisper.cpp stops after finding the language and gives no text.
    // Automatic detection is asked for through the language "auto" instead.
    EXPECT_FALSE(p.detect_language);
  }
  // The first argument becomes the beam size and the second the starting temperature.
  const auto p = decoding_params(5, 0.1f, std::nullopt);
  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
  EXPECT_EQ(p.beam_search.beam_size, 5);
  EXPECT_FLOAT_EQ(p.beam_search.patience, 1.0f);
  EXPECT_FLOAT_EQ(p.temperature, 0.1f);
  EXPECT_TRUE(p.no_timestamps);
  EXPECT_FALSE(p.single_segment);
  // whisper.cpp applies max_len only when token timestamps are on, so this has to stay set
  // although no_timestamps is set too.
  EXPECT_TRUE(p.token_timestamps);
  EXPECT_FALSE(p.print_special || p.print_progress || p.print_realtime || p.print_timestamps);
  EXPECT_EQ(p.max_len, 200);
  EXPECT_TRUE(p.suppress_blank);
  EXPECT_TRUE(p.suppress_nst);
  EXPECT_FLOAT_EQ(p.max_initial_ts, 1.0f);
  EXPECT_FLOAT_EQ(p.entropy_thold, 2.4f);
  EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
  EXPECT_FLOAT_EQ(p.no_speech_thold, 0.55f);
  // Keeps text from an earlier decode from being used as a prompt for the next one.
  EXPECT_TRUE(p.no_context);
  // When a decode misses the entropy or log-probability threshold, whisper.cpp tries again at a
  // higher temperature: from 0.1 in steps of 0.2 that is 0.3, 0.5, 0.7 and 0.9.
  EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);
}

TEST(SegmentConfidence, MeanOfCappedLengths) {
  // No segments give zero and not a division by zero.
  EXPECT_FLOAT_EQ(segment_confidence(std::vector<std::string>{}), 0.0f);
  // The empty segment counts in the mean: the two scores add up to 0.7, and half of that is 0.35.
  EXPECT_FLOAT_EQ(segment_confidence(std::vector<std::string>{"", std::string(50, 'x')}), 0.35f);
  // A very long segment stops at 1.0.
  EXPECT_FLOAT_EQ(segment_confidence(std::vector<std::string>{std::string(500, 'x')}), 1.0f);
}

// In the first case AC completes the E2 82 before it and A9 completes the C3, so both characters
// come out whole. The last segment then has just a blank left and adds nothing, and the outer
// blanks are trimmed.
TEST(JoinSegments, RepairsCharactersCutAtSegmentBoundaries) {
  // "€" is E2 82 AC; "é" is C3 A9.
  EXPECT_EQ(join_segment_texts({" 5 \xE2\x82", "\xAC and caf\xC3", "\xA9 "}), "5 € and café");
  // FF can't begin a character and AC has nothing to complete, so each becomes a replacement
  // character. The blank segment between them leaves no double space.
  EXPECT_EQ(join_segment_texts({" a\xFF", "  ", "\xAC b"}), "a\xEF\xBF\xBD \xEF\xBF\xBD b");
  // The next segment doesn't bring the missing byte, so the two open bytes become one replacement
  // character and "x" follows as a segment of its own.
  EXPECT_EQ(join_segment_texts({"\xE2\x82", "x"}), "\xEF\xBF\xBD x");
  EXPECT_EQ(join_segment_texts({}), "");
}

// A cut but so far correct sequence counts as one unit and gives one replacement. In the surrogate
// and overlong cases the second byte can't follow the first, so every byte is replaced on its own.
// A complete sequence passes unchanged.
TEST(LossyUtf8, MaximalSubpartsBecomeOneReplacement) {
  EXPECT_EQ(lossy_utf8("ok"), "ok");
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");         // truncated 4-byte sequence
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace app_lib::whisper_engine
