/*
 * Turns audio samples into timestamped text with three ONNX Runtime sessions: a preprocessor, an
 * encoder, and a decoder that is called once per decoding step. create loads the sessions and the
 * vocabulary before it constructs the model. transcribe_samples passes its audio as a batch of one
 * to recognize_batch, which runs the first two sessions, cuts the encoder output into utterances
 * and sends each through greedy_decode and decode_step, then to detokenize. Sessions and
 * vocabulary are shared by all utterances, while decoder state starts at zero for each. ONNX
 * Runtime exceptions are caught close to the calls and returned as ParakeetError.
 */
#include "parakeet_engine/model.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <charconv>
#include <format>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/model_header.h"
#include "common/quiet_stderr.h"
#include "parakeet_engine/model_files.h"
#include "parakeet_engine/onnx_weights.h"

namespace app_lib::parakeet_engine {

namespace {

namespace fs = std::filesystem;
namespace log = common::log;
constexpr std::string_view kTarget = kModelTarget;

ParakeetError make(ParakeetError::Kind kind, std::string detail = {}) { return ParakeetError{kind, std::move(detail)}; }
ParakeetError ort_error(const std::exception& error) { return make(ParakeetError::Kind::ort, error.what()); }
ParakeetError shape_error(std::string detail) { return make(ParakeetError::Kind::shape, std::move(detail)); }

// --- ONNX Runtime --------------------------------------------------------------

Ort::Env& ort_env() {
  // Built on the first call and kept until the process exits. Sessions depend on the environment
  // they were created with, so it has to outlive them, which a static does.
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "parakeet");
  return env;
}

std::string element_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "Float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "Float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "Int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "Int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "Int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "Uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "Float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "Bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "String";
    // An element type not listed above still prints its enum number, so the message identifies it.
    default: return std::format("Element({})", static_cast<int>(type));
  }
}

// {1, 128, -1} becomes "[1, 128, -1]" and an empty shape becomes "[]".
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += std::format("{}{}", i == 0 ? "" : ", ", shape[i]);
  return out + "]";
}

std::string type_debug(const Ort::TypeInfo& info) {
  // Tensor details can be asked only of a tensor type, so other kinds are reported by number
  // before that call.
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) return std::format("NonTensor({})", static_cast<int>(info.GetONNXType()));
  auto tensor = info.GetTensorTypeAndShapeInfo();
  return std::format("Tensor {{ ty: {}, dimensions: {} }}", element_name(tensor.GetElementType()),
                     shape_text(tensor.GetShape()));
}

// One graph input as recorded at load time. The shape stays empty when the input is not a tensor,
// and an axis whose size the graph leaves open is -1.
struct Declared {
  std::string name;
  bool tensor = false;
  std::vector<std::int64_t> shape;
};

struct SessionInfo {
  std::unique_ptr<Ort::Session> session;
  std::vector<Declared> inputs;
  std::vector<std::string> outputs;

  bool has_output(std::string_view name) const { return std::ranges::find(outputs, name) != outputs.end(); }
  // The pointer refers into the inputs vector, so it holds only while that vector is unchanged. It
  // is null when no input has the name.
  const Declared* input(std::string_view name) const {
    for (const auto& d : inputs) {
      if (d.name == name) return &d;
    }
    return nullptr;
  }
};

