// The Parakeet engine: discovery on files of the real catalogue sizes,
// loading and transcribing a stand-in through an injected catalogue, and
// the process-wide engine.
#include "parakeet_engine/parakeet_engine.h"

#include <gtest/gtest.h>

#include <format>
#include <functional>
#include <random>
#include <string>

#include "common/log_capture.h"
#include "parakeet_engine/commands.h"
#include "parakeet_engine/model.h"
#include "runtime/runtime.h"
#include "support.h"

namespace app_lib::parakeet_engine {
namespace {

using namespace parakeet_testing;
namespace log = common::log;
using nlohmann::ordered_json;

const ModelSpec& v3() { return catalogue()[0]; }
const ModelSpec& v2() { return catalogue()[1]; }

TEST(ParakeetCatalogue, ExactBytesAndJsonForms) {
  // Discovery compares folders with these totals to the byte, so a change to one artifact's size
  // in the catalogue has to show up here as well.
  EXPECT_EQ(v3().exact_bytes(), 670'619'706u);
  EXPECT_EQ(v2().exact_bytes(), 661'331'448u);
  EXPECT_TRUE(v2().base_url.ends_with("/parakeet-tdt-0.6b-v2-onnx/resolve/0bbb45a3365852604aef28b538a8f066f4ccaa85"));
  EXPECT_TRUE(v2().base_url.starts_with("https://"));
  // A status without data is a bare string; one with data is an object with a single key. The
  // comparison is on the dumped text, so key order counts too: file_size comes before
  // expected_min_size, which alphabetical order would reverse.
  EXPECT_EQ(ModelStatus::available().to_json().dump(), R"("Available")");
  EXPECT_EQ(ModelStatus::downloading(42).to_json().dump(), R"({"Downloading":{"progress":42}})");
  EXPECT_EQ(ModelStatus::corrupted(1, 2).to_json().dump(), R"({"Corrupted":{"file_size":1,"expected_min_size":2}})");
  // The kind alone carries no message; the text is set on the error member afterwards and becomes
  // the value under "Error".
  ModelStatus error = ModelStatus::of(ModelStatus::Kind::error);
  error.error = "bad";
  EXPECT_EQ(error.to_json().dump(), R"({"Error":"bad"})");
  EXPECT_EQ(ModelStatus::downloading(42).debug(), "Downloading { progress: 42 }");
  EXPECT_EQ(ModelStatus::corrupted(1, 2).debug(), "Corrupted { file_size: 1, expected_min_size: 2 }");
  // The j delimiter is needed because the text contains a parenthesis directly followed by a
  // quote, in "Fast (v2)", which would end a plain raw string early. The size agrees with decimal
  // megabytes: 661'331'448 bytes gives 661, where units of 1'048'576 bytes would give about 630.
  EXPECT_EQ(model_info(v2(), "/m/x", ModelStatus::missing()).to_json().dump(),
            R"j({"name":"parakeet-tdt-0.6b-v2-int8","path":"/m/x","size_mb":661,"quantization":"Int8",)j"
            R"j("speed":"Fast (v2)","status":"Missing","description":"Previous version with int8 quantization, )j"
            R"j(good balance of speed and accuracy"})j");
}

