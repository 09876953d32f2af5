// The production worker: the real fennelstow executable in worker mode with
// the real engines under the real sandbox. Whisper runs a generated
// random-weight model (its text is meaningless; the code path and the
// protocol are what is checked). The real Parakeet catalogue only accepts
// its published files, so the Parakeet worker is checked up to its load.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "audio/transcription/isolated_transcriber.h"
#include "confidential_security/worker.h"
#include "support.h"

namespace {

using namespace app_lib::audio::transcription;
using transcription_test::TempDir;
using transcription_test::TestApp;

TranscriberOptions production_worker(const std::filesystem::path& dir) {
  TranscriberOptions options;
  options.executable = [] { return std::optional<std::string>(FENNELSTOW_BINARY); };
  options.model_dir = [dir](const std::string&) -> std::expected<std::filesystem::path, std::string> { return dir; };
  return options;
}

TEST(ProductionWorker, WhisperTranscribesThroughTheSandboxedWorker) {
  TempDir dir;
  std::filesystem::create_symlink(WHISPER_TEST_MODEL, dir.path() / "ggml-tiny-q5_1.bin");
  TestApp app;
  auto started = app.run(IsolatedTranscriber::start("localWhisper", "tiny-q5_1", production_worker(dir.path())));
  ASSERT_TRUE(started) << started.error();
  auto transcriber = *started;

  // Two seconds of a tone: short audio, so the result is partial.
  std::vector<float> samples(32'000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  for (const char* language : {"en", "auto-translate"}) {
    auto outcome = app.run(transcriber->transcribe(samples, std::string(language)));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(confidential_security::is_valid_utf8(outcome->text_view()));
    EXPECT_TRUE(outcome->is_partial);
    ASSERT_TRUE(outcome->confidence);
    EXPECT_TRUE(*outcome->confidence == 0.0f || (*outcome->confidence >= 0.1f && *outcome->confidence <= 1.0f));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ggml-tiny-q5_1.bin.tmp"));
  EXPECT_TRUE(app.run(transcriber->shutdown()));  // the worker exits with status 0
}

TEST(ProductionWorker, WhisperModelThatIsNotThereFailsTheStart) {
  TempDir dir;
  TestApp app;
  auto started = app.run(IsolatedTranscriber::start("localWhisper", "base", production_worker(dir.path())));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Cannot load speech model 'base' in protected worker");
}

TEST(ProductionWorker, ParakeetFolderCannotBeCreatedInsideTheSandbox) {
  TempDir dir;
  TestApp app;
  auto started = app.run(IsolatedTranscriber::start("parakeet", "parakeet-tdt-0.6b-v3-int8", production_worker(dir.path())));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Cannot initialize Parakeet");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "parakeet"));
}

TEST(ProductionWorker, ParakeetModelNotDownloadedFailsTheLoad) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "parakeet");
  TestApp app;
  auto started = app.run(IsolatedTranscriber::start("parakeet", "parakeet-tdt-0.6b-v3-int8", production_worker(dir.path())));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Cannot load speech model 'parakeet-tdt-0.6b-v3-int8' in protected worker");
}

TEST(ProductionWorker, OnlyTheRealEnginesAreServed) {
  TempDir dir;
  transcription_test::RawWorker::Program program(FENNELSTOW_BINARY);
  transcription_test::RawWorker worker(program, {"fake", "model", dir.path().string()});
  EXPECT_EQ(worker.read_rest(), "confidential-worker-error-v1:Unsupported speech worker\n");
  EXPECT_EQ(worker.exit_code(), 1);
}

}  // namespace