// Picks the file, reads and checks its bytes, builds the session from them, then records the input
// and output names that later lookups use. With quantized set, a missing ".int8.onnx" file falls
// back to the plain ".onnx" one.
std::expected<SessionInfo, ParakeetError> init_session(const fs::path& dir, std::string_view base, bool quantized) {
  fs::path file;
  if (quantized) {
    const fs::path int8 = dir / (std::string(base) + ".int8.onnx");
    std::error_code ec;
    // The error_code overload does not throw on a file system error. A failed query counts as
    // absence and leads to the regular model.
    const auto status = fs::status(int8, ec);
    if (!ec && fs::exists(status)) {
      file = int8;
      log::info(kTarget, "Loading quantized Parakeet model from {}...", file.filename().string());
    } else {
      file = dir / (std::string(base) + ".onnx");
      log::info(kTarget, "Quantized model not found, loading regular Parakeet model from {}...",
                file.filename().string());
    }
  } else {
    file = dir / (std::string(base) + ".onnx");
    log::info(kTarget, "Loading Parakeet model from {}...", file.filename().string());
  }
  // The file is read once, checked, and the session built from those same
  // bytes: ONNX Runtime never opens a path, so a file renamed over this one
  // after the check, or a weight naming another file, is never read.
  auto bytes = read_checked_onnx(file);
  // The fallback is decided by existence alone: a quantized file that exists but is refused here
  // ends the load, and the regular file is not tried.
  if (!bytes) {
    log::warn(kTarget, "Refused Parakeet model file {}: {}", file.filename().string(), bytes.error().detail);
    return std::unexpected(std::move(bytes.error()));
  }
  run_after_check_hook(file);
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // The CPU execution provider is the default; no other is appended.
    options.SetExecutionMode(ExecutionMode::ORT_PARALLEL);
    SessionInfo info;
    Ort::Env& env = ort_env();
    // The inner try covers only session construction, so a model ONNX Runtime cannot load is
    // reported as a damaged file. Failures in setting options or querying names reach the outer
    // catch and become a plain ort error.
    try {
      common::run_quiet_until_done([&] {
        info.session = std::make_unique<Ort::Session>(env, bytes->data.get(), bytes->size, options);
        return true;
      });
    } catch (const std::exception& error) {
      log::warn(kTarget, "ONNX Runtime refused {}: {}", file.filename().string(), error.what());
      return std::unexpected(damaged_file(file, "ONNX Runtime cannot read it"));
    }
    // The session is complete, so the file's bytes are freed here rather than held while the
    // metadata is read. The buffer must not be released any earlier, because the constructor reads
    // from it.
    bytes->data.reset();
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < info.session->GetInputCount(); ++i) {
      Declared declared;
      // The allocated name is a temporary that frees its memory at the end of this statement, so
      // it is copied into a std::string.
      declared.name = info.session->GetInputNameAllocated(i, allocator).get();
      auto type = info.session->GetInputTypeInfo(i);
      declared.tensor = type.GetONNXType() == ONNX_TYPE_TENSOR;
      // create_decoder_state sizes its buffers from this shape. A non-tensor input keeps an empty
      // one.
      if (declared.tensor) declared.shape = type.GetTensorTypeAndShapeInfo().GetShape();
      log::info(kTarget, "Parakeet Model '{}' input: name={}, type={}", file.filename().string(), declared.name,
                type_debug(type));
      info.inputs.push_back(std::move(declared));
    }
    for (std::size_t i = 0; i < info.session->GetOutputCount(); ++i) {
      info.outputs.emplace_back(info.session->GetOutputNameAllocated(i, allocator).get());
    }
    return info;
  } catch (const std::exception& error) {
    log::debug(kTarget, "ONNX Runtime refused {}: {}", file.filename().string(), error.what());
    return std::unexpected(ort_error(error));
  }
}

Ort::MemoryInfo& cpu_memory() {
  static Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return info;
}

template <class T>
Ort::Value tensor(std::vector<T>& data, const std::vector<std::int64_t>& shape) {
  // The tensor is a view over data, not a copy, so the vector must stay alive and must not be
  // resized until the run that uses the tensor has ended. Taking a non-const reference keeps
  // callers from passing a temporary.
  return Ort::Value::CreateTensor<T>(cpu_memory(), data.data(), data.size(), shape.data(), shape.size());
}