// Both models always have a download base: the first from the mirror host
// when the build names one, from its hub repository otherwise.
TEST(ParakeetCatalogue, DownloadBases) {
  struct Case {
    DownloadHosts hosts;
    std::string v3;
    std::string v2;
  };
  // The v2 entry keeps this revision whatever the hosts say: in the second case v3 follows the
  // given "1234abcd" while v2 takes only the hub and account from the same settings.
  const std::string pinned = "0bbb45a3365852604aef28b538a8f066f4ccaa85";
  const Case cases[] = {
      {{"", "https://huggingface.co", "istupakov", "main"},
       "https://huggingface.co/istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/main",
       "https://huggingface.co/istupakov/parakeet-tdt-0.6b-v2-onnx/resolve/" + pinned},
      {{"", "https://hub.example/", "someone", "1234abcd"},
       "https://hub.example/someone/parakeet-tdt-0.6b-v3-onnx/resolve/1234abcd",
       "https://hub.example/someone/parakeet-tdt-0.6b-v2-onnx/resolve/" + pinned},
      {{"https://mirror.example", "https://huggingface.co", "istupakov", "main"},
       "https://mirror.example/models/parakeet-tdt-0.6b-v3-onnx",
       "https://huggingface.co/istupakov/parakeet-tdt-0.6b-v2-onnx/resolve/" + pinned},
      {{"https://mirror.example//", "https://huggingface.co", "istupakov", "main"},
       "https://mirror.example/models/parakeet-tdt-0.6b-v3-onnx",
       "https://huggingface.co/istupakov/parakeet-tdt-0.6b-v2-onnx/resolve/" + pinned},
  };
  for (const auto& c : cases) {
    const auto specs = make_catalogue(c.hosts);
    // Fatal on purpose, since the lines below index both entries.
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(specs[0].base_url, c.v3);
    EXPECT_EQ(specs[1].base_url, c.v2);
    // The bases change nothing else: names, sizes and order are the catalogue's.
    EXPECT_EQ(specs[0].name, v3().name);
    EXPECT_EQ(specs[0].exact_bytes(), 670'619'706u);
    EXPECT_EQ(specs[1].exact_bytes(), 661'331'448u);
  }

  // The application's catalogue: this build's settings, and a hub address
  // for the default model unless a mirror host was named.
  const DownloadHosts built = default_download_hosts();
  // Ties the shared catalogue to the same function the table above exercises, so the cases there
  // hold for the application's entries too.
  EXPECT_EQ(v3().base_url, make_catalogue(built)[0].base_url);
  EXPECT_FALSE(v3().base_url.empty());
  // Which branch runs depends on how the build was configured. The first one joins the hub as it
  // stands, so it matches only while the built-in hub has no trailing slash.
  if (built.v3_mirror.empty()) {
    EXPECT_EQ(v3().base_url, std::format("{}/{}/parakeet-tdt-0.6b-v3-onnx/resolve/{}", built.hub, built.hub_account,
                                         built.v3_revision));
  } else {
    EXPECT_TRUE(v3().base_url.ends_with("/models/parakeet-tdt-0.6b-v3-onnx"));
  }
  // Holds for both branches: a mirror named by the build has to be an https address as well.
  EXPECT_TRUE(v3().base_url.starts_with("https://"));
}

TEST(ParakeetDiscovery, WholeFilesOfExactSizesAreAvailableOthersCorruptedOrMissing) {
  TempDir dir;
  auto engine = ParakeetEngine::new_with_models_dir(dir.path() / "models");
  ASSERT_TRUE(engine) << engine.error();
  // The engine adds its own "parakeet" folder below the directory it is given, and creates it
  // during construction.
  EXPECT_EQ((*engine)->models_dir(), dir.path() / "models" / "parakeet");
  EXPECT_TRUE(fs::is_directory((*engine)->models_dir()));

  const fs::path v3_dir = (*engine)->models_dir() / v3().name;
  whole_sized_model(v3_dir, v3());
  // Overwrites the vocabulary with a file one byte short of its 93'939, so the total falls from
  // 670'619'706 to 670'619'705 and a single byte is enough to make the folder corrupted.
  whole_sized_file(v3_dir / "vocab.txt", 93'938);
  // Takes only warnings, and has to exist before the scan whose messages it collects. The missing
  // v2 model adds none, so exactly one message is expected below.
  log::CaptureSink capture(log::Level::warn);
  auto models = (*engine)->discover_models();
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].status, ModelStatus::corrupted(670'619'705, 670'619'706));
  EXPECT_EQ((*models)[1].status, ModelStatus::missing());
  EXPECT_EQ(capture.messages(kEngineTarget),
            (std::vector<std::string>{"Model directory parakeet-tdt-0.6b-v3-int8 appears corrupted: vocab.txt has "
                                      "93938 bytes, expected exactly 93939 bytes"}));

  whole_sized_file(v3_dir / "vocab.txt", 93'939);
  // An empty folder is not the same as no folder: with it the status goes from missing to
  // corrupted with 0 bytes found.
  fs::create_directories((*engine)->models_dir() / v2().name);
  models = (*engine)->discover_models();
  ASSERT_TRUE(models);
  EXPECT_EQ((*models)[0].status, ModelStatus::available());
  EXPECT_EQ((*models)[1].status, ModelStatus::corrupted(0, 661'331'448));
  EXPECT_EQ((*models)[0].path, v3_dir);

  // Zeros of exactly the right sizes are no model: corrupted, with what a
  // load would find wrong in the log.
  sparse_model((*engine)->models_dir() / v2().name, v2());
  capture.clear();
  models = (*engine)->discover_models();
  ASSERT_TRUE(models);
  // Both numbers are equal here, because the sizes are right and only the content fails. A reader
  // of this status can't take the two sizes as the reason; that is in the warning.
  EXPECT_EQ((*models)[1].status, ModelStatus::corrupted(661'331'448, 661'331'448));
  const auto warnings = capture.messages(kEngineTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Model directory parakeet-tdt-0.6b-v2-int8 appears corrupted: The model file "
                                      "encoder-model.int8.onnx is damaged or incomplete: "))
      << warnings[0];
}

