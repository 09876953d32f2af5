// The model list readers of the outside providers and the local model
// server, and the local server's command-line table.
#include "anthropic/anthropic.h"
#include "fuzz_support.h"
#include "groq/groq.h"
#include "ollama/ollama.h"
#include "openai/openai.h"
#include "openrouter/openrouter.h"

namespace {

// 1,048,576 bytes, given as the limit to each read_models and read_tags call below.
constexpr std::size_t kLimit = 1u << 20;

// A template because each reader returns its own result type; all it needs is a test for success
// and an error text.
template <class Result>
void check(const Result& result) {
  if (!result) fuzz::require(!result.error().empty(), "an empty error text");
}

}  // namespace

// Every reader gets the same bytes and is judged on its own, so a refusal by one does not stop the
// others from running.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  namespace oa = app_lib::openai::openai;
  namespace an = app_lib::anthropic::anthropic;
  namespace gq = app_lib::groq::groq;
  namespace orr = app_lib::openrouter::openrouter;
  namespace ol = app_lib::ollama::ollama;

  const auto openai = oa::read_models(text, kLimit);
  check(openai);
  if (openai) {
    // The predicate is asked again about each id that was kept, so the reader and is_chat_model
    // must agree on what a chat model is.
    for (const auto& model : *openai) fuzz::require(oa::is_chat_model(model.id), "a non-chat OpenAI model kept");
  }
  const auto anthropic = an::read_models(text, kLimit);
  check(anthropic);
  const auto groq = gq::read_models(text, kLimit);
  check(groq);
  if (groq) {
    for (const auto& model : *groq) {
      fuzz::require(gq::is_chat_model(model.id), "a non-chat Groq model kept");
      (void)app_lib::common::dump_compact(gq::to_json(model));
    }
  }
  const auto openrouter = orr::read_models(text, kLimit);
  check(openrouter);
  if (openrouter) (void)app_lib::common::dump_compact(orr::to_json(*openrouter));
  const auto tags = ol::read_tags(text, kLimit);
  check(tags);
  if (tags) (void)app_lib::common::dump_compact(ol::to_json(*tags));
  // The table reader returns its rows directly, with no error to check. No rows at all is a valid
  // answer, but a returned row needs both a name and an id.
  for (const auto& model : ol::parse_cli_table(text)) {
    fuzz::require(!model.name.empty() && !model.id.empty(), "an empty column taken from the table");
  }
  return 0;
}
