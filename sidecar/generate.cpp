/*
 * Turns one request into completion text with libllama on the CPU. The model file is opened and
 * checked first, then loaded through its descriptor; the prompt is tokenized, its length is held
 * against the context size, and it is evaluated in batches. After that a loop samples a token,
 * tests it against the end and stop conditions, appends its text and feeds it back to the context.
 * prepare_backends has to run before generate, and failures come back as error strings.
 */
#include "generate.h"

#include <sys/stat.h>

#include <ggml-backend.h>
#include <llama.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <format>
#include <optional>
#include <string>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "common/model_header.h"
#include "summary/summary_engine/models.h"

namespace llama_helper {

namespace {

namespace models = app_lib::summary::summary_engine::models;

constexpr std::int32_t kDefaultMaxTokens = 4096;
// A fixed seed, so that drawing at a temperature above zero repeats for the same probabilities.
constexpr std::uint32_t kSeed = 0x5EED;
constexpr std::uint32_t kBatch = 512;
constexpr unsigned kMaxThreads = 4;
constexpr std::uint64_t kSingleThreadParams = 20'000'000;

// The three deleters serve unique_ptrs that generate declares in the order model, context,
// sampler. Destruction runs in reverse, so the context is freed before the model it was built
// from.
struct ModelFree {
  void operator()(llama_model* model) const { llama_model_free(model); }
};
struct ContextFree {
  void operator()(llama_context* context) const { llama_free(context); }
};
struct SamplerFree {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};

// Installed as the library's log callback, it swallows each message.
void discard_log(ggml_log_level, const char*, void*) {}

// Tokens of one piece of text; `special` lets control tokens through.
std::expected<std::vector<llama_token>, std::string> tokenize(const llama_vocab* vocab, std::string_view text,
                                                              bool add_bos, bool special) {
  // The library takes the length as a 32-bit int, so a longer text would be narrowed to a wrong
  // length by the cast below.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(std::string("Prompt is too long"));
  // A first guess of one token per byte plus two for added ones: 10 bytes get 12 slots.
  std::vector<llama_token> tokens(text.size() + 2);
  int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                             static_cast<int32_t>(tokens.size()), add_bos, special);
  // A negative result is the number of slots needed, so -20 means retry with 20. INT32_MIN reports
  // overflow and has to be caught first, because negating it does not fit an int32_t.
  if (n < 0) {
    if (n == INT32_MIN) return std::unexpected(std::string("Prompt is too long"));
    tokens.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                       static_cast<int32_t>(tokens.size()), add_bos, special);
    if (n < 0) return std::unexpected(std::string("Could not tokenize the prompt"));
  }
  tokens.resize(static_cast<std::size_t>(n));
  return tokens;
}

// Only the templates' own control tokens are read as special: anything else
// in the prompt (a transcript may contain "<|endoftext|>" or "<eos>") stays
// plain text.
std::expected<std::vector<llama_token>, std::string> tokenize_prompt(const llama_vocab* vocab, std::string_view prompt) {
  std::vector<llama_token> out;
  // Stays true until a piece has been tokenized, so the beginning-of-text token is added at most
  // once, in front of the whole prompt and not of each piece.
  bool first = true;
  const bool add_bos = llama_vocab_get_add_bos(vocab);
  std::size_t pos = 0;
  // An empty prompt skips the loop and gives an empty list, even for a vocabulary that adds a
  // beginning token; generate refuses that list.
  while (pos < prompt.size()) {
    std::size_t next = std::string_view::npos;
    std::string_view control;
    for (std::string_view token : models::kTemplateControlTokens) {
      const std::size_t hit = prompt.find(token, pos);
      // The earliest match wins, and at the same position the longest, so a token that is a prefix
      // of another cannot cut it short. `next` starts at npos, the largest size_t, so a first hit
      // is always lower.
      if (hit != std::string_view::npos && (hit < next || (hit == next && token.size() > control.size()))) {
        next = hit;
        control = token;
      }
    }
    const std::size_t plain_end = next == std::string_view::npos ? prompt.size() : next;
    // When a control token starts right at `pos` there is no plain text before it. This step is
    // then skipped and the beginning token is left to the control token's own call below.
    if (plain_end > pos || (first && add_bos && next == std::string_view::npos)) {
      auto tokens = tokenize(vocab, prompt.substr(pos, plain_end - pos), first && add_bos, false);
      if (!tokens) return std::unexpected(tokens.error());
      out.insert(out.end(), tokens->begin(), tokens->end());
      first = false;
    }
    if (next == std::string_view::npos) break;
    auto tokens = tokenize(vocab, control, first && add_bos, true);
    if (!tokens) return std::unexpected(tokens.error());
    out.insert(out.end(), tokens->begin(), tokens->end());
    first = false;
    pos = next + control.size();
  }
  return out;
}

