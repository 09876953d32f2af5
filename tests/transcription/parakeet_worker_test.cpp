// The protected speech worker with the real Parakeet engine and ONNX Runtime
// on the generated stand-in model, under the real sandbox: this executable in
// worker mode (parakeet_standin_engine.h), spoken to through the real Worker
// class, the real protocol and the real client. The stand-in spells out
// tokens frame by frame, so a response shows the engine really ran.
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audio/transcription/isolated_transcriber.h"
#include "audio/transcription/protocol.h"
#include "confidential_security/worker.h"
#include "parakeet/support.h"
#include "parakeet_standin_engine.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = app_lib::audio::transcription::protocol;
namespace pt = app_lib::parakeet_testing;
using app_lib::audio::transcription::IsolatedTranscriber;
using app_lib::audio::transcription::TranscriberOptions;
using transcription_test::kStandinModel;
using transcription_test::RawWorker;
using transcription_test::TempDir;
using transcription_test::TestApp;

const std::string kModel(kStandinModel);

// "Hello, world" in the stand-in's spelling.
std::vector<float> hello_world() {
  return pt::frames({pt::frame(pt::kHello, 1), pt::frame(pt::kComma, 1), pt::frame(pt::kWorld, 1),
                     pt::frame(pt::kBlank, 1)});
}

// A models folder with the stand-in installed as the catalogue's model.
void install_standin(const fs::path& models_dir) {
  fs::create_directories(models_dir / "parakeet");
  fs::copy(transcription_test::standin_fixture(), models_dir / "parakeet" / kModel);
}

std::vector<std::string> worker_args(const fs::path& models_dir) {
  return {std::string(app_lib::audio::transcription::kWorkerFlag), "parakeet", kModel, models_dir.string()};
}

TEST(ParakeetStandinWorker, AnswersOverTheWorkerClassAndExitsCleanly) {
  TempDir dir;
  install_standin(dir.path());
  TestApp app;
  // spawn succeeds only on the ready line.
  auto worker = app.run(confidential_security::Worker::spawn("/proc/self/exe", worker_args(dir.path())));
  ASSERT_TRUE(worker) << worker.error();
  const pid_t pid = worker->pid();
  ASSERT_GT(pid, 0);

  const auto samples = hello_world();
  auto answer = app.run(worker->request(protocol::encode_request(samples, std::string("en")),
                                        confidential_security::kSpeechWorkerRequestLimit));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"text":"Hello, world","confidence":null,"is_partial":false,"error":null})");

  // Not a whole frame: the stand-in's graph refuses it, and the engine's
  // error comes back as an error response; serving goes on.
  answer = app.run(worker->request(protocol::encode_request(std::vector<float>{0.25f}, std::nullopt),
                                   confidential_security::kSpeechWorkerRequestLimit));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"text":"","confidence":null,"is_partial":false,"error":"Parakeet transcription failed: ORT error"})");

  // No audio: no tokens, an empty text.
  answer = app.run(worker->request(protocol::encode_request(std::vector<float>{}, std::nullopt),
                                   confidential_security::kSpeechWorkerRequestLimit));
  ASSERT_TRUE(answer) << answer.error();
  auto response = protocol::decode_response(*answer);
  ASSERT_TRUE(response) << *answer;
  EXPECT_EQ(response->text, "");
  EXPECT_FALSE(response->error) << *answer;

  // Closing the input ends the worker with status 0; finish reports
  // anything else as a failure.
  EXPECT_TRUE(app.run(worker->finish(confidential_security::kSpeechWorkerFinishLimit)));
  EXPECT_TRUE(fennelstow_test::process_gone(pid));
  EXPECT_TRUE(fennelstow_test::live_children().empty());
}

TEST(ParakeetStandinWorker, TranscribesThroughTheIsolatedTranscriber) {
  TempDir dir;
  install_standin(dir.path());
  TestApp app;
  TranscriberOptions options;
  options.model_dir = [path = dir.path()](const std::string&) -> std::expected<fs::path, std::string> { return path; };
  auto started = app.run(IsolatedTranscriber::start("parakeet", kModel, options));
  ASSERT_TRUE(started) << started.error();
  auto transcriber = *started;
  EXPECT_EQ(app.run(transcriber->get_current_model()), kModel);
  const pid_t pid = app.run(transcriber->worker_pid());

  for (const char* language : {"en", "auto-translate"}) {
    auto outcome = app.run(transcriber->transcribe(hello_world(), std::string(language)));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(confidential_security::is_valid_utf8(outcome->text_view()));
    EXPECT_EQ(outcome->text_view(), "Hello, world");
    EXPECT_FALSE(outcome->confidence);
    EXPECT_FALSE(outcome->is_partial);
  }
  EXPECT_TRUE(app.run(transcriber->shutdown()));
  EXPECT_EQ(app.run(transcriber->worker_pid()), -1);
  EXPECT_TRUE(fennelstow_test::process_gone(pid));
}

