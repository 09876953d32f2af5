// The layout check every Whisper model file passes before whisper.cpp reads
// it: generated models pass; files whose headers would make the loader
// abort the process (an unknown weight type, a huge hyper-parameter), whose
// data stops short, or that are noise after the magic are refused, and the
// engine reports them corrupted and never loads them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ggml.h>

#include <cstring>
#include <format>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "common/model_header.h"
#include "support.h"
#include "support/whisper_model_file.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::whisper_engine {
namespace {

namespace fs = std::filesystem;
using whisper_test::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::expected<void, std::string> check(const std::string& bytes) {
  common::MemorySource source(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  return common::check_whisper_model(source);
}

void put32(std::string& bytes, std::size_t at, std::int32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xff);
}

// Offset of the first byte after `name` in the file (its data).
std::size_t data_of(const std::string& bytes, const std::string& name) {
  const auto at = bytes.find(name);
  if (at == std::string::npos) throw std::runtime_error("no tensor " + name);
  return at + name.size();
}

struct Hostile {
  std::string name;
  std::function<std::string()> make;
  std::string error;  // the check's error text; empty: any "Invalid model file: " text
};

// The damaged files, each made from a good generated model.
std::vector<Hostile> hostile_files() {
  // Shared by the makers: each is a copy of this one file, changed.
  const auto model = std::make_shared<const std::string>(fennelstow_test::whisper_model_bytes());
  std::vector<Hostile> out;
  // The report's file: the magic, eleven hyper-parameters ending in ftype
  // 99, zeros to 30 MiB.
  out.push_back({"bad ftype after a bare header",
                 [] {
                   std::string b(30 * kMiB, '\0');
                   b.replace(0, 4, "lmgg");
                   const std::int32_t params[] = {51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 99};
                   for (std::size_t i = 0; i < 11; ++i) put32(b, 4 + 4 * i, params[i]);
                   return b;
                 },
                 "Invalid model file: unknown weight type (ftype 99)"});
  out.push_back({"bad ftype in a whole model", [model] {
                   std::string b = *model;
                   put32(b, 4 + 4 * 10, 99);
                   return b;
                 },
                 "Invalid model file: unknown weight type (ftype 99)"});
  const char* params[] = {"n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer",
                          "n_text_ctx", "n_text_state", "n_text_head", "n_text_layer", "n_mels"};
  for (std::size_t i = 0; i < std::size(params); ++i) {
    for (std::int32_t value : {1 << 30, -1, 0}) {
      out.push_back({std::format("{} = {}", params[i], value),
                     [model, i, value] {
                       std::string b = *model;
                       put32(b, 4 + 4 * i, value);
                       return b;
                     },
                     std::format("Invalid model file: hyper-parameter {} = {} is out of range", params[i], value)});
    }
  }
  out.push_back({"tensor data cut short", [model] { return model->substr(0, model->size() - 1); },
                 "Invalid model file: tensor 'decoder.blocks.0.cross_attn.out.bias' runs past the end of the file"});
  out.push_back({"cut inside the token embedding",
                 [model] { return model->substr(0, data_of(*model, "decoder.token_embedding.weight") + 1000); },
                 "Invalid model file: tensor 'decoder.token_embedding.weight' runs past the end of the file"});
  out.push_back({"cut inside the vocabulary", [model] { return model->substr(0, 4 + 44 + 8 + 80 * 201 * 4 + 6); },
                 "Invalid model file: vocabulary token 0 runs past the end of the file"});
  out.push_back({"random body after the magic",
                 [] {
                   std::mt19937 rng(7);
                   std::string b(30 * kMiB, '\0');
                   for (auto& c : b) c = static_cast<char>(rng());
                   b.replace(0, 4, "lmgg");
                   return b;
                 },
                 ""});
  out.push_back({"mel filters of the wrong width", [model] {
                   std::string b = *model;
                   put32(b, 4 + 44 + 4, 200);
                   return b;
                 },
                 "Invalid model file: mel filters of 80 x 200 do not match the model"});
  out.push_back({"a token longer than the file", [model] {
                   std::string b = *model;
                   put32(b, 4 + 44 + 8 + 80 * 201 * 4 + 4, -2);
                   return b;
                 },
                 "Invalid model file: vocabulary token 0 runs past the end of the file"});
  out.push_back({"a tensor of unknown type", [model] {
                   std::string b = *model;
                   const std::string name = "encoder.positional_embedding";
                   put32(b, data_of(b, name) - name.size() - 8 - 4, 99);
                   return b;
                 },
                 "Invalid model file: tensor 'encoder.positional_embedding' has unknown type 99"});
  out.push_back({"a tensor stored as another type's size", [model] {
                   std::string b = *model;
                   const std::string name = "encoder.positional_embedding";
                   put32(b, data_of(b, name) - name.size() - 8 - 4, 1);
                   return b;
                 },
                 "Invalid model file: tensor 'encoder.positional_embedding' has the wrong size for type 1"});
  out.push_back({"a tensor of the wrong shape", [model] {
                   std::string b = *model;
                   const std::string name = "encoder.positional_embedding";
                   put32(b, data_of(b, name) - name.size() - 8, 129);
                   return b;
                 },
                 "Invalid model file: tensor 'encoder.positional_embedding' has the wrong shape"});
  out.push_back({"a tensor the model does not have", [model] {
                   std::string b = *model;
                   b[data_of(b, "encoder.conv1.bias") - 1] = 'z';
                   return b;
                 },
                 "Invalid model file: unknown tensor 'encoder.conv1.biaz'"});
  out.push_back({"a tensor left out", [model] {
                   const std::string last = "decoder.blocks.0.cross_attn.out.bias";
                   return model->substr(0, data_of(*model, last) - last.size() - 16);
                 },
                 "Invalid model file: tensor 'decoder.blocks.0.cross_attn.out.bias' is missing"});
  out.push_back({"a header's worth of noise after the last tensor", [model] { return *model + std::string(12, '\x7f'); },
                 "Invalid model file: a tensor with 2139062143 dimensions"});
  return out;
}

TEST(WhisperModelCheck, GeneratedModelsPass) {
  TempDir dir;
  for (const auto& g : {fennelstow_test::WhisperGeometry{}, fennelstow_test::WhisperGeometry{.state = 64, .ftype = 1},
                        fennelstow_test::WhisperGeometry{.n_vocab = 51866, .state = 32, .heads = 4, .audio_layers = 2,
                                                         .text_layers = 3, .n_mels = 128, .words = 0}}) {
    EXPECT_TRUE(check(fennelstow_test::whisper_model_bytes(g))) << check(fennelstow_test::whisper_model_bytes(g)).error();
  }
  // Fewer than a tensor header's bytes after the last tensor: the loader
  // stops there too.
  EXPECT_TRUE(check(fennelstow_test::whisper_model_bytes() + std::string(11, '\x7f')));
  // The random-weight model the other tests decode with, from disk.
  EXPECT_TRUE(WhisperEngine::validate_model_file(whisper_test::kModel))
      << WhisperEngine::validate_model_file(whisper_test::kModel).error();
  fennelstow_test::write_whisper_model(dir / "sparse.bin");
  EXPECT_TRUE(WhisperEngine::validate_model_file(dir / "sparse.bin"));
}

TEST(WhisperModelCheck, HostileFilesAreRefused) {
  for (const auto& h : hostile_files()) {
    const auto verdict = check(h.make());
    ASSERT_FALSE(verdict) << h.name;
    if (h.error.empty()) {
      EXPECT_TRUE(verdict.error().starts_with("Invalid model file: ")) << h.name << ": " << verdict.error();
    } else {
      EXPECT_EQ(verdict.error(), h.error) << h.name;
    }
  }
}

// The engine never hands such a file to whisper.cpp: discovery lists it as
// corrupted and loading refuses it, also when it replaced a good file after
// discovery.
TEST(WhisperModelCheck, TheEngineRefusesHostileFiles) {
  TempDir dir;
  EngineOptions options;
  options.cpu_only = true;
  auto engine = *WhisperEngine::new_with_models_dir(dir.path(), options);
  const fs::path file = dir / "ggml-tiny-q5_1.bin";
  auto refusal = [&engine] {
    auto loaded = engine.load_model("tiny-q5_1");
    return loaded ? std::string("loaded") : loaded.error();
  };
  // The kinds of damage the report names; the others differ only in the
  // check's own text.
  const std::set<std::string> kinds = {"bad ftype after a bare header", "bad ftype in a whole model",
                                       "n_audio_state = 1073741824", "tensor data cut short",
                                       "random body after the magic", "a tensor of unknown type"};
  for (const auto& h : hostile_files()) {
    if (!kinds.contains(h.name)) continue;
    const std::string bytes = h.make();
    ASSERT_GE(bytes.size(), 28 * kMiB) << h.name;  // big enough to pass the size test
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    const auto listed = engine.discover_models();
    EXPECT_EQ(listed[6].status.kind, ModelStatus::Kind::Corrupted) << h.name;
    EXPECT_EQ(refusal(), "Model tiny-q5_1 is corrupted and cannot be loaded") << h.name;

    fennelstow_test::write_whisper_model(file);
    ASSERT_EQ(engine.discover_models()[6].status, ModelStatus::available()) << h.name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(refusal(), "Model tiny-q5_1 is corrupted and cannot be loaded") << h.name;
    EXPECT_FALSE(engine.is_model_loaded());
  }
  // A whole model still loads afterwards.
  fennelstow_test::write_whisper_model(file);
  engine.discover_models();
  ASSERT_TRUE(engine.load_model("tiny-q5_1")) << "the zero-weight model";
  EXPECT_TRUE(engine.is_model_loaded());
}

// The file reader never waits on a FIFO and reads nothing past the end.
TEST(WhisperModelCheck, TheFileReaderTakesRegularFilesOnly) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(common::FileSource::open(dir / "fifo").error(), "not a regular file");
  EXPECT_EQ(common::FileSource::open(dir / "absent").error(), "No such file or directory");
  std::ofstream(dir / "small") << "lmgg";
  auto file = common::FileSource::open(dir / "small");
  ASSERT_TRUE(file);
  char out[8] = {};
  EXPECT_TRUE(file->read(0, out, 4));
  EXPECT_FALSE(file->read(1, out, 4));
  EXPECT_FALSE(file->read(5, out, 0));
}

