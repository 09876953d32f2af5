#pragma once
// Whether an ONNX model file holds all of its weights itself. ONNX Runtime
// reads a tensor marked as external from whatever file the model names, an
// absolute path or one out of the model's folder included; a downloaded
// model must not choose which file the application reads. The check walks
// the protobuf's framing down to every tensor (initializers, constants in
// node attributes, subgraphs, functions) and skips tensor data unread, so a
// large model costs a few reads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace app_lib::parakeet_engine {

// Reads `out.size()` bytes at `offset`; false when they cannot all be read.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<unsigned char> out)>;

// Errors: a tensor whose data lies in another file, or framing that is not
// a protobuf message (a length past its end, a bad wire type, nesting too
// deep). The text says which.
std::expected<void, std::string> check_embedded_weights(std::uint64_t size, const ReadAt& read);
std::expected<void, std::string> check_embedded_weights(std::span<const unsigned char> bytes);
std::expected<void, std::string> check_embedded_weights(const std::filesystem::path& file);

// The check a model file passes before it is loaded or listed as
// available: the above, and the file holds a graph, and every tensor's raw
// data is exactly as long as its dimensions and element type call for.
std::expected<void, std::string> check_onnx_model(std::uint64_t size, const ReadAt& read);
std::expected<void, std::string> check_onnx_model(std::span<const unsigned char> bytes);
std::expected<void, std::string> check_onnx_model(const std::filesystem::path& file);

}  // namespace app_lib::parakeet_engine
