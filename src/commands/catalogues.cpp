// The commands served by model catalogues and the local model server, in registration order.
#include <utility>

#include "anthropic/anthropic.h"
#include "commands/dispatch.h"
#include "commands/table.h"
#include "groq/groq.h"
#include "ollama/metadata.h"
#include "ollama/ollama.h"
#include "openai/openai.h"
#include "openrouter/openrouter.h"

namespace app_lib::commands {

namespace {

using shell::Call;
using shell::CommandResult;
using nlohmann::ordered_json;

// Uses the context's configuration when there is one and built-in defaults otherwise. The defaults
// are a function-local static, built once on first need, so the returned reference does not
// dangle; in the other case it is good only as long as the context's configuration is.
const catalogue::CatalogueConfig& config_of(const Context& context) {
  static const catalogue::CatalogueConfig defaults;
  return context.catalogue ? *context.catalogue : defaults;
}

// Shared by the providers that return a vector of models. The unqualified to_json is resolved by
// the model's type, so each provider supplies its own in the namespace of its model.
template <class Model>
CommandResult list_answer(std::expected<std::vector<Model>, std::string> listed) {
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Starting from an explicit array makes an empty list answer [] and not null, which is what a
  // default-built JSON value would give.
  auto out = ordered_json::array();
  for (const auto& model : *listed) out.push_back(to_json(model));
  return out;
}

// Runs on a worker thread (the entry is marked so): the listing blocks for
// up to a minute and must not hold the window's thread.
CommandResult get_openrouter_models(const Context& context, Call&, Args&) {
  auto listed = openrouter::openrouter::get_openrouter_models(config_of(context));
  if (!listed) return std::unexpected(std::move(listed.error()));
  // This provider's to_json takes the whole list at once, so list_answer is not used.
  return openrouter::openrouter::to_json(*listed);
}

// A missing apiKey is passed on as an empty optional and not refused here, so the provider's
// function decides what that means. The Anthropic and OpenAI commands follow the same pattern,
// each with its own provider's cache.
boost::asio::awaitable<CommandResult> get_groq_models(const Context& context, Call&, Args& args) {
  co_return list_answer(co_await groq::groq::get_groq_models(config_of(context), groq::groq::MODELS_CACHE(),
                                                             args.optional<std::string>("apiKey")));
}

boost::asio::awaitable<CommandResult> get_anthropic_models(const Context& context, Call&, Args& args) {
  co_return list_answer(co_await anthropic::anthropic::get_anthropic_models(
      config_of(context), anthropic::anthropic::MODELS_CACHE(), args.optional<std::string>("apiKey")));
}

boost::asio::awaitable<CommandResult> get_openai_models(const Context& context, Call&, Args& args) {
  co_return list_answer(co_await openai::openai::get_openai_models(config_of(context), openai::openai::MODELS_CACHE(),
                                                                   args.optional<std::string>("apiKey")));
}

boost::asio::awaitable<CommandResult> get_ollama_model_context(const Context& context, Call&, Args& args) {
  // The result is a plain number with no error beside it, so this handler has no failure branch,
  // unlike the other model server commands.
  const std::uint64_t context_size = co_await ollama::ollama::get_ollama_model_context(
      config_of(context), ollama::ollama::METADATA_CACHE(), args.take<std::string>("modelName"),
      args.optional<std::string>("endpoint"));
  co_return ordered_json(context_size);
}

// The endpoint is optional and is handed over as given; no default is filled in at this level.
boost::asio::awaitable<CommandResult> delete_ollama_model(const Context& context, Call&, Args& args) {
  auto deleted = co_await ollama::ollama::delete_ollama_model(config_of(context), args.take<std::string>("modelName"),
                                                              args.optional<std::string>("endpoint"));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return ordered_json(nullptr);
}

boost::asio::awaitable<CommandResult> pull_ollama_model(const Context& context, Call& call, Args& args) {
  shell::AppHandle app = call.app();
  // The handle is captured by value, so the callback does not rely on the call object. The result
  // of emit is ignored: an event that cannot be sent does not make the pull fail.
  auto emit = [app](std::string_view event, const ordered_json& payload) { app.emit(event, payload); };
  // Events may go out while this is awaited, but the command's own answer, null or an error text,
  // comes only when the pull call has returned.
  auto pulled = co_await ollama::ollama::pull_ollama_model(config_of(context), ollama::ollama::DOWNLOADING_MODELS(),
                                                           emit, args.take<std::string>("modelName"),
                                                           args.optional<std::string>("endpoint"));
  if (!pulled) co_return std::unexpected(std::move(pulled.error()));
  co_return ordered_json(nullptr);
}

// Takes no cache argument, unlike the Groq, Anthropic and OpenAI listings.
boost::asio::awaitable<CommandResult> get_ollama_models(const Context& context, Call&, Args& args) {
  co_return list_answer(
      co_await ollama::ollama::get_ollama_models(config_of(context), args.optional<std::string>("endpoint")));
}

// The trailing true on get_openrouter_models is the worker-thread mark. It matters because that
// entry is the only inline one here and its handler blocks; the others are coroutines that give up
// their thread while they wait.
constexpr Entry kEntries[] = {
    {"get_openrouter_models", Mode::inline_call, {}, get_openrouter_models, nullptr, true},
    {"get_groq_models", Mode::task, {opt("apiKey", Type::text)}, nullptr, get_groq_models},
    {"get_anthropic_models", Mode::task, {opt("apiKey", Type::text)}, nullptr, get_anthropic_models},
    {"get_openai_models", Mode::task, {opt("apiKey", Type::text)}, nullptr, get_openai_models},
    {"get_ollama_model_context", Mode::task, {arg("modelName", Type::text), opt("endpoint", Type::text)}, nullptr,
     get_ollama_model_context},
    {"delete_ollama_model", Mode::task, {arg("modelName", Type::text), opt("endpoint", Type::text)}, nullptr,
     delete_ollama_model},
    {"pull_ollama_model", Mode::task, {arg("modelName", Type::text), opt("endpoint", Type::text)}, nullptr,
     pull_ollama_model},
    {"get_ollama_models", Mode::task, {opt("endpoint", Type::text)}, nullptr, get_ollama_models},
};

constexpr Group kGroup{"catalogues", kEntries};

}  // namespace

// The returned reference is to a static constant and never expires.
const Group& catalogues_group() { return kGroup; }

}  // namespace app_lib::commands
