#pragma once
// A Parakeet token-and-duration transducer on ONNX Runtime: three sessions
// (preprocessor, encoder, decoder-joint) and the vocabulary of one model
// directory. Usable on its own (the speech worker builds one directly):
//
//   auto model = parakeet_engine::ParakeetModel::create(dir, /*quantized=*/true);
//   if (model) auto result = (*model)->transcribe_samples(samples_16khz_mono);
//
// Not thread-safe: the owner serialises every call. Calls block.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace app_lib::parakeet_engine {

inline constexpr std::string_view kModelTarget = "app_lib::parakeet_engine::model";
// One encoder frame of the model, in seconds.
inline constexpr float kFrameSeconds = 0.08f;
// Larger ids in "vocab.txt" are refused: the vocabulary is allocated up to
// the largest id, and a downloaded file must not decide that size freely.
inline constexpr std::uint64_t kMaxVocabularyId = 1u << 20;

struct ParakeetError {
  enum class Kind { ort, io, shape, input_not_found, output_not_found, tensor_shape, ort_unavailable, damaged_file };
  Kind kind = Kind::ort;
  // The input or output name for the *_not_found / tensor_shape kinds, the
  // reason for ort_unavailable, the whole text for damaged_file, otherwise
  // the cause (logged, not shown).
  std::string detail;

  // The fixed display texts ("ORT error", "Model input not found: x", ...).
  std::string display() const;
};

struct TimestampedResult {
  std::string text;
  std::vector<float> timestamps;
  std::vector<std::string> tokens;
};

struct Vocabulary {
  std::vector<std::string> tokens;  // by id, U+2581 already a space
  std::int32_t blank_idx = 0;
};

// The "vocab.txt" format: "text id" per line. Errors are Io.
std::expected<Vocabulary, ParakeetError> parse_vocabulary(std::string_view content);

// Joins token texts and normalises the spaces around word boundaries.
TimestampedResult detokenize(const Vocabulary& vocab, std::span<const std::int32_t> token_ids,
                             std::span<const std::size_t> frames);

// Index of the largest value: ties go to the later index, a NaN displaces
// the best so far; 0 for an empty list.
std::size_t argmax(std::span<const float> values);

// What one decoding step gives back: the joint output read flat, and the
// decoder state it would advance to.
struct StepOutput {
  std::vector<float> logits;
  std::vector<float> state1;
  std::vector<std::int64_t> shape1;
  std::vector<float> state2;
  std::vector<std::int64_t> shape2;
};
struct DecoderState {
  std::vector<float> state1;
  std::vector<std::int64_t> shape1;
  std::vector<float> state2;
  std::vector<std::int64_t> shape2;
};
using StepFn = std::function<std::expected<StepOutput, ParakeetError>(std::int32_t target, const DecoderState& state,
                                                                      std::span<const float> frame)>;

// Greedy decoding of one utterance over its encoder frames ([frames, width],
// row-major): the token ids and the frame of each.
struct DecodedTokens {
  std::vector<std::int32_t> tokens;
  std::vector<std::size_t> frames;
  std::size_t steps = 0;
};
std::expected<DecodedTokens, ParakeetError> greedy_decode(std::span<const float> encoder_frames, std::size_t width,
                                                          std::size_t length, std::size_t vocab_size,
                                                          std::int32_t blank_idx, DecoderState initial,
                                                          const StepFn& step);

class ParakeetModel {
 public:
  // Builds the encoder, decoder-joint and preprocessor sessions (the first
  // two from their ".int8.onnx" files when `quantized` and present), then
  // reads the vocabulary. Each file is read once and checked, and the
  // session built from those bytes (model_files.h).
  static std::expected<std::unique_ptr<ParakeetModel>, ParakeetError> create(const std::filesystem::path& model_dir,
                                                                             bool quantized);
  ~ParakeetModel();
  ParakeetModel(const ParakeetModel&) = delete;
  ParakeetModel& operator=(const ParakeetModel&) = delete;

  // 16 kHz mono samples of one utterance.
  std::expected<TimestampedResult, ParakeetError> transcribe_samples(std::span<const float> samples);
  // waveforms is [batch, samples] row-major; one result per utterance.
  std::expected<std::vector<TimestampedResult>, ParakeetError> recognize_batch(std::span<const float> waveforms,
                                                                               std::span<const std::int64_t> lens);
  // The decoding loop alone over encoder output [frames, width] (benchmarks).
  std::expected<DecodedTokens, ParakeetError> decode_frames(std::span<const float> frames, std::size_t width,
                                                            std::size_t length);

  std::size_t vocab_size() const noexcept { return vocab_.tokens.size(); }
  std::int32_t blank_idx() const noexcept { return vocab_.blank_idx; }
  const Vocabulary& vocabulary() const noexcept { return vocab_; }

 private:
  struct Sessions;
  ParakeetModel(std::unique_ptr<Sessions> sessions, Vocabulary vocab);

  std::expected<DecoderState, ParakeetError> create_decoder_state() const;
  std::expected<StepOutput, ParakeetError> decode_step(std::int32_t target, const DecoderState& state,
                                                       std::span<const float> frame) const;

  std::unique_ptr<Sessions> sessions_;
  Vocabulary vocab_;
};

}  // namespace app_lib::parakeet_engine
