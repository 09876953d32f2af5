#include "audio/vad/onnx_env.h"

#include <exception>

#include "common/quiet_stderr.h"

namespace app_lib::audio::vad::detail {
namespace {

std::expected<std::unique_ptr<Ort::Session>, std::string> make_session(std::span<const std::byte> model,
                                                                       const Ort::SessionOptions& options) {
  try {
    return std::make_unique<Ort::Session>(onnx_env(), model.data(), model.size(), options);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

Ort::Env& onnx_env() {
  // Created on first use, which happens inside create_session's quiet window.
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "fennelstow");
  return env;
}

std::expected<std::unique_ptr<Ort::Session>, std::string> create_session(std::span<const std::byte> model,
                                                                         const Ort::SessionOptions& options) {
  std::expected<std::unique_ptr<Ort::Session>, std::string> session = std::unexpected(std::string());
  // A model that failed to load may not have reached the schema
  // registration, so the next attempt is quieted again.
  common::run_quiet_until_done([&] {
    try {
      onnx_env();
    } catch (const std::exception& e) {
      session = std::unexpected(std::string(e.what()));
      return false;
    }
    session = make_session(model, options);
    return session.has_value();
  });
  return session;
}

}  // namespace app_lib::audio::vad::detail
