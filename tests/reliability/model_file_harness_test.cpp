// Damaged Whisper model files through the real harness: a file whose
// header would make whisper.cpp abort the process (an unknown weight type,
// a huge hyper-parameter), whose tensor data stops short, or that is noise
// after the magic is listed as corrupted; loading it, the readiness check,
// a batch and a recording's start each answer an error, and the harness
// keeps answering. A whole model put in its place loads.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <format>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/harness_client.h"
#include "support/temp_dir.h"
#include "support/whisper_model_file.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The harness over `dir`/data, its log in `dir`/stderr.log. Loading a large
// damaged file may take long on a busy machine: waits end only at a hang.
class Harness : public fennelstow_test::JsonHarness {
 public:
  explicit Harness(const fs::path& dir)
      : JsonHarness(HARNESS_PATH, dir / "data", dir / "stderr.log", {.limit = std::chrono::minutes(5)}) {}

  ordered_json ok(const std::string& cmd, const ordered_json& args = ordered_json::object()) {
    auto answer = request(cmd, args);
    EXPECT_EQ(answer.value("ok", false), true) << cmd << ": " << answer.dump();
    return answer.value("result", ordered_json());
  }
  std::string error(const std::string& cmd, const ordered_json& args = ordered_json::object()) {
    auto answer = request(cmd, args);
    EXPECT_EQ(answer.value("ok", true), false) << cmd << ": " << answer.dump();
    return answer.value("error", std::string());
  }
};

void put32_at(const fs::path& path, std::uint64_t offset, std::int32_t value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &value, 4, static_cast<off_t>(offset)), 4);
  ::close(fd);
}

struct Hostile {
  std::string name;
  std::function<void(const fs::path&)> write;
};

const std::vector<Hostile>& hostile_files() {
  static const std::vector<Hostile> files = {
      {"bad ftype",
       [](const fs::path& p) {
         // The magic, eleven hyper-parameters ending in ftype 99, zeros to 30 MiB.
         {
           std::ofstream out(p, std::ios::binary | std::ios::trunc);
           out << "lmgg";
         }
         fs::resize_file(p, 30 * kMiB);
         const std::int32_t params[] = {51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 99};
         for (std::size_t i = 0; i < 11; ++i) put32_at(p, 4 + 4 * i, params[i]);
       }},
      {"huge hyper-parameter",
       [](const fs::path& p) {
         fennelstow_test::write_whisper_model(p);
         put32_at(p, 4 + 4 * 2, 1 << 30);  // n_audio_state
       }},
      {"truncated tensor data",
       [](const fs::path& p) { fs::resize_file(p, fennelstow_test::write_whisper_model(p) - 1); }},
      {"random body after the magic",
       [](const fs::path& p) {
         std::mt19937 rng(11);
         std::string bytes(30 * kMiB, '\0');
         for (auto& c : bytes) c = static_cast<char>(rng());
         bytes.replace(0, 4, "lmgg");
         std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
       }},
  };
  return files;
}