// --- A stand-in loaded through an injected catalogue ---------------------------------

ModelSpec standin_spec(const std::string& name, const fs::path& files) {
  ModelSpec spec;
  spec.name = name;
  spec.speed = "Test";
  spec.description = "stand-in";
  spec.base_url = "http://127.0.0.1:1";
  // Sizes are read from the files at the time of the call, so the entry matches whatever the
  // folder holds then, including files already altered by a test.
  for (const char* file : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    spec.artifacts.push_back({file, fs::file_size(files / file), std::nullopt});
  }
  spec.size_mb = 1;
  return spec;
}

class ParakeetEngineStandin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempDir();
    make_standin(fixtures_->path() / "standin", "--files both");
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  void SetUp() override {
    // Both entries describe the same files, so the one folder can be installed under either name
    // and tests can tell choice and order apart.
    std::vector<ModelSpec> specs{standin_spec("first", fixtures_->path() / "standin"),
                                 standin_spec("second", fixtures_->path() / "standin")};
    auto created = ParakeetEngine::new_with_catalogue(dir_.path(), specs);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use engine_
    // without checking it.
    ASSERT_TRUE(created) << created.error();
    engine_ = *created;
  }
  // The copy creates only the last folder of the path, so the engine must already have made its
  // models directory. It throws if the files are already there; remove the folder before
  // installing the same name again.
  void install(const std::string& name) { fs::copy(fixtures_->path() / "standin", engine_->models_dir() / name); }

  static TempDir* fixtures_;
  TempDir dir_;
  runtime::Runtime runtime_ = runtime::Runtime::multi_thread({.worker_threads = 2});
  std::shared_ptr<ParakeetEngine> engine_;
};
TempDir* ParakeetEngineStandin::fixtures_ = nullptr;

