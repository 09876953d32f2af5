/*
 * Runs one prompt through a local helper process and returns the generated text or an error text.
 * Control goes from finding the model's file and checking its layout, through building the prompt
 * and the request frame, to starting the helper, exchanging one frame and reading the answer. The
 * model checks come before the spawn, so an unknown model or a missing file costs no process.
 * Cancellation is tested before, during and after the exchange, and it wins over an answer that
 * has already arrived.
 */
#include "summary/summary_engine/client.h"

#include <atomic>
#include <format>
#include <mutex>
#include <system_error>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/log.h"
#include "confidential_security/worker.h"
#include "confidential/redaction.h"
#include "confidential_security/stack_scrub.h"
#include "summary/summary_engine/model_manager.h"
#include "summary/summary_engine/models.h"
#include "summary/summary_engine/sidecar.h"

namespace app_lib::summary::summary_engine::client {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using Result = std::expected<std::string, std::string>;

constexpr std::string_view kTarget = "app_lib::summary::summary_engine::client";

std::atomic<std::size_t> g_path_computations{0};

// Whether the path names a file system entry whose metadata can be read.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw; an unreadable entry counts as absent, just like a
  // missing one.
  const auto status = std::filesystem::status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The request and the wind-down of one sidecar. The answer is the request's
// outcome; a failed wind-down is only logged.
awaitable<Result> exchange(confidential_security::Worker& worker, std::string frame, const ClientOptions& options) {
  Result answer = co_await worker.request(std::move(frame), options.request_limit);
  // The wind-down is awaited even when the request failed, and its own result never replaces the
  // answer.
  auto finished = co_await worker.finish(options.finish_limit);
  if (!finished) common::log::warn(kTarget, "Notes worker did not exit cleanly: {}", finished.error());
  co_return answer;
}

}  // namespace

ModelPathCache& MODEL_PATH_CACHE() {
  static ModelPathCache cache;
  return cache;
}

std::expected<std::filesystem::path, std::string> get_cached_model_path(const std::filesystem::path& app_data_dir,
                                                                         std::string_view model_name) {
  ModelPathCache& cache = MODEL_PATH_CACHE();
  const std::string key(model_name);
  {
    std::shared_lock read(cache.lock);
    // Hits need the shared lock only, so concurrent calls for known models do not block each
    // other. A cached path whose file has gone falls through to the slow path.
    if (auto it = cache.paths.find(key); it != cache.paths.end() && entry_exists(it->second)) return it->second;
  }
  std::unique_lock write(cache.lock);
  // Looked up again because another thread may have stored the path between the release of the
  // shared lock and this exclusive one.
  if (auto it = cache.paths.find(key); it != cache.paths.end() && entry_exists(it->second)) return it->second;
  auto path = models::get_model_path(app_data_dir, model_name);
  if (!path) return std::unexpected(std::move(path).error());
  // Tested before the insertion, so a path enters the cache only while its file exists. After a
  // failure here an older entry stays, which does no harm since hits are re-checked.
  if (!entry_exists(*path)) {
    return std::unexpected(std::format("Model file not found: {}. Please download the model '{}' first.",
                                       path->string(), model_name));
  }
  cache.paths.insert_or_assign(key, *path);
  // A plain counter that orders no other memory, hence the relaxed addition.
  g_path_computations.fetch_add(1, std::memory_order_relaxed);
  return *path;
}

namespace testing {
void clear_model_path_cache() {
  ModelPathCache& cache = MODEL_PATH_CACHE();
  std::unique_lock write(cache.lock);
  cache.paths.clear();
  g_path_computations.store(0);
}
std::size_t model_path_computations() { return g_path_computations.load(); }
}  // namespace testing

