// The commands served by model catalogues and the local model server, in registration order.
#include "commands/table.h"

namespace app_lib::commands {

namespace {

constexpr Entry kEntries[] = {
    {"get_openrouter_models", Mode::inline_call, {}},
    {"get_groq_models", Mode::task, {opt("apiKey", Type::text)}},
    {"get_anthropic_models", Mode::task, {opt("apiKey", Type::text)}},
    {"get_openai_models", Mode::task, {opt("apiKey", Type::text)}},
    {"get_ollama_model_context", Mode::task, {arg("modelName", Type::text), opt("endpoint", Type::text)}},
    {"delete_ollama_model", Mode::task, {arg("modelName", Type::text), opt("endpoint", Type::text)}},
    {"pull_ollama_model", Mode::task, {arg("modelName", Type::text), opt("endpoint", Type::text)}},
    {"get_ollama_models", Mode::task, {opt("endpoint", Type::text)}},
};

constexpr Group kGroup{"catalogues", kEntries};

}  // namespace

const Group& catalogues_group() { return kGroup; }

}  // namespace app_lib::commands