TEST_F(ParakeetEngineStandin, LoadsTranscribesAndUnloads) {
  EXPECT_EQ(runtime_.block_on(engine_->transcribe_audio({})).error(),
            "No Parakeet model loaded. Please load a model first.");
  // Before the first discovery the engine knows no models, so even a catalogue name is "not
  // found". After discovery the same kind of request for an absent model is answered with "not
  // downloaded".
  EXPECT_EQ(runtime_.block_on(engine_->load_model("first")).error(), "Model first not found");
  install("first");
  ASSERT_TRUE(engine_->discover_models());
  EXPECT_EQ(runtime_.block_on(engine_->load_model("second")).error(), "Parakeet model second is not downloaded");
  ASSERT_TRUE(runtime_.block_on(engine_->load_model("first")));
  EXPECT_TRUE(runtime_.block_on(engine_->is_model_loaded()));
  EXPECT_EQ(engine_->get_current_model(), "first");
  // The int8 stand-in is chosen for an Int8 entry: it lifts "Hi".
  auto text = runtime_.block_on(engine_->transcribe_audio(frames({frame(kBlank, 1)})));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Hi");

  log::CaptureSink capture;
  // Loading the current model again succeeds without work, so only the log line can show that the
  // reload was skipped.
  ASSERT_TRUE(runtime_.block_on(engine_->load_model("first")));
  EXPECT_TRUE(capture.contains(log::Level::info, kEngineTarget, "Parakeet model first is already loaded, skipping reload"));
  // The result tells whether there was a model to unload: true the first time, false once the
  // engine is empty.
  EXPECT_TRUE(runtime_.block_on(engine_->unload_model_locked()));
  EXPECT_FALSE(runtime_.block_on(engine_->unload_model_locked()));
  EXPECT_FALSE(engine_->get_current_model());
}

TEST_F(ParakeetEngineStandin, CorruptedOrBrokenModelsAreNotLoaded) {
  install("first");
  fs::resize_file(engine_->models_dir() / "first" / "vocab.txt", 3);
  ASSERT_TRUE(engine_->discover_models());
  EXPECT_EQ(runtime_.block_on(engine_->load_model("first")).error(),
            "Parakeet model first is corrupted and cannot be loaded");

  // Right sizes, broken content: corrupted as well.
  install("second");
  const auto onnx = engine_->models_dir() / "second" / "nemo128.onnx";
  const auto size = fs::file_size(onnx);
  write_file(onnx, std::string(size, 'x'));
  ASSERT_TRUE(engine_->discover_models());
  EXPECT_EQ(runtime_.block_on(engine_->load_model("second")).error(),
            "Parakeet model second is corrupted and cannot be loaded");
  EXPECT_FALSE(runtime_.block_on(engine_->is_model_loaded()));

  // Damaged after discovery: the load's own check says which file.
  fs::remove_all(engine_->models_dir() / "first");
  install("first");
  ASSERT_TRUE(engine_->discover_models());
  // Written after the scan, so the status is still available and the load gets past the status
  // check to its own look at the files. A new discovery here would turn the answer into the
  // shorter corrupted text.
  write_file(engine_->models_dir() / "first" / "nemo128.onnx", std::string(size, 'x'));
  EXPECT_EQ(runtime_.block_on(engine_->load_model("first")).error(),
            "Failed to load Parakeet model first: The model file nemo128.onnx is damaged or incomplete: not an ONNX "
            "model: it holds no graph. Delete the model and download it again.");
  EXPECT_FALSE(runtime_.block_on(engine_->is_model_loaded()));
}

