// The walk of an ONNX model's framing down to its tensors, run before ONNX
// Runtime reads a Parakeet model file. The first byte steers the window the
// file reader is served through; the rest is the file.
#include <algorithm>
#include <span>
#include <string>

#include "fuzz_support.h"
#include "parakeet_engine/onnx_weights.h"

namespace pe = app_lib::parakeet_engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto steered = fuzz::steer(data, size);
  const std::span<const unsigned char> file(reinterpret_cast<const unsigned char*>(steered.rest.data()),
                                            steered.rest.size());
  const auto whole = pe::check_embedded_weights(file);
  if (!whole) {
    fuzz::require(whole.error().starts_with("not a self-contained ONNX model: "), "an unexpected error text");
  }
  // Served through reads that stop short after a steered offset, the file
  // is refused, never read past its size, and never accepted unless whole.
  const std::uint64_t readable = steered.control == 0 ? file.size() : file.size() * steered.control / 256;
  const pe::ReadAt read = [&](std::uint64_t offset, std::span<unsigned char> out) {
    fuzz::require(offset <= file.size() && out.size() <= file.size() - offset, "a read past the end of the file");
    if (offset + out.size() > readable) return false;
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  };
  const auto served = pe::check_embedded_weights(file.size(), read);
  if (readable == file.size()) {
    fuzz::require(bool(served) == bool(whole), "the reader changed the answer");
  } else {
    fuzz::require(!served || whole, "accepted a file it could not read");
  }
  return 0;
}
