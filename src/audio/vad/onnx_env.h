#pragma once
// The process's one ONNX Runtime environment, and session creation that
// keeps the library's start-up noise off standard error.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <onnxruntime_cxx_api.h>

namespace app_lib::audio::vad::detail {

Ort::Env& onnx_env();

// The first session created in the process registers the operator schemas,
// which prints hundreds of "Schema error" lines on standard error; that
// creation runs with file descriptor 2 on /dev/null (once, under a lock).
// Errors come back as ONNX Runtime's message.
std::expected<std::unique_ptr<Ort::Session>, std::string> create_session(std::span<const std::byte> model,
                                                                         const Ort::SessionOptions& options);

}  // namespace app_lib::audio::vad::detail