// Damaged model files of exactly the sizes the catalogue expects: discovery
// runs the check a load makes, so each is listed as corrupted (offered for
// deletion and a new download) and the warning says what is wrong; loading
// it answers the corrupted text, and building the model from the folder
// (what a load does after discovery, and the speech worker's engine) names
// the file in a person's words. The engine stays without a model.
TEST_F(ParakeetEngineStandin, DamagedModelFilesAreCorruptedAndTheLoadSaysWhy) {
  const fs::path whole = fixtures_->path() / "standin";
  // One way to break one file. The file name is used both to find the file and to build the
  // expected text; name serves only the failure trace.
  struct Damage {
    std::string file;
    std::string name;
    std::function<void(const fs::path&)> apply;
    std::string why;  // what the text says after "is damaged or incomplete: "
  };
  // The fixed seed gives the same bytes on each run. Only "not a" is expected of the result, a
  // start shared by "not an ONNX model" and "not a self-contained ONNX model".
  auto random_bytes = [](const fs::path& f) {
    std::mt19937 rng(5);
    std::string bytes(fs::file_size(f), '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    write_file(f, bytes);
  };
  auto cut = [](const fs::path& f) { cut_tensor(f.parent_path(), f.filename().string()); };
  // The tensor data goes beside the model folder, not into it, so the later copy of the folder
  // leaves it behind.
  auto external = [](const fs::path& f) {
    externalize_tensor(f.parent_path(), f.filename().string(), f.parent_path().parent_path() / "elsewhere.bin");
  };
  // Each reason is matched as a beginning, which is why some stop right before a byte offset. The
  // zeros case can name its offset: ONNX files are protobuf, and a first byte of 0 reads as a
  // field numbered 0 at byte 0. The vocabulary cases change the file's length, and the second
  // keeps its <blk> token so that only the byte 0xff, which UTF-8 never contains, is at fault.
  const std::vector<Damage> damages = {
      {"encoder-model.int8.onnx", "zeros", [](const fs::path& f) { sparse_file(f, fs::file_size(f)); },
       "not a self-contained ONNX model: a field numbered 0 at byte 0"},
      {"encoder-model.int8.onnx", "random bytes", random_bytes, "not a"},
      {"encoder-model.int8.onnx", "one tensor cut short", cut, "a damaged ONNX model: a weight at byte "},
      {"encoder-model.int8.onnx", "one tensor in a file outside the model", external,
       "not a self-contained ONNX model: a tensor whose data lies in another file"},
      {"decoder_joint-model.int8.onnx", "one tensor cut short", cut, "a damaged ONNX model: a weight at byte "},
      {"decoder_joint-model.int8.onnx", "random bytes", random_bytes, "not a"},
      {"nemo128.onnx", "one tensor cut short", cut, "a damaged ONNX model: a weight at byte "},
      {"nemo128.onnx", "one tensor in a file outside the model", external,
       "not a self-contained ONNX model: a tensor whose data lies in another file"},
      {"vocab.txt", "no blank token", [](const fs::path& f) { write_file(f, "a 0\nb 1\n"); },
       "Missing <blk> token in vocabulary"},
      {"vocab.txt", "not UTF-8", [](const fs::path& f) { write_file(f, "<blk> 0\n\xff 1\n"); },
       "stream did not contain valid UTF-8"},
  };
  int case_number = 0;
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.file + ": " + damage.name);
    // The cases share dir_, so each needs its own folder, from broken0 to broken9; a repeated name
    // would make the copy below fail.
    const std::string name = std::format("broken{}", case_number++);
    TempDir files;
    fs::copy(whole, files / "m");
    damage.apply(files / "m" / damage.file);
    // The entry is built after the damage, so its sizes are those of the damaged files. Built
    // earlier, a shortened file would be rejected for its size and the content check would not be
    // what is tested.
    auto engine = ParakeetEngine::new_with_catalogue(dir_.path(), {standin_spec(name, files / "m")});
    ASSERT_TRUE(engine) << engine.error();
    fs::copy(files / "m", (*engine)->models_dir() / name);
    log::CaptureSink capture(log::Level::warn);
    const auto models = (*engine)->discover_models();
    ASSERT_TRUE(models);
    const std::uint64_t size = standin_spec(name, files / "m").exact_bytes();
    EXPECT_EQ((*models)[0].status, ModelStatus::corrupted(size, size));
    const std::string text = "The model file " + damage.file + " is damaged or incomplete: ";
    const auto warnings = capture.messages(kEngineTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Model directory " + name + " appears corrupted: " + text + damage.why))
        << warnings[0];
    EXPECT_EQ(runtime_.block_on((*engine)->load_model(name)).error(),
              "Parakeet model " + name + " is corrupted and cannot be loaded");
    EXPECT_FALSE(runtime_.block_on((*engine)->is_model_loaded()));

    // Goes straight to the model, past the engine's status, which is the way to see the text that
    // names the file; load_model above stops at the status.
    const auto built = ParakeetModel::create((*engine)->models_dir() / name, true);
    ASSERT_FALSE(built);
    const std::string shown = built.error().display();
    EXPECT_TRUE(shown.starts_with(text + damage.why)) << shown;
    EXPECT_TRUE(shown.ends_with(". Delete the model and download it again.")) << shown;
  }
}