TEST(ModelFileHarness, HostileWhisperFilesAreCorruptedAndTheHarnessKeepsAnswering) {
  fennelstow_test::TempDir dir{"model-file-harness"};
  const fs::path models = dir.path() / "data" / "models";
  fs::create_directories(models);
  const fs::path file = models / "ggml-tiny-q5_1.bin";
  hostile_files().front().write(file);

  Harness h(dir.path());
  // The start-up task sets the models folder; commands may come first.
  (void)h.eventually([&] { return h.request("whisper_get_models_directory").value("ok", false); });
  h.ok("whisper_init");
  h.ok("confidential_unlock_vault", {{"passphrase", "correct horse battery staple"}});
  h.ok("api_save_transcript_config", {{"provider", "localWhisper"}, {"model", "tiny-q5_1"}, {"apiKey", nullptr}});
  h.ok("initialize_parallel_processor", {{"maxWorkers", 1}});
  const ordered_json chunks = h.ok("prepare_audio_chunks", {{"audioData", {0, 0, 0}}, {"sampleRate", 16000}});
  const ordered_json recording = {{"micDeviceName", nullptr},
                                  {"systemDeviceName", nullptr},
                                  {"meetingName", "Damaged model"},
                                  {"useMicrophone", true},
                                  {"captureSystemAudio", false}};
  const std::string none_available = "No Whisper models are available. Please download a model to enable transcription.";

  for (const auto& hostile : hostile_files()) {
    SCOPED_TRACE(hostile.name);
    hostile.write(file);
    const ordered_json listed = h.ok("whisper_get_available_models");
    ASSERT_EQ(listed.size(), 12u);
    EXPECT_EQ(listed[6]["name"], "tiny-q5_1");
    EXPECT_TRUE(listed[6]["status"].contains("Corrupted")) << listed[6].dump();
    EXPECT_EQ(h.error("whisper_load_model", {{"modelName", "tiny-q5_1"}}),
              "Failed to load model: Model tiny-q5_1 is corrupted and cannot be loaded");
    EXPECT_EQ(h.error("whisper_validate_model_ready"), none_available);
    EXPECT_EQ(h.error("start_parallel_processing", {{"audioChunks", chunks}, {"modelName", "tiny-q5_1"}}),
              "Failed to start parallel processing: Model tiny-q5_1 is corrupted and cannot be loaded");
    EXPECT_EQ(h.error("start_recording_with_devices_and_meeting", recording), none_available);
    EXPECT_EQ(h.ok("whisper_is_model_loaded"), false);
    EXPECT_EQ(h.ok("whisper_get_models_directory"), models.string());  // still answering
  }

  // A whole model in the same place loads.
  fennelstow_test::write_whisper_model(file);
  EXPECT_EQ(h.ok("whisper_get_available_models")[6]["status"], "Available");
  EXPECT_EQ(h.ok("whisper_load_model", {{"modelName", "tiny-q5_1"}}), nullptr);
  EXPECT_EQ(h.ok("whisper_get_current_model"), "tiny-q5_1");
  EXPECT_EQ(h.finish(), 0);
}

// A loaded model whose file is then damaged on disk: a recording's worker
// loads from the file, so readiness re-checks it and answers as the
// recording's start does. Put back whole, the model is ready again.
TEST(ModelFileHarness, WhisperReadinessFollowsTheFileOnDisk) {
  fennelstow_test::TempDir dir{"model-file-harness"};
  const fs::path models = dir.path() / "data" / "models";
  fs::create_directories(models);
  const fs::path file = models / "ggml-tiny-q5_1.bin";
  fennelstow_test::write_whisper_model(file);

  Harness h(dir.path());
  (void)h.eventually([&] { return h.request("whisper_get_models_directory").value("ok", false); });
  h.ok("whisper_init");
  h.ok("confidential_unlock_vault", {{"passphrase", "correct horse battery staple"}});
  h.ok("api_save_transcript_config", {{"provider", "localWhisper"}, {"model", "tiny-q5_1"}, {"apiKey", nullptr}});
  EXPECT_EQ(h.ok("whisper_validate_model_ready"), "tiny-q5_1");
  EXPECT_EQ(h.ok("whisper_is_model_loaded"), true);
  const ordered_json recording = {{"micDeviceName", nullptr},
                                  {"systemDeviceName", nullptr},
                                  {"meetingName", "Damaged model"},
                                  {"useMicrophone", true},
                                  {"captureSystemAudio", false}};
  const std::string none_available = "No Whisper models are available. Please download a model to enable transcription.";

  for (const auto& hostile : hostile_files()) {
    SCOPED_TRACE(hostile.name);
    hostile.write(file);
    EXPECT_EQ(h.error("whisper_validate_model_ready"), none_available);
    EXPECT_EQ(h.error("start_recording_with_devices_and_meeting", recording), none_available);
    EXPECT_TRUE(h.ok("whisper_get_available_models")[6]["status"].contains("Corrupted"));
  }
  fennelstow_test::write_whisper_model(file);
  EXPECT_EQ(h.ok("whisper_validate_model_ready"), "tiny-q5_1");
  EXPECT_EQ(h.finish(), 0);
}