template <class T>
constexpr ONNXTensorElementDataType element_of() {
  // Only float is told apart, and any other T maps to Int64, so take must be used with float or
  // std::int64_t alone.
  if constexpr (std::is_same_v<T, float>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  else return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
}

// An owned copy of an output tensor, its element type checked first.
template <class T>
std::expected<std::pair<std::vector<T>, std::vector<std::int64_t>>, ParakeetError> take(Ort::Value& value,
                                                                                       std::string_view name) {
  try {
    if (!value.IsTensor()) return std::unexpected(make(ParakeetError::Kind::ort, std::format("{} is not a tensor", name)));
    auto info = value.GetTensorTypeAndShapeInfo();
    // The typed data pointer below is a plain reinterpretation of the buffer, so a mismatched
    // element type would yield meaningless numbers instead of an error.
    if (info.GetElementType() != element_of<T>()) {
      return std::unexpected(make(ParakeetError::Kind::ort,
                                  std::format("{} holds {}", name, element_name(info.GetElementType()))));
    }
    const std::size_t count = info.GetElementCount();
    const T* data = value.GetTensorData<T>();
    // Copying the values and the shape lets the result outlive the Ort::Value that owns the
    // buffer.
    return std::pair{std::vector<T>(data, data + count), info.GetShape()};
  } catch (const std::exception& error) {
    return std::unexpected(ort_error(error));
  }
}

std::expected<std::vector<Ort::Value>, ParakeetError> run(const SessionInfo& info,
                                                          std::span<const char* const> input_names,
                                                          std::vector<Ort::Value>& inputs,
                                                          std::span<const char* const> output_names) {
  // Checking the outputs first gives a distinct output_not_found error that carries the name.
  // Input names are not checked here, so a wrong one surfaces as an ort error from Run.
  for (const char* name : output_names) {
    if (!info.has_output(name)) return std::unexpected(make(ParakeetError::Kind::output_not_found, name));
  }
  try {
    // The input count comes from inputs alone, so input_names must hold at least as many entries,
    // in the same order as the tensors. Outputs come back in the order of output_names, and
    // callers index them by that position.
    return info.session->Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                             output_names.data(), output_names.size());
  } catch (const std::exception& error) {
    return std::unexpected(ort_error(error));
  }
}

// Multiplies the axes, for example {1, 512, 100} to 51200. It returns false on a negative axis or
// on overflow, and then leaves out untouched.
bool checked_product(const std::vector<std::int64_t>& shape, std::size_t& out) {
  std::size_t total = 1;
  for (auto d : shape) {
    if (d < 0) return false;
    // Dividing the limit tests for overflow before it can happen: with a 64-bit size_t, a total of
    // 2^40 and an axis of 2^30 are refused because SIZE_MAX / 2^30 is below 2^40. A zero axis
    // skips the test, as it cannot be a divisor.
    if (d != 0 && total > SIZE_MAX / static_cast<std::size_t>(d)) return false;
    total *= static_cast<std::size_t>(d);
  }
  out = total;
  return true;
}

}  // namespace



