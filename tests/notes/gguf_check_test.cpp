// The layout check of a notes model (GGUF) before the sidecar is given it:
// real and hand-built files pass and ggml reads them; damaged headers,
// counts, strings and tensor descriptions, and files libllama cannot load
// (older formats, no tensors, no or an unknown architecture) are refused,
// and the client answers such a file with an error before any sidecar
// starts.
#include <gtest/gtest.h>

#include <gguf.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "common/llama_architectures.h"
#include "common/model_header.h"
#include "runtime/runtime.h"
#include "summary/summary_engine/client.h"

namespace app_lib::summary::summary_engine {
namespace {

namespace fs = std::filesystem;
using fennelstow_test::TempDir;

// A little GGUF writer: every field as the format has it, each knob a
// way to damage one.
struct Gguf {
  // Written as the host stores it, and the reader takes the version in one byte order only: 3 with
  // its bytes swapped is 0x03000000, the "other byte order" case below.
  std::uint32_t version = 3;
  // Counts the header claims. Left empty, they follow the vectors' real sizes; set, they change
  // the header alone, so the file then holds fewer or more entries than it says.
  std::optional<std::int64_t> n_kv_told, n_tensors_told;
  struct Kv {
    std::string key;
    // Must write the type number first and then the payload, since bytes() adds nothing of its own
    // around it. An empty function would throw when bytes() calls it.
    std::function<void(std::string&)> value;  // type and value
    // Replaces only the length written before the key; the key's own bytes still follow in full.
    std::optional<std::uint64_t> length_told;
  };
  std::vector<Kv> kvs;
  struct Tensor {
    std::string name;
    // Signed, so that a test can write a negative dimension.
    std::vector<std::int64_t> ne;
    std::int32_t type = 0;
    // Overrides the written offset only. The data stays where it was, and the offsets of later
    // tensors do not move.
    std::optional<std::uint64_t> offset_told;
    // Size of the data, unpadded. The writer does not derive it from `ne` and `type`, so whoever
    // fills in a tensor has to keep the three in step.
    std::uint64_t bytes = 0;
  };
  std::vector<Tensor> tensors;
  // Used for the padding and never written by itself: a file that states another value in
  // general.alignment has to set both. Zero would divide by zero in bytes().
  std::uint64_t alignment = 32;
  std::int64_t cut = 0;  // bytes taken off the end

  static void u32(std::string& b, std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }
  static void u64(std::string& b, std::uint64_t v) { b.append(reinterpret_cast<const char*>(&v), 8); }
  static void str(std::string& b, const std::string& s) {
    u64(b, s.size());
    b += s;
  }

