#pragma once
// Shared by the fuzz targets: an invariant that fails stops the run with a
// message libFuzzer keeps next to the input that broke it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

inline void require(bool condition, const char* what) {
  if (!condition) fail(what);
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits a fuzz input at its first byte: the byte steers options, the rest
// is the text.
struct Steered {
  std::uint8_t control = 0;
  std::string_view rest;
};
inline Steered steer(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return {data[0], text(data + 1, size - 1)};
}

}  // namespace fuzz