// Text of one token. With `special` false, control tokens are not rendered as their names. A
// negative count is the size needed, so a piece over 256 bytes is fetched again into a buffer of
// that size; if that fails too, the piece is empty.
std::string piece(const llama_vocab* vocab, llama_token token, bool special) {
  std::array<char, 256> buffer{};
  int32_t n = llama_token_to_piece(vocab, token, buffer.data(), static_cast<int32_t>(buffer.size()), 0, special);
  if (n >= 0) return std::string(buffer.data(), static_cast<std::size_t>(n));
  std::string large(static_cast<std::size_t>(-n), '\0');
  n = llama_token_to_piece(vocab, token, large.data(), static_cast<int32_t>(large.size()), 0, special);
  if (n < 0) return {};
  large.resize(static_cast<std::size_t>(n));
  return large;
}

// Drops a multi-byte character cut off at the end.
void drop_incomplete_tail(std::string& text) {
  // Steps back over continuation bytes (10xxxxxx), four bytes at most, to the last lead byte, and
  // compares the length it announces with the bytes present. For "a" followed by E2 82, the lead
  // E2 needs 3 bytes and has 2, so the text is cut back to "a".
  std::size_t start = text.size();
  for (std::size_t back = 0; back < 4 && start > 0; ++back) {
    --start;
    const unsigned char c = static_cast<unsigned char>(text[start]);
    if ((c & 0xC0) != 0x80) {
      const std::size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      if (text.size() - start < need) text.resize(start);
      return;
    }
  }
}

// Feeds tokens[begin, begin + count) to the context in slices: 1200 tokens at a batch size of 512
// go as 512, 512 and 176. The context keeps what it has been fed, so calls have to follow text
// order. After a failure the earlier slices stay in it; generate gives up then.
bool decode(llama_context* context, std::vector<llama_token>& tokens, std::size_t begin, std::size_t count) {
  // The library may lower the batch size (to a small context, for one).
  const std::size_t batch = std::max<std::uint32_t>(1, llama_n_batch(context));
  while (count > 0) {
    const std::size_t n = std::min<std::size_t>(count, batch);
    llama_batch batch = llama_batch_get_one(tokens.data() + begin, static_cast<int32_t>(n));
    if (llama_decode(context, batch) != 0) return false;
    begin += n;
    count -= n;
  }
  return true;
}

}  // namespace

std::optional<CheckedModel> open_checked_gguf(const std::string& path) {
  auto file = app_lib::common::FileSource::open(path);
  if (!file) return std::nullopt;
  unsigned char magic[app_lib::common::kModelMagicBytes] = {};
  if (!file->read(0, magic, sizeof magic)) return std::nullopt;
  if (!app_lib::common::check_gguf_magic(magic) || !app_lib::common::check_gguf_model(*file)) return std::nullopt;
  std::string name = std::format("/proc/self/fd/{}", file->descriptor());
  // Without /proc the name would not lead to the checked file: refused.
  struct stat by_name{};
  struct stat opened{};
  // stat follows the /proc link and fstat asks the descriptor itself; the same device and inode
  // numbers show that both are one file.
  if (::stat(name.c_str(), &by_name) != 0 || ::fstat(file->descriptor(), &opened) != 0 ||
      by_name.st_dev != opened.st_dev || by_name.st_ino != opened.st_ino) {
    return std::nullopt;
  }
  // The name contains the descriptor's number, so it leads to the file only while `file` keeps
  // that descriptor open. Callers have to hold the whole struct for as long as they use the name.
  return CheckedModel{std::move(*file), std::move(name)};
}

int thread_count(std::uint64_t model_params) {
  // More threads rarely help token generation, and spinning threads on a
  // busy machine cost far more than they gain; a very small model is fastest
  // on one.
  if (model_params < kSingleThreadParams) return 1;
  // hardware_concurrency may return 0 when the count is unknown, which the lower bound turns into
  // 1; 16 cores give 4.
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads));
}

void prepare_backends() {
  // Set before the back ends load, so that messages from loading are dropped as well.
  llama_log_set(discard_log, nullptr);
  ggml_backend_load_all();
  llama_backend_init();
}