  // Builds the file front to back: magic, version, the two counts, keys, tensor descriptions,
  // padding, data. The tensor count comes before the key count, as GGUF has it. Being const, it
  // gives the same bytes on every call.
  std::string bytes() const {
    std::string b = "GGUF";
    u32(b, version);
    u64(b, static_cast<std::uint64_t>(n_tensors_told.value_or(static_cast<std::int64_t>(tensors.size()))));
    u64(b, static_cast<std::uint64_t>(n_kv_told.value_or(static_cast<std::int64_t>(kvs.size()))));
    for (const auto& kv : kvs) {
      u64(b, kv.length_told.value_or(kv.key.size()));
      b += kv.key;
      kv.value(b);
    }
    std::uint64_t offset = 0;
    for (const auto& t : tensors) {
      str(b, t.name);
      u32(b, static_cast<std::uint32_t>(t.ne.size()));
      for (auto n : t.ne) u64(b, static_cast<std::uint64_t>(n));
      u32(b, static_cast<std::uint32_t>(t.type));
      u64(b, t.offset_told.value_or(offset));
      // Each tensor starts on an aligned offset, so its size is rounded up: the 36 bytes of `q`
      // take (36 + 31) / 32 * 32 = 64.
      offset += (t.bytes + alignment - 1) / alignment * alignment;
    }
    // The data section starts aligned too. For good() the descriptions end at byte 342, which is
    // 22 past a multiple of 32, so 10 zeros bring it to 352. The outer remainder turns a full 32
    // into 0 when the end is already aligned.
    if (!tensors.empty()) b.append((alignment - b.size() % alignment) % alignment, '\0');
    b.append(offset, '\x11');
    // `cut` must lie between 0 and the size: a larger one wraps the subtraction, and substr would
    // then return the whole file.
    return b.substr(0, b.size() - static_cast<std::size_t>(cut));
  }
};

std::function<void(std::string&)> u32_value(std::uint32_t v) {
  return [v](std::string& b) {
    Gguf::u32(b, 4);
    Gguf::u32(b, v);
  };
}
std::function<void(std::string&)> string_value(const std::string& s) {
  return [s](std::string& b) {
    Gguf::u32(b, 8);
    Gguf::str(b, s);
  };
}
// An array carries one element type and one count for the whole list; its strings follow with
// their lengths but no type of their own.
std::function<void(std::string&)> strings_value(std::vector<std::string> list) {
  return [list](std::string& b) {
    Gguf::u32(b, 9);
    Gguf::u32(b, 8);
    Gguf::u64(b, list.size());
    for (const auto& s : list) Gguf::str(b, s);
  };
}

// The undamaged file every case starts from, 544 bytes long. The tests reach into it by index
// (kvs[0] the architecture, kvs[1] the alignment, kvs[2] the tokens, kvs[3] the scores, tensors[2]
// the one stored in blocks), so its order must stay.
Gguf good() {
  Gguf g;
  g.kvs = {{"general.architecture", string_value("llama"), std::nullopt},
           {"general.alignment", u32_value(32), std::nullopt},
           {"tokenizer.ggml.tokens", strings_value({"<s>", "a", "b"}), std::nullopt},
           {"tokenizer.ggml.scores",
            [](std::string& b) {
              // Three elements of four bytes each, hence the 12 zeros.
              Gguf::u32(b, 9);
              Gguf::u32(b, 6);
              Gguf::u64(b, 3);
              b.append(12, '\0');
            },
            std::nullopt}};
  // Sizes by type: 16 elements of 4 bytes are 64, 32 of 2 bytes are 64, and 64 in blocks of 32
  // elements and 18 bytes are 36. The offsets come out as 0, 64 and 128, and the data section as
  // 192 bytes with the last 28 padding.
  g.tensors = {{"t0", {8, 2}, 0, std::nullopt, 64}, {"t1", {32}, 1, std::nullopt, 64}, {"q", {64}, 2, std::nullopt, 36}};
  return g;
}

std::expected<void, std::string> check(const std::string& bytes) {
  // The span borrows the caller's string, which outlives the source; nothing of it is returned but
  // the verdict.
  common::MemorySource source(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  return common::check_gguf_model(source);
}

bool ggml_reads(const fs::path& path) {
  // Reads the metadata only: with no_alloc set and no ggml context asked for, tensor data is not
  // loaded. Success means ggml can parse the file, not that libllama can run it.
  gguf_context* ctx = gguf_init_from_file(path.c_str(), gguf_init_params{true, nullptr});
  if (ctx == nullptr) return false;
  gguf_free(ctx);
  return true;
}

void write(const fs::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the file is complete before anyone
  // opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(GgufCheck, RealAndBuiltFilesPassAndGgmlReadsThem) {
  TempDir dir;
  const fs::path tiny = dir / "tiny.gguf";
  ASSERT_EQ(std::system((std::string(PYTHON3) + " " + TINY_GGUF_SCRIPT + " " + tiny.string()).c_str()), 0);
  auto file = common::FileSource::open(tiny);
  ASSERT_TRUE(file) << file.error();
  // The message after << is evaluated only on failure, so error() is never asked of a verdict that
  // passed.
  EXPECT_TRUE(common::check_gguf_model(*file)) << common::check_gguf_model(*file).error();
  EXPECT_TRUE(ggml_reads(tiny));

  write(dir / "built.gguf", good().bytes());
  EXPECT_TRUE(check(good().bytes())) << check(good().bytes()).error();
  EXPECT_TRUE(ggml_reads(dir / "built.gguf"));
  Gguf v2 = good();
  // Only the number changes: version 2 already has the 64-bit counts and lengths this writer
  // produces.
  v2.version = 2;
  EXPECT_TRUE(check(v2.bytes()));
  // The table is the installed libllama's: sorted for the lookup, with the
  // catalogue models' architectures and without the projectors' one.
  const auto known = common::llama_architectures();
  EXPECT_TRUE(std::ranges::is_sorted(known));
  for (const std::string_view arch : {"gemma3", "qwen35", "llama"}) EXPECT_TRUE(std::ranges::binary_search(known, arch)) << arch;
  EXPECT_FALSE(std::ranges::binary_search(known, std::string_view("clip")));
  // Every architecture it names passes.
  for (const std::string_view arch : common::llama_architectures()) {
    Gguf g = good();
    g.kvs[0].value = string_value(std::string(arch));
    EXPECT_TRUE(check(g.bytes())) << arch;
  }
}

// libllama loads none of these: its reader takes only GGUF, and its loader
// needs a tensor and an architecture of its own.
TEST(GgufCheck, FilesLibllamaCannotLoadAreRefused) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  Gguf no_tensors = good();
  no_tensors.tensors.clear();
  Gguf no_architecture = good();
  // The other keys move down by one and the count follows, so the file stays well formed and lacks
  // just this key.
  no_architecture.kvs.erase(no_architecture.kvs.begin());
  Gguf unknown = good();
  unknown.kvs[0].value = string_value("llama-but-not-quite");
  Gguf projector = good();
  projector.kvs[0].value = string_value("clip");
  Gguf number = good();
  number.kvs[0].value = u32_value(7);
  Gguf list = good();
  // The one element is a known name, so the refusal can only come from the value's type.
  list.kvs[0].value = strings_value({"llama"});
  Gguf long_name = good();
  long_name.kvs[0].value = string_value(std::string(65, 'a'));
  // Where two faults meet, the message shows which is found first: with neither keys nor tensors,
  // the missing tensors are reported. That header is built with an explicit length of 8 because
  // its literal contains zero bytes.
  const std::vector<Case> cases = {
      {"ggjt", "ggjt" + std::string(60, '\0'),
       "the file is in the older 'ggjt' format, which the notes engine no longer reads"},
      {"ggml", "ggml" + std::string(60, '\0'),
       "the file is in the older 'ggml' format, which the notes engine no longer reads"},
      {"ggla", "ggla" + std::string(60, '\0'),
       "the file is in the older 'ggla' format, which the notes engine no longer reads"},
      {"other magic", "FUGG" + std::string(60, '\0'), "not a GGUF file"},
      {"no tensors", no_tensors.bytes(), "the file holds no tensors"},
      {"no keys, no tensors", std::string("GGUF\x03\0\0\0", 8) + std::string(16, '\0'), "the file holds no tensors"},
      {"no architecture", no_architecture.bytes(), "the file names no model architecture (general.architecture)"},
      {"unknown architecture", unknown.bytes(),
       "architecture 'llama-but-not-quite' is not one the notes engine can run"},
      {"a projector's architecture", projector.bytes(), "architecture 'clip' is not one the notes engine can run"},
      {"architecture a number", number.bytes(), "general.architecture is not a string"},
      {"architecture a list", list.bytes(), "general.architecture is not a string"},
      {"architecture name too long", long_name.bytes(), "an architecture name of 65 bytes"},
  };
  for (const auto& c : cases) {
    const auto verdict = check(c.bytes);
    // Stops the test here, because error() may not be called on a verdict that holds a value.
    ASSERT_FALSE(verdict) << c.name;
    EXPECT_EQ(verdict.error(), "Invalid model file: " + c.error) << c.name;
  }
}

TEST(GgufCheck, DamagedFilesAreRefused) {
  struct Case {
    std::string name;
    std::function<void(Gguf&)> damage;
    std::string error;
  };
  // Each damage leaves the rest valid, so the exact message proves which rule refused it.
  // Dimensions {-8, -2} and {1, 1, 1, 1, 16} still multiply to the 16 elements of `t0`; 2^40 times
  // 2^40 overflows 64 bits; a row of 16 is half a block of 32. A cut of 29 takes the 28 padding
  // bytes and one byte of `q`, while a cut of 168 leaves 24 of the 64 bytes of `t0`.
  const std::vector<Case> cases = {
      {"version 0", [](Gguf& g) { g.version = 0; }, "GGUF version 0 is not supported"},
      {"version 1", [](Gguf& g) { g.version = 1; }, "GGUF version 1 is not supported"},
      {"version 4", [](Gguf& g) { g.version = 4; }, "GGUF version 4 is not supported"},
      {"other byte order", [](Gguf& g) { g.version = 0x03000000; }, "GGUF version 50331648 is not supported"},
      {"huge tensor count", [](Gguf& g) { g.n_tensors_told = 1ll << 40; }, "1099511627776 tensors cannot fit in the file"},
      {"negative tensor count", [](Gguf& g) { g.n_tensors_told = -1; }, "-1 tensors cannot fit in the file"},
      {"huge key count", [](Gguf& g) { g.n_kv_told = 1ll << 40; }, "1099511627776 keys cannot fit in the file"},
      {"empty key", [](Gguf& g) { g.kvs[0].key.clear(); }, "key 0 is empty"},
      {"key length past the end", [](Gguf& g) { g.kvs[1].length_told = 1ull << 50; },
       "key 1 runs past the end of the file"},
      {"string value past the end", [](Gguf& g) {
         g.kvs[0].value = [](std::string& b) {
           Gguf::u32(b, 8);
           Gguf::u64(b, 1ull << 40);
         };
       },
       "key 'general.architecture' runs past the end of the file"},
      {"string in an array past the end", [](Gguf& g) {
         // The first string is sound, so the reader has to check every element. The second length
         // is the largest 64-bit number, which would wrap if it were simply added to the position.
         g.kvs[2].value = [](std::string& b) {
           Gguf::u32(b, 9);
           Gguf::u32(b, 8);
           Gguf::u64(b, 2);
           Gguf::str(b, "a");
           Gguf::u64(b, ~0ull);
         };
       },
       "key 'tokenizer.ggml.tokens' runs past the end of the file"},
      {"array longer than the file", [](Gguf& g) {
         // 2^61 elements of four bytes make 2^63 bytes, more than a signed 64-bit size can hold.
         g.kvs[3].value = [](std::string& b) {
           Gguf::u32(b, 9);
           Gguf::u32(b, 6);
           Gguf::u64(b, 1ull << 61);
         };
       },
       "key 'tokenizer.ggml.scores' runs past the end of the file"},
      {"unknown value type", [](Gguf& g) { g.kvs[1].value = [](std::string& b) { Gguf::u32(b, 13); }; },
       "key 'general.alignment' has unknown type 13"},
      {"array of arrays", [](Gguf& g) {
         g.kvs[3].value = [](std::string& b) {
           Gguf::u32(b, 9);
           Gguf::u32(b, 9);
           Gguf::u64(b, 1);
         };
       },
       "key 'tokenizer.ggml.scores' has unknown type 9"},
      {"duplicate key", [](Gguf& g) { g.kvs[1].key = "general.architecture"; }, "key 'general.architecture' appears twice"},
      {"alignment not a power of two", [](Gguf& g) { g.kvs[1].value = u32_value(48); }, "alignment 48 is not a power of two"},
      {"alignment of another type", [](Gguf& g) { g.kvs[1].value = string_value("32"); },
       "general.alignment is not a 32-bit number"},
      {"five dimensions", [](Gguf& g) { g.tensors[0].ne = {1, 1, 1, 1, 16}; }, "tensor 't0' has 5 dimensions"},
      {"negative dimension", [](Gguf& g) { g.tensors[0].ne = {-8, -2}; }, "tensor 't0' has a negative dimension"},
      {"too many elements", [](Gguf& g) { g.tensors[0].ne = {1ll << 40, 1ll << 40}; }, "tensor 't0' has too many elements"},
      {"unknown tensor type", [](Gguf& g) { g.tensors[0].type = 99; }, "tensor 't0' has unknown type 99"},
      {"removed tensor type", [](Gguf& g) { g.tensors[0].type = 4; }, "tensor 't0' has unknown type 4"},
      {"rows of half a block", [](Gguf& g) { g.tensors[2].ne = {16}; }, "tensor 'q' rows do not fill whole blocks"},
      {"name too long", [](Gguf& g) { g.tensors[1].name = std::string(64, 'n'); }, "tensor 1 has a name of 64 bytes"},
      {"key name too long", [](Gguf& g) { g.kvs[2].key = std::string(257, 'k'); }, "key 2 has a name of 257 bytes"},
      {"duplicate tensor", [](Gguf& g) { g.tensors[1].name = "t0"; }, "tensor 't0' appears twice"},
      {"tensor offset past the end", [](Gguf& g) { g.tensors[2].offset_told = 1ull << 40; },
       "tensor 'q' is at offset 1099511627776 where 128 was expected"},
      {"tensor data cut short", [](Gguf& g) { g.cut = 29; }, "tensor 2 runs past the end of the file"},
      {"data cut inside the first tensor", [](Gguf& g) { g.cut = 128 + 40; }, "tensor 0 runs past the end of the file"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so no damage carries over to the next.
    Gguf g = good();
    c.damage(g);
    const auto verdict = check(g.bytes());
    ASSERT_FALSE(verdict) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(verdict.error().starts_with("Invalid model file: ")) << c.name << ": " << verdict.error();
    } else {
      EXPECT_EQ(verdict.error(), "Invalid model file: " + c.error) << c.name;
    }
  }
  // Every prefix that ends before the last tensor's data does is refused
  // (the last 28 bytes are its padding).
  const std::string whole = good().bytes();
  // Runs from the empty file to 515 bytes, the prefix that lacks just the last byte of `q`. The 28
  // is added to n rather than taken from the size, which keeps the unsigned arithmetic from
  // wrapping.
  for (std::size_t n = 0; n + 28 < whole.size(); ++n) EXPECT_FALSE(check(whole.substr(0, n))) << n;
  EXPECT_TRUE(check(whole.substr(0, whole.size() - 28)));
}

// The client refuses a damaged model file before it starts a sidecar: with
// no sidecar beside it, the answer is still the file's fault.
TEST(GgufCheck, TheClientRefusesADamagedModelBeforeAnySidecar) {
  TempDir dir;
  const fs::path models = dir / "data" / "models" / "summary";
  fs::create_directories(models);
  // Left empty, so that no sidecar can be found in it.
  fs::create_directories(dir / "bin");
  const fs::path file = models / "Qwen3.5-2B-Q4_K_M.gguf";
  Gguf damaged = good();
  // Only the claimed count is wrong, 2^40 tensors in a file of a few hundred bytes.
  damaged.n_tensors_told = 1ll << 40;
  write(file, damaged.bytes());
  client::ClientOptions options;
  options.helper_dir = dir / "bin";
  auto runtime = runtime::Runtime::current_thread();
  // block_on drives the client's task to its end on this thread and hands back its answer.
  const auto answer = runtime.block_on(
      client::generate_with_builtin(dir / "data", "qwen3.5:2b", "system", "user", std::nullopt, options));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Model file is corrupted: " + file.string() +
                                ". Please delete the model 'qwen3.5:2b' and download it again.");
  // Whole again, the same call gets as far as looking for the sidecar.
  write(file, good().bytes());
  const auto next = runtime.block_on(
      client::generate_with_builtin(dir / "data", "qwen3.5:2b", "system", "user", std::nullopt, options));
  // Still an error, but a later one: the model passed its check and the search for the worker
  // failed. Had the sidecar been looked for first, both calls would have given this answer.
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().find("worker is missing"), std::string::npos) << next.error();
}

}  // namespace
}  // namespace app_lib::summary::summary_engine