// Start-up failures: one error line with the fixed text, status 1, nothing
// left behind. The engine is created after the restriction, so it cannot
// create its own folder.
TEST(ParakeetStandinWorker, StartUpFailuresGiveTheFixedTexts) {
  const std::string load_failure = "confidential-worker-error-v1:Cannot load speech model '" + kModel +
                                   "' in protected worker\n";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    std::string model;
    std::string line;
  };
  const Case cases[] = {
      {"no parakeet folder", [](const fs::path&) {}, kModel,
       "confidential-worker-error-v1:Cannot initialize Parakeet\n"},
      {"model not installed", [](const fs::path& d) { fs::create_directories(d / "parakeet"); }, kModel,
       load_failure},
      {"a file missing",
       [](const fs::path& d) {
         install_standin(d);
         fs::remove(d / "parakeet" / kModel / "decoder_joint-model.onnx");
       },
       kModel, load_failure},
      {"a file of the wrong size",
       [](const fs::path& d) {
         install_standin(d);
         fs::resize_file(d / "parakeet" / kModel / "vocab.txt", 3);
       },
       kModel, load_failure},
      {"right sizes, unreadable graph",
       [](const fs::path& d) {
         install_standin(d);
         const fs::path onnx = d / "parakeet" / kModel / "encoder-model.onnx";
         pt::write_file(onnx, std::string(fs::file_size(onnx), 'x'));
       },
       kModel, load_failure},
      {"right sizes, one tensor cut short",
       [](const fs::path& d) {
         install_standin(d);
         pt::cut_tensor(d / "parakeet" / kModel, "encoder-model.onnx");
       },
       kModel, load_failure},
      {"a model outside the catalogue", install_standin, "parakeet-tdt-0.6b-v3-int8",
       "confidential-worker-error-v1:Cannot load speech model 'parakeet-tdt-0.6b-v3-int8' in protected worker\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.prepare(dir.path());
    const auto before = fs::exists(dir.path() / "parakeet");
    RawWorker worker({"parakeet", c.model, dir.path().string()});
    EXPECT_EQ(worker.read_rest(), c.line);
    EXPECT_EQ(worker.exit_code(), 1);
    EXPECT_EQ(fs::exists(dir.path() / "parakeet"), before);
  }
}

TEST(ParakeetStandinWorker, MissingModelFailsTheClientStart) {
  TempDir dir;
  fs::create_directories(dir.path() / "parakeet");
  TestApp app;
  TranscriberOptions options;
  options.model_dir = [path = dir.path()](const std::string&) -> std::expected<fs::path, std::string> { return path; };
  auto started = app.run(IsolatedTranscriber::start("parakeet", kModel, options));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Cannot load speech model '" + kModel + "' in protected worker");
  EXPECT_TRUE(fennelstow_test::live_children().empty());
}

// A bad line is answered with an error response and serving goes on.
TEST(ParakeetStandinWorker, BadLineIsAnsweredAndServingGoesOn) {
  TempDir dir;
  install_standin(dir.path());
  RawWorker worker({"parakeet", kModel, dir.path().string()});
  ASSERT_EQ(worker.read_line(), "confidential-worker-ready-v1");
  ASSERT_TRUE(worker.write("not json\n"));
  EXPECT_EQ(worker.read_line(), R"({"text":"","confidence":null,"is_partial":false,"error":"Invalid speech input"})");
  ASSERT_TRUE(worker.write(protocol::encode_request(hello_world(), std::nullopt) + "\n"));
  EXPECT_EQ(worker.read_line(), R"({"text":"Hello, world","confidence":null,"is_partial":false,"error":null})");
  worker.close_stdin();
  EXPECT_EQ(worker.read_rest(), "");
  EXPECT_EQ(worker.exit_code(), 0);
}

}  // namespace