// Files replaced after the listing said available and before the load
// command: each load reads what it checked and answers, and the harness
// keeps answering.
TEST(ModelFileHarness, ModelsReplacedAfterTheirListingAnswerCleanly) {
  fennelstow_test::TempDir dir{"model-file-harness"};
  const fs::path models = dir.path() / "data" / "models";
  fs::create_directories(models);
  const fs::path file = models / "ggml-tiny-q5_1.bin";

  Harness h(dir.path());
  (void)h.eventually([&] { return h.request("whisper_get_models_directory").value("ok", false); });
  h.ok("whisper_init");
  for (const auto& hostile : hostile_files()) {
    SCOPED_TRACE(hostile.name);
    fennelstow_test::write_whisper_model(file);
    EXPECT_EQ(h.ok("whisper_get_available_models")[6]["status"], "Available");
    const fs::path replacement = dir.path() / "replacement";
    hostile.write(replacement);
    fs::rename(replacement, file);
    EXPECT_EQ(h.error("whisper_load_model", {{"modelName", "tiny-q5_1"}}),
              "Failed to load model: Model tiny-q5_1 is corrupted and cannot be loaded");
    EXPECT_EQ(h.ok("whisper_is_model_loaded"), false);
  }
  EXPECT_EQ(h.finish(), 0);
}

// A Parakeet encoder that is a well-formed ONNX file of exactly the
// catalogue's size (the rest of it a hole in a sparse file) with one weight
// tensor shorter than its dims: discovery checks it as a load would and
// lists it as corrupted, so it is offered for deletion and a new download;
// the load command, the readiness check and a recording's start answer so.
// The harness keeps answering.
TEST(ModelFileHarness, ParakeetTensorCutShortAnswersAnErrorWhereverItIsLoaded) {
  fennelstow_test::TempDir dir{"model-file-harness"};
  const std::string name = "parakeet-tdt-0.6b-v3-int8";
  const fs::path model = dir.path() / "data" / "models" / "parakeet" / name;
  fs::create_directories(model);
  const fs::path standin = dir.path() / "standin";
  ASSERT_EQ(std::system(std::format("python3 '{}' '{}' --files int8", STANDIN_SCRIPT, standin.string()).c_str()), 0);
  fs::copy_file(standin / "encoder-model.int8.onnx", model / "encoder-model.int8.onnx");
  ASSERT_EQ(std::system(std::format("python3 '{}' '{}' --cut-tensor encoder-model.int8.onnx --size 652183999",
                                    STANDIN_SCRIPT, model.string())
                            .c_str()),
            0);
  // The files read after the encoder never are: of the right sizes only.
  for (const auto& [file, size] : {std::pair{"decoder_joint-model.int8.onnx", 18'202'004}, {"nemo128.onnx", 139'764},
                                   {"vocab.txt", 93'939}}) {
    std::ofstream(model / file, std::ios::binary).close();
    fs::resize_file(model / file, static_cast<std::uintmax_t>(size));
  }

  Harness h(dir.path());
  (void)h.eventually([&] { return h.request("parakeet_get_models_directory").value("ok", false); });
  EXPECT_EQ(h.ok("parakeet_get_available_models")[0]["status"],
            ordered_json::parse(R"({"Corrupted":{"file_size":670619706,"expected_min_size":670619706}})"));
  EXPECT_EQ(h.error("parakeet_load_model", {{"modelName", name}}),
            "Failed to load Parakeet model: Parakeet model " + name + " is corrupted and cannot be loaded");
  EXPECT_EQ(h.error("parakeet_validate_model_ready"),
            "No Parakeet models are available. Please download a model to enable fast transcription.");
  h.ok("confidential_unlock_vault", {{"passphrase", "correct horse battery staple"}});
  const std::string started = h.error("start_recording_with_devices_and_meeting",
                                      {{"micDeviceName", nullptr},
                                       {"systemDeviceName", nullptr},
                                       {"meetingName", "Damaged model"},
                                       {"useMicrophone", true},
                                       {"captureSystemAudio", false}});
  EXPECT_EQ(started, "No Parakeet models are available. Please download a model to enable fast transcription.");
  EXPECT_EQ(h.ok("parakeet_is_model_loaded"), false);
  EXPECT_EQ(h.ok("parakeet_get_current_model"), nullptr);
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
