// Speech probabilities from the Silero VAD v5 model on ONNX Runtime.
//
// The model scores windows of 512 samples at 16 kHz, each preceded by the 64
// samples before it as context, and carries a recurrent state from one
// window to the next. Our frames are 480 samples, so each frame is scored on
// the latest 576 samples of the stream (the frame and the 96 samples before
// it; zeros before the stream's start), and the state is carried from frame
// to frame. Without the context the graph still runs but its probabilities
// trail the audio by about half a second.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <format>
#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "audio/vad.h"
#include "audio/vad/onnx_env.h"
#include "audio/vad/silero_model.h"

namespace app_lib::audio::vad {
namespace {

constexpr std::size_t kModelWindow = 512;
constexpr std::size_t kContext = 64;
constexpr std::size_t kStateSize = 2 * 1 * 128;
constexpr std::array<const char*, 3> kInputNames{"input", "state", "sr"};
constexpr std::array<const char*, 2> kOutputNames{"output", "stateN"};

class SileroSource final : public SpeechProbabilitySource {
 public:
  explicit SileroSource(std::unique_ptr<Ort::Session> session)
      : session_(std::move(session)), memory_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)) {}

  std::expected<float, std::string> probability(std::span<const float> frame) override {
    if (frame.size() != kFrameSamples) {
      return std::unexpected(std::format("a frame must hold {} samples, not {}", kFrameSamples, frame.size()));
    }
    // Slide the window by one frame.
    std::shift_left(window_.begin(), window_.end(), static_cast<std::ptrdiff_t>(frame.size()));
    std::ranges::copy(frame, window_.end() - static_cast<std::ptrdiff_t>(frame.size()));
    try {
      const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(window_.size())};
      const std::array<std::int64_t, 3> state_shape{2, 1, 128};
      std::array<Ort::Value, 3> inputs{
          Ort::Value::CreateTensor<float>(memory_, window_.data(), window_.size(), input_shape.data(),
                                          input_shape.size()),
          Ort::Value::CreateTensor<float>(memory_, state_.data(), state_.size(), state_shape.data(),
                                          state_shape.size()),
          Ort::Value::CreateTensor<std::int64_t>(memory_, &sample_rate_, 1, nullptr, 0)};
      auto outputs = session_->Run(Ort::RunOptions{nullptr}, kInputNames.data(), inputs.data(), inputs.size(),
                                   kOutputNames.data(), kOutputNames.size());
      if (outputs.size() != 2 || outputs[1].GetTensorTypeAndShapeInfo().GetElementCount() != kStateSize ||
          outputs[0].GetTensorTypeAndShapeInfo().GetElementCount() < 1) {
        return std::unexpected(std::string("unexpected Silero VAD output shape"));
      }
      const float* next_state = outputs[1].GetTensorData<float>();
      std::copy(next_state, next_state + kStateSize, state_.begin());
      return outputs[0].GetTensorData<float>()[0];
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

 private:
  std::unique_ptr<Ort::Session> session_;
  Ort::MemoryInfo memory_;
  std::array<float, kContext + kModelWindow> window_{};
  std::array<float, kStateSize> state_{};
  std::int64_t sample_rate_ = kVadSampleRate;
};

}  // namespace

std::expected<std::unique_ptr<SpeechProbabilitySource>, std::string> make_silero_source() {
  std::expected<std::unique_ptr<Ort::Session>, std::string> session;
  try {
    Ort::SessionOptions options;
    // One frame is a small graph: extra threads cost more than they give.
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    session = detail::create_session(detail::silero_model_bytes(), options);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!session) return std::unexpected(std::move(session.error()));
  try {
    auto& s = **session;
    if (s.GetInputCount() != kInputNames.size() || s.GetOutputCount() != kOutputNames.size()) {
      return std::unexpected(std::string("the Silero VAD model has unexpected inputs or outputs"));
    }
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < kInputNames.size(); ++i) {
      if (s.GetInputNameAllocated(i, allocator).get() != std::string_view(kInputNames[i])) {
        return std::unexpected(std::string("the Silero VAD model has unexpected inputs or outputs"));
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::make_unique<SileroSource>(std::move(*session));
}

}  // namespace app_lib::audio::vad
