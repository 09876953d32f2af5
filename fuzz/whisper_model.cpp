// The layout check of whisper.cpp's legacy model file. The first byte
// steers: odd, and the rest follows a fixed whole header, mel filter bank
// and empty vocabulary, so the input lands on the tensor descriptions;
// even, and the rest is the file itself.
#include <cstring>
#include <span>
#include <string>

#include "common/model_header.h"
#include "fuzz_support.h"

namespace common = app_lib::common;

namespace {

void put32(std::string& out, std::int32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff));
}

const std::string& prefix() {
  static const std::string bytes = [] {
    std::string b;
    put32(b, 0x67676d6c);
    for (std::int32_t v : {51865, 1500, 32, 1, 1, 448, 32, 1, 1, 80, 0}) put32(b, v);
    put32(b, 80);
    put32(b, 201);
    b.append(80 * 201 * 4, '\0');
    put32(b, 0);  // no vocabulary entries
    return b;
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [control, rest] = fuzz::steer(data, size);
  const std::string file = (control & 1) ? prefix() + std::string(rest) : std::string(rest);
  common::MemorySource source(std::span(reinterpret_cast<const unsigned char*>(file.data()), file.size()));
  const auto verdict = common::check_whisper_model(source);
  if (!verdict) {
    fuzz::require(verdict.error().starts_with("Invalid model file: "), "an unexpected error text");
    return 0;
  }
  // Accepted: the magic is the legacy one and the file holds at least the
  // token embedding of the smallest vocabulary.
  fuzz::require(file.size() >= 4 && std::memcmp(file.data(), "lmgg", 4) == 0, "accepted without the legacy magic");
  fuzz::require(file.size() > 51864u * 4, "accepted a file too small to hold the token embedding");
  return 0;
}
