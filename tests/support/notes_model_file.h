#pragma once
// The smallest notes model (GGUF) the application's readiness check passes:
// version 3, "general.architecture" = "llama" and one F32 tensor of one
// element, its data padded to 32 bytes. libllama could not run it (no
// vocabulary, no layers); tests whose sidecar never reads the file use it.
// The knobs write the near misses the check refuses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fennelstow_test {

struct NotesModelShape {
  std::optional<std::string> architecture = "llama";  // none: no such key
  // The tensor count told; one tensor is described (with extra_key_length
  // the file stops before any).
  std::uint64_t tensors = 1;
  std::uint64_t extra_key_length = 0;  // a key of this length after the architecture, told only
  std::uint64_t tensor_name_length = 0;  // the first tensor's name told this long
};

// With `extra_key_length` or `tensor_name_length`, the file stops after
// that length: the caller makes the file long enough (a hole) for the
// length to be within it.
inline std::string notes_model_bytes(const NotesModelShape& shape = {}) {
  std::string b = "GGUF";
  auto u32 = [&b](std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [&b](std::uint64_t v) { b.append(reinterpret_cast<const char*>(&v), 8); };
  auto str = [&](std::string_view s) {
    u64(s.size());
    b += s;
  };
  u32(3);  // version
  u64(shape.tensors);
  u64((shape.architecture ? 1 : 0) + (shape.extra_key_length > 0 ? 1 : 0));
  if (shape.architecture) {
    str("general.architecture");
    u32(8);  // a string
    str(*shape.architecture);
  }
  if (shape.extra_key_length > 0) {
    u64(shape.extra_key_length);
    return b;
  }
  if (shape.tensor_name_length > 0) {
    u64(shape.tensor_name_length);
    return b;
  }
  if (shape.tensors > 0) {
    str("w");
    u32(1);  // dimensions
    u64(1);
    u32(0);  // F32
    u64(0);  // offset in the data
    b.append((32 - b.size() % 32) % 32, '\0');
    b.append(32, '\0');  // the tensor's 4 bytes, padded
  }
  return b;
}

inline std::string smallest_notes_model() { return notes_model_bytes(); }

}  // namespace fennelstow_test