// Walks the frames with index t, asking step for scores and taking the best token each time.
// encoder_frames must be laid out frame by frame, with width values each. An error from step ends
// the decode and drops the tokens gathered so far.
std::expected<DecodedTokens, ParakeetError> greedy_decode(std::span<const float> encoder_frames, std::size_t width,
                                                          std::size_t length, std::size_t vocab_size,
                                                          std::int32_t blank_idx, DecoderState state,
                                                          const StepFn& step) {
  // The zero test comes first to protect the division. Dividing instead of computing length *
  // width cannot overflow, and it guarantees that each subspan below stays inside the buffer.
  if (width == 0 || encoder_frames.size() / width < length) {
    return std::unexpected(shape_error(std::format("encoded length {} exceeds the encoder output", length)));
  }
  DecodedTokens out;
  std::size_t t = 0;
  // Counts tokens emitted since t last moved, which bounds the work done on one frame.
  int emitted = 0;
  // Decoding starts with blank as the previous token. Later this holds the last token that was not
  // blank, since a blank does not replace it.
  std::int32_t target = blank_idx;
  while (t < length) {
    auto frame = encoder_frames.subspan(t * width, width);
    auto next = step(target, state, frame);
    if (!next) return std::unexpected(std::move(next.error()));
    ++out.steps;
    const std::span<const float> logits = next->logits;
    // Scores beyond vocab_size are duration scores. With a vocabulary of 3 and 8 scores, the first
    // 3 choose the token and the remaining 5 choose a duration from 0 to 4.
    const bool has_duration = logits.size() > vocab_size;
    const auto token_part = has_duration ? logits.first(vocab_size) : logits;
    const auto token =
        token_part.empty() ? blank_idx : static_cast<std::int32_t>(argmax(token_part));
    // State advances only when a token is emitted. After a blank, the state returned by step is
    // discarded, and the next frame is tried with the same state and the same target.
    if (token != blank_idx) {
      state.state1 = std::move(next->state1);
      state.shape1 = std::move(next->shape1);
      state.state2 = std::move(next->state2);
      state.shape2 = std::move(next->shape2);
      out.tokens.push_back(token);
      // The frame index is stored before t moves, so tokens and frames stay parallel and each
      // token carries the frame it was found on.
      out.frames.push_back(t);
      target = token;
      ++emitted;
    }
    bool stay_rule = true;
    if (has_duration) {
      const std::size_t d = argmax(logits.subspan(vocab_size));
      // A duration of 1 to 4 jumps that many frames, for blanks as well as tokens: at t = 10 a
      // duration of 2 continues at 12. A jump may pass length, which simply ends the loop. A
      // larger index moves by a single frame.
      if (d >= 1 && d <= 4) {
        emitted = 0;
        t += d;
        stay_rule = false;
      } else if (d > 4) {
        emitted = 0;
        t += 1;
        stay_rule = false;
      }
    }
    // Reached when there are no duration scores or the duration is 0. A blank moves on at once,
    // while a token stays on the frame so that more can follow, up to three. Without that limit, a
    // model that kept emitting tokens with duration 0 would never leave the loop.
    if (stay_rule && (token == blank_idx || emitted >= 3)) {
      emitted = 0;
      t += 1;
    }
  }
  return out;
}

// --- ParakeetModel -------------------------------------------------------------

struct ParakeetModel::Sessions {
  SessionInfo encoder;
  SessionInfo decoder_joint;
  SessionInfo preprocessor;
};

ParakeetModel::ParakeetModel(std::unique_ptr<Sessions> sessions, Vocabulary vocab)
    : sessions_(std::move(sessions)), vocab_(std::move(vocab)) {}

// Defined here, where Sessions is a complete type, because destroying the unique_ptr that holds it
// requires that.
ParakeetModel::~ParakeetModel() {
  log::debug(kTarget, "Dropping ParakeetModel with {} vocab tokens", vocab_.tokens.size());
}

// Loads everything into locals and returns at the first failure, so a partly loaded model is not
// handed out.
std::expected<std::unique_ptr<ParakeetModel>, ParakeetError> ParakeetModel::create(const fs::path& model_dir,
                                                                                   bool quantized) {
  auto sessions = std::make_unique<Sessions>();
  auto encoder = init_session(model_dir, "encoder-model", quantized);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  sessions->encoder = std::move(*encoder);
  auto decoder = init_session(model_dir, "decoder_joint-model", quantized);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  sessions->decoder_joint = std::move(*decoder);
  // The preprocessor is loaded unquantized whatever the caller asked for.
  auto preprocessor = init_session(model_dir, "nemo128", false);
  if (!preprocessor) return std::unexpected(std::move(preprocessor.error()));
  sessions->preprocessor = std::move(*preprocessor);

  auto vocab = read_vocabulary(model_dir / "vocab.txt");
  if (!vocab) return std::unexpected(std::move(vocab.error()));
  log::info(kTarget, "Loaded Parakeet vocabulary with {} tokens, blank_idx={}", vocab->tokens.size(), vocab->blank_idx);
  return std::unique_ptr<ParakeetModel>(new ParakeetModel(std::move(sessions), std::move(*vocab)));
}