std::expected<std::string, std::string> generate(const app_lib::summary::summary_engine::sidecar::GenerateRequest& request) {
  if (!request.model_path || request.model_path->empty()) return std::unexpected(std::string("No model path given"));

  // The application checked the file already; checked again here because
  // ggml's reader must never see a damaged one, whoever sent the path.
  auto checked = open_checked_gguf(*request.model_path);
  if (!checked) return std::unexpected(std::string("Could not load the model"));

  llama_model_params model_params = llama_model_default_params();
  model_params.n_gpu_layers = 0;
  std::unique_ptr<llama_model, ModelFree> model(llama_model_load_from_file(checked->name.c_str(), model_params));
  if (!model) return std::unexpected(std::string("Could not load the model"));
  const llama_vocab* vocab = llama_model_get_vocab(model.get());

  auto prompt = tokenize_prompt(vocab, request.prompt);
  if (!prompt) return std::unexpected(prompt.error());
  if (prompt->empty()) return std::unexpected(std::string("Prompt is empty"));

  llama_context_params context_params = llama_context_default_params();
  // Zero makes the library use the context size stored in the model.
  context_params.n_ctx = request.context_size.value_or(0);
  context_params.n_batch = kBatch;
  context_params.n_ubatch = kBatch;
  const int threads = thread_count(llama_model_n_params(model.get()));
  context_params.n_threads = threads;
  context_params.n_threads_batch = threads;
  context_params.no_perf = true;
  std::unique_ptr<llama_context, ContextFree> context(llama_init_from_model(model.get(), context_params));
  if (!context) return std::unexpected(std::string("Could not create the model context"));
  // The library may round the context up; the request's size is the limit.
  std::uint32_t n_ctx = llama_n_ctx(context.get());
  // If a request for 1000 came back as 1024, the limit used below would still be 1000.
  if (request.context_size && *request.context_size > 0) n_ctx = std::min(n_ctx, *request.context_size);

  // A prompt that leaves no room for an answer is refused, never truncated.
  if (prompt->size() >= n_ctx) return std::unexpected(std::string("Prompt exceeds the model context"));
  const std::int32_t max_tokens = std::max(0, request.max_tokens.value_or(kDefaultMaxTokens));
  // The check above keeps this subtraction from wrapping. With a context of 4096 and a prompt of
  // 4000 tokens, at most 96 are produced whatever max_tokens says. A negative max_tokens counts as
  // 0 and gives an empty text.
  const std::size_t budget = std::min<std::size_t>(static_cast<std::size_t>(max_tokens), n_ctx - prompt->size());

  llama_sampler_chain_params chain_params = llama_sampler_chain_default_params();
  chain_params.no_perf = true;
  // The chain takes ownership of each sampler added to it, so freeing the chain frees them all.
  std::unique_ptr<llama_sampler, SamplerFree> sampler(llama_sampler_chain_init(chain_params));
  const float temperature = request.temperature.value_or(0.0f);
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), std::max(0, request.penalty_last_n.value_or(0)),
                                                                      request.repeat_penalty.value_or(1.0f),
                                                                      request.frequency_penalty.value_or(0.0f),
                                                                      request.presence_penalty.value_or(0.0f)));
  // At zero or below the likeliest token is taken and top_k and top_p are ignored. Otherwise the
  // candidates are narrowed first, then scaled by temperature, and the seeded draw comes last
  // because it is the step that picks the token.
  if (temperature <= 0.0f) {
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());
  } else {
    if (const int top_k = request.top_k.value_or(0); top_k > 0) {
      llama_sampler_chain_add(sampler.get(), llama_sampler_init_top_k(top_k));
    }
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_top_p(request.top_p.value_or(1.0f), 1));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_temp(temperature));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_dist(kSeed));
  }

  if (!decode(context.get(), *prompt, 0, prompt->size())) return std::unexpected(std::string("Model evaluation failed"));

  const std::vector<std::string> stops = request.stop_tokens.value_or(std::vector<std::string>{});
  std::string text;
  std::vector<llama_token> next(1);
  for (std::size_t produced = 0; produced < budget; ++produced) {
    // Index -1 reads the logits of the last token decoded, so each pass relies on the decode
    // before it. The call also records the chosen token in the chain, which is how the penalties
    // learn of it.
    const llama_token token = llama_sampler_sample(sampler.get(), context.get(), -1);
    if (llama_vocab_is_eog(vocab, token)) break;
    // Control tokens may have no text in the plain form appended below, so a stop that is a single
    // control token is recognised by its special form, before anything is appended.
    const std::string special = piece(vocab, token, true);
    if (std::find(stops.begin(), stops.end(), special) != stops.end()) break;
    text += piece(vocab, token, false);
    bool stopped = false;
    for (const std::string& stop : stops) {
      // Catches a stop spelled over several tokens: with the stop "END", "fooEN" followed by "D"
      // is cut to "foo". An empty stop would match any text and is skipped.
      if (!stop.empty() && text.ends_with(stop)) {
        text.resize(text.size() - stop.size());
        stopped = true;
        break;
      }
    }
    // Nothing is sampled after the last token of the budget, so evaluating it would be wasted
    // work.
    if (stopped || produced + 1 == budget) break;
    next[0] = token;
    if (!decode(context.get(), next, 0, 1)) return std::unexpected(std::string("Model evaluation failed"));
  }
  // One character can span several tokens, and the budget may run out between them.
  drop_incomplete_tail(text);
  return text;
}

}  // namespace llama_helper