TEST_F(ParakeetEngineStandin, ReadinessPicksTheFirstAvailableModel) {
  EXPECT_EQ(runtime_.block_on(validate_model_ready_command(engine_)).error(),
            "No Parakeet models are available. Please download a model to enable fast transcription.");
  // No explicit discovery is needed in this test: with nothing loaded, the command finds the new
  // folder itself and loads the model it names.
  install("second");
  EXPECT_EQ(runtime_.block_on(validate_model_ready_command(engine_)), ordered_json("second"));
  install("first");
  // Already loaded: answered without a scan or a change.
  EXPECT_EQ(runtime_.block_on(validate_model_ready_command(engine_)), ordered_json("second"));
  ASSERT_TRUE(runtime_.block_on(engine_->unload_model_locked()));
  // With nothing loaded the choice is made afresh in catalogue order, so "first" now wins although
  // "second" was used before.
  EXPECT_EQ(runtime_.block_on(validate_model_ready_command(engine_)), ordered_json("first"));
}

// --- The process-wide engine -------------------------------------------------------------

TEST(ParakeetStatics, InitCreatesOneEngineAndAnswersWithoutOne) {
  TempDir dir;
  // Starts from no engine and sets the directory that init_command will use. Without an engine the
  // availability question is answered with false, while the other commands return an error.
  reset_for_testing(nullptr, dir.path() / "models");
  EXPECT_EQ(has_available_models_command(), ordered_json(false));
  EXPECT_EQ(get_models_directory_command(engine()).error(), "Parakeet engine not initialized");
  EXPECT_EQ(get_current_model_command(engine()).error(), "Parakeet engine not initialized");
  EXPECT_EQ(get_available_models_command(engine()).error(), "Parakeet engine not initialized");
  ASSERT_TRUE(init_command());
  auto first = engine();
  ASSERT_TRUE(first);
  // A second init must succeed and keep the engine, since holders of the first pointer would
  // otherwise work on a different one.
  ASSERT_TRUE(init_command());
  EXPECT_EQ(engine(), first);
  EXPECT_EQ(get_models_directory_command(engine()), ordered_json((dir.path() / "models" / "parakeet").string()));
  // No loaded model is a JSON null, not an error; the error is kept for a missing engine.
  EXPECT_EQ(get_current_model_command(engine()), ordered_json(nullptr));
  EXPECT_EQ(has_available_models_command(), ordered_json(false));
  // The folder is added after init and no discovery is called, so a true answer shows that the
  // command looks at the disk itself.
  whole_sized_model(first->models_dir() / v2().name, v2());
  EXPECT_EQ(has_available_models_command(), ordered_json(true));
  // The engine outlives the test unless it is reset, and would go on pointing at this test's
  // directory.
  reset_for_testing();
}

TEST(ParakeetStatics, OpenFolderWorksWithoutAnEngineAndCreatesTheFolder) {
  TempDir dir;
  std::vector<std::string> opened;
  auto open = [&opened](const std::string& path) -> std::expected<void, std::string> {
    opened.push_back(path);
    return {};
  };
  // Without a directory the command fails before it calls the opener; the single entry expected in
  // opened further down confirms it.
  EXPECT_EQ(open_models_folder_command(std::nullopt, open).error(), "Parakeet models directory not initialized");
  EXPECT_EQ(open_models_folder_command(dir.path() / "models", open), ordered_json(nullptr));
  EXPECT_TRUE(fs::is_directory(dir.path() / "models" / "parakeet"));
  EXPECT_EQ(opened, (std::vector<std::string>{(dir.path() / "models" / "parakeet").string()}));
  // The opener's own error is kept and put after a fixed prefix, so the caller sees both.
  auto refuse = [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("no opener"); };
  EXPECT_EQ(open_models_folder_command(dir.path() / "models", refuse).error(), "Failed to open folder: no opener");
}

}  // namespace
}  // namespace app_lib::parakeet_engine