// Builds the two zeroed states a decode begins with, sized from the shapes the decoder graph
// declares for them.
std::expected<DecoderState, ParakeetError> ParakeetModel::create_decoder_state() const {
  DecoderState state;
  auto make_state = [this](std::string_view name, std::vector<float>& data,
                           std::vector<std::int64_t>& shape) -> std::expected<void, ParakeetError> {
    const Declared* declared = sessions_->decoder_joint.input(name);
    if (declared == nullptr) return std::unexpected(make(ParakeetError::Kind::input_not_found, std::string(name)));
    // A state must be three-dimensional with fixed first and last sizes:
    // a symbolic size (-1) cannot be allocated.
    if (!declared->tensor || declared->shape.size() < 3 || declared->shape[0] <= 0 || declared->shape[2] <= 0 ||
        declared->shape[0] > (1 << 16) || declared->shape[2] > (1 << 16)) {
      return std::unexpected(make(ParakeetError::Kind::tensor_shape, std::string(name)));
    }
    // The middle axis is the batch, fixed at 1 because utterances are decoded singly. A declared
    // shape of {2, -1, 640} gives {2, 1, 640} and 1280 zeros. The 65536 cap on both outer sizes
    // keeps their product within 64 bits.
    shape = {declared->shape[0], 1, declared->shape[2]};
    data.assign(static_cast<std::size_t>(declared->shape[0] * declared->shape[2]), 0.0f);
    return {};
  };
  if (auto ok = make_state("input_states_1", state.state1, state.shape1); !ok) return std::unexpected(ok.error());
  if (auto ok = make_state("input_states_2", state.state2, state.shape2); !ok) return std::unexpected(ok.error());
  return state;
}

// Runs the decoder once for one frame and one previous token. The caller's state is only read. The
// new state is returned beside the scores, and greedy_decode decides whether to keep it.
std::expected<StepOutput, ParakeetError> ParakeetModel::decode_step(std::int32_t target, const DecoderState& state,
                                                                    std::span<const float> frame) const {
  log::trace(kTarget, "Running Parakeet decoder inference...");
  std::vector<float> encoder_outputs(frame.begin(), frame.end());
  std::vector<std::int32_t> targets{target};
  std::vector<std::int32_t> target_length{1};
  // Tensors are made over mutable vectors, and state is const here, so both states are copied.
  // These locals must live until the run below returns.
  std::vector<float> s1 = state.state1;
  std::vector<float> s2 = state.state2;
  static constexpr const char* kInputs[] = {"encoder_outputs", "targets", "target_length", "input_states_1",
                                            "input_states_2"};
  static constexpr const char* kOutputs[] = {"outputs", "output_states_1", "output_states_2"};
  std::vector<Ort::Value> inputs;
  try {
    // One batch entry, width values, one time step. The order of the tensors must match kInputs.
    inputs.push_back(tensor(encoder_outputs, {1, static_cast<std::int64_t>(frame.size()), 1}));
    inputs.push_back(tensor(targets, {1, 1}));
    inputs.push_back(tensor(target_length, {1}));
    inputs.push_back(tensor(s1, state.shape1));
    inputs.push_back(tensor(s2, state.shape2));
  } catch (const std::exception& error) {
    return std::unexpected(ort_error(error));
  }
  auto outputs = run(sessions_->decoder_joint, kInputs, inputs, kOutputs);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  auto logits = take<float>((*outputs)[0], "outputs");
  if (!logits) return std::unexpected(std::move(logits.error()));
  log::trace(kTarget, "Parakeet Logits shape: {}, vocab_size: {}", shape_text(logits->second), vocab_.tokens.size());
  const auto& shape = logits->second;
  if (shape.empty()) return std::unexpected(shape_error("the joint output has no axis"));
  StepOutput out;
  // The first index of the first axis, read flat.
  const std::size_t rows = shape[0] > 0 ? static_cast<std::size_t>(shape[0]) : 0;
  if (rows == 0) return std::unexpected(shape_error("the joint output is empty"));
  // Keeps the first of rows equal slices: a shape of [2, 5] holds 10 values, of which the first 5
  // are kept. If a later axis is zero the result is empty, which greedy_decode treats as a blank.
  out.logits.assign(logits->first.begin(), logits->first.begin() + static_cast<std::ptrdiff_t>(logits->first.size() / rows));
  auto next1 = take<float>((*outputs)[1], "output_states_1");
  if (!next1) return std::unexpected(std::move(next1.error()));
  auto next2 = take<float>((*outputs)[2], "output_states_2");
  if (!next2) return std::unexpected(std::move(next2.error()));
  // These shapes are fed back as the input shapes of the next step, so a wrong rank is caught
  // here.
  if (next1->second.size() != 3 || next2->second.size() != 3) {
    return std::unexpected(shape_error("a decoder state is not three-dimensional"));
  }
  out.state1 = std::move(next1->first);
  out.shape1 = std::move(next1->second);
  out.state2 = std::move(next2->first);
  out.shape2 = std::move(next2->second);
  return out;
}