// The check's type tables against the ggml this program runs with: a new
// ggml that changes a size or a weight type fails here first.
TEST(WhisperModelCheck, TypeTablesMatchTheInstalledGgml) {
  for (int t = 0; t < GGML_TYPE_COUNT + 3; ++t) {
    const auto ours = common::tensor_type_size(t);
    if (t >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(t)) == 0) {
      EXPECT_FALSE(ours) << t;
      continue;
    }
    ASSERT_TRUE(ours) << t;
    EXPECT_EQ(static_cast<std::int64_t>(ours->first), ggml_blck_size(static_cast<ggml_type>(t))) << t;
    EXPECT_EQ(static_cast<std::size_t>(ours->second), ggml_type_size(static_cast<ggml_type>(t))) << t;
  }
  EXPECT_FALSE(common::tensor_type_size(-1));
  int known = 0;
  for (std::int32_t ftype = -2; ftype < 3100; ++ftype) {
    const auto ours = common::whisper_weight_type(ftype);
    if (!ours) continue;
    ++known;
    // Only the accepted ones can be asked: ggml aborts on the others.
    EXPECT_EQ(*ours, static_cast<int>(ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype % 1000)))) << ftype;
  }
  EXPECT_EQ(known, 26 * 4);  // 0-3 and 7-28, under each quantisation version
  for (std::int32_t ftype : {-1, 4, 5, 6, 29, 99, 1004}) EXPECT_FALSE(common::whisper_weight_type(ftype)) << ftype;
}

}  // namespace
}  // namespace app_lib::whisper_engine