awaitable<Result> generate_with_builtin(std::filesystem::path app_data_dir, std::string model_name,
                                        std::string system_prompt, std::string user_prompt,
                                        std::optional<runtime::CancellationToken> token, ClientOptions options) {
  if (token && token->is_cancelled()) co_return fail(kCancelledBeforeStartError);

  common::log::info(kTarget, "Built-in AI generation request");
  common::log::info(kTarget, "Model: {}", model_name);

  const auto model = models::get_model_by_name(model_name);
  if (!model) co_return std::unexpected(std::format("Unknown model: {}", model_name));

  auto model_path = get_cached_model_path(app_data_dir, model_name);
  if (!model_path) co_return std::unexpected(std::move(model_path).error());
  // The sidecar loads only a file whose layout ggml can read: a damaged one
  // is refused here with a reason, not by a failing sidecar.
  if (auto layout = model_manager::check_gguf_layout(*model_path); !layout) {
    common::log::warn(kTarget, "Model '{}' is corrupted: {}", model_name, layout.error());
    co_return std::unexpected(std::format("Model file is corrupted: {}. Please delete the model '{}' and download it again.",
                                          model_path->string(), model_name));
  }

  auto prompt = models::format_prompt(model->prompt_template, system_prompt, user_prompt);
  if (!prompt) co_return std::unexpected(std::move(prompt).error());

  // The catalogue's sampling values go through this adjustment first; the request below is filled
  // from the adjusted copy, not from the model.
  const models::SamplingParams sampling = model->sampling.sanitize_for_llama_helper();
  sidecar::GenerateRequest request{
      .prompt = std::move(*prompt),
      .max_tokens = kMaxTokens,
      .context_size = model->context_size,
      .model_path = model_path->string(),
      .temperature = sampling.temperature,
      .top_k = sampling.top_k,
      .top_p = sampling.top_p,
      .presence_penalty = sampling.presence_penalty,
      .frequency_penalty = sampling.frequency_penalty,
      .repeat_penalty = sampling.repeat_penalty,
      .penalty_last_n = sampling.penalty_last_n,
      .stop_tokens = sampling.stop_tokens,
  };
  std::string frame = sidecar::write_request(request);
  // The frame now holds the prompt in serialised form, so this copy is no longer needed and its
  // text is wiped from memory.
  confidential::wipe_string(request.prompt);
  // The serialiser escapes the prompt through a scratch array on the stack.
  confidential_security::scrub_stack();

  std::expected<std::filesystem::path, std::string> helper =
      options.helper_dir ? sidecar::resolve_helper_binary_in(std::filesystem::absolute(*options.helper_dir))
                         : sidecar::resolve_helper_binary();
  if (!helper) co_return std::unexpected(std::move(helper).error());

  // The handshake limit bounds the start of the process; the request and the wind-down have limits
  // of their own in exchange.
  auto spawned = co_await confidential_security::Worker::spawn(
      helper->string(), {std::string(sidecar::kOnceArgument)}, options.handshake_limit);
  if (!spawned) co_return std::unexpected(std::move(spawned).error());
  // Dropping the worker kills its process (through its pidfd) and reaps it.
  std::optional<confidential_security::Worker> worker(std::move(*spawned));

  Result answer;
  if (token) {
    // Spawning may have taken a while, so a cancellation that came in meanwhile stops the run
    // before the prompt is sent. Leaving here destroys the worker.
    if (token->is_cancelled()) co_return fail(kCancelledError);
    // The token comes first, so a sidecar that keeps talking never delays a
    // cancellation.
    auto raced = co_await (token->cancelled() || exchange(*worker, std::move(frame), options));
    // Index 0 means the token finished first. The second test covers an answer and a cancellation
    // arriving together: the answer is then dropped.
    if (raced.index() == 0 || token->is_cancelled()) {
      worker.reset();
      co_return fail(kCancelledError);
    }
    answer = std::move(std::get<1>(raced));
  } else {
    answer = co_await exchange(*worker, std::move(frame), options);
  }
  // The answer is already a string of its own, so the process can go before parsing starts and
  // does not keep the model in memory.
  worker.reset();

  if (!answer) co_return std::unexpected(std::move(answer).error());
  // Catches a cancellation that came after the race was decided but before the text is handed out.
  if (token && token->is_cancelled()) co_return fail(kCancelledError);

  auto response = sidecar::read_response(*answer);
  if (!response) co_return fail(kParseError);
  // Failures arrive in two shapes: a response whose kind is error, carrying a message, and an
  // ordinary response with its error field set. Both must be ruled out before the text is used.
  if (response->kind == sidecar::Response::Kind::error) {
    co_return std::unexpected(std::format("Sidecar error: {}", response->message));
  }
  if (response->error) co_return std::unexpected(std::format("Generation failed: {}", *response->error));
  common::log::info(kTarget, "Generation completed: {} chars", response->text.size());
  co_return std::move(response->text);
}

}  // namespace app_lib::summary::summary_engine::client