// Creating the state anew on each call keeps one utterance from influencing the next. The
// vocabulary size passed on is the point where greedy_decode splits token scores from duration
// scores.
std::expected<DecodedTokens, ParakeetError> ParakeetModel::decode_frames(std::span<const float> frames,
                                                                         std::size_t width, std::size_t length) {
  auto state = create_decoder_state();
  if (!state) return std::unexpected(std::move(state.error()));
  return greedy_decode(frames, width, length, vocab_.tokens.size(), vocab_.blank_idx, std::move(*state),
                       [this](std::int32_t target, const DecoderState& s, std::span<const float> frame) {
                         return decode_step(target, s, frame);
                       });
}

// waveforms holds the utterances end to end in rows of equal size, and lens gives one length per
// row. A failure in one utterance fails the whole batch.
std::expected<std::vector<TimestampedResult>, ParakeetError> ParakeetModel::recognize_batch(
    std::span<const float> waveforms, std::span<const std::int64_t> lens) {
  const std::size_t batch = lens.size();
  // The batch test guards the remainder from a zero divisor. With 32000 samples and 2 lengths, the
  // tensor below is [2, 16000].
  if (batch == 0 || waveforms.size() % batch != 0) return std::unexpected(shape_error("waveforms do not fit the batch"));
  // Preprocessor.
  log::trace(kTarget, "Running Parakeet preprocessor inference...");
  std::vector<float> wave(waveforms.begin(), waveforms.end());
  std::vector<std::int64_t> wave_lens(lens.begin(), lens.end());
  std::vector<Ort::Value> inputs;
  try {
    inputs.push_back(tensor(wave, {static_cast<std::int64_t>(batch), static_cast<std::int64_t>(waveforms.size() / batch)}));
    inputs.push_back(tensor(wave_lens, {static_cast<std::int64_t>(batch)}));
  } catch (const std::exception& error) {
    return std::unexpected(ort_error(error));
  }
  static constexpr const char* kPreIn[] = {"waveforms", "waveforms_lens"};
  static constexpr const char* kPreOut[] = {"features", "features_lens"};
  auto pre = run(sessions_->preprocessor, kPreIn, inputs, kPreOut);
  if (!pre) return std::unexpected(std::move(pre.error()));
  auto features = take<float>((*pre)[0], "features");
  if (!features) return std::unexpected(std::move(features.error()));
  auto features_lens = take<std::int64_t>((*pre)[1], "features_lens");
  if (!features_lens) return std::unexpected(std::move(features_lens.error()));

  // Encoder.
  log::trace(kTarget, "Running Parakeet encoder inference...");
  // The old tensors view the waveform buffers. They are dropped so that the encoder receives just
  // the two feature tensors, in the order of kEncIn.
  inputs.clear();
  try {
    inputs.push_back(tensor(features->first, features->second));
    inputs.push_back(tensor(features_lens->first, features_lens->second));
  } catch (const std::exception& error) {
    return std::unexpected(ort_error(error));
  }
  static constexpr const char* kEncIn[] = {"audio_signal", "length"};
  static constexpr const char* kEncOut[] = {"outputs", "encoded_lengths"};
  auto enc = run(sessions_->encoder, kEncIn, inputs, kEncOut);
  if (!enc) return std::unexpected(std::move(enc.error()));
  auto encoded = take<float>((*enc)[0], "outputs");
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  auto encoded_lengths = take<std::int64_t>((*enc)[1], "encoded_lengths");
  if (!encoded_lengths) return std::unexpected(std::move(encoded_lengths.error()));
  const auto& shape = encoded->second;
  std::size_t count = 0;
  // The match between the shape and the number of values is what keeps the pointer arithmetic in
  // the loop below inside the buffer.
  if (shape.size() != 3 || !checked_product(shape, count) || count != encoded->first.size()) {
    return std::unexpected(shape_error("the encoder output is not [batch, width, frames]"));
  }
  const auto b_count = static_cast<std::size_t>(shape[0]);
  const auto width = static_cast<std::size_t>(shape[1]);
  const auto frames = static_cast<std::size_t>(shape[2]);

  std::vector<TimestampedResult> results;
  // Taking the smaller count avoids reading past either output. The number of results can
  // therefore be lower than the batch size.
  const std::size_t utterances = std::min(b_count, encoded_lengths->first.size());
  // One buffer serves all utterances, and the transpose overwrites it completely each time.
  std::vector<float> rows(frames * width);
  for (std::size_t b = 0; b < utterances; ++b) {
    // [width, frames] to [frames, width].
    const float* source = encoded->first.data() + b * width * frames;
    // greedy_decode needs the values of a frame side by side, but the encoder stores each feature
    // across time. With width 2 and 3 frames, the value for d = 1, t = 0 moves from index 3 to
    // index 1.
    for (std::size_t d = 0; d < width; ++d) {
      for (std::size_t t = 0; t < frames; ++t) rows[t * width + d] = source[d * frames + t];
    }
    const std::int64_t length = encoded_lengths->first[b];
    // Testing for a negative length first makes the unsigned comparison meaningful. The bound
    // keeps decoding within the frames the encoder produced.
    if (length < 0 || static_cast<std::uint64_t>(length) > frames) {
      return std::unexpected(
          shape_error(std::format("encoded length {} outside the {} encoder frames", length, frames)));
    }
    auto decoded = decode_frames(rows, width, static_cast<std::size_t>(length));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (length == 0 || decoded->tokens.empty()) {
      log::debug(kTarget,
                 "Parakeet decoded zero tokens (all blank) for audio with {} encoding timesteps - audio may be too "
                 "short or low energy",
                 length);
    }
    // An utterance without tokens still adds a result, so positions in results match positions in
    // the batch.
    results.push_back(detokenize(vocab_, decoded->tokens, decoded->frames));
  }
  return results;
}

std::expected<TimestampedResult, ParakeetError> ParakeetModel::transcribe_samples(std::span<const float> samples) {
  const std::int64_t n = static_cast<std::int64_t>(samples.size());
  const std::int64_t lens[] = {n};
  auto results = recognize_batch(samples, lens);
  if (!results) return std::unexpected(std::move(results.error()));
  // front() needs an element, and recognize_batch can succeed with none when the encoder reports
  // no utterances.
  if (results->empty()) return std::unexpected(make(ParakeetError::Kind::io, "No transcription result returned"));
  return std::move(results->front());
}

}  // namespace app_lib::parakeet_engine
