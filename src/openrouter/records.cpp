// The answer reader: no network here.
#include "catalogue/read.h"
#include "openrouter/openrouter.h"

namespace app_lib::openrouter::openrouter {

namespace read = catalogue::read;

// Absent optionals are written as null instead of being left out, so the five keys are present
// whatever the model holds. ordered_json keeps them in the order of the assignments.
nlohmann::ordered_json to_json(const OpenRouterModel& model) {
  nlohmann::ordered_json out;
  out["id"] = model.id;
  out["name"] = model.name;
  out["context_length"] = model.context_length ? nlohmann::ordered_json(*model.context_length) : nullptr;
  out["prompt_price"] = model.prompt_price ? nlohmann::ordered_json(*model.prompt_price) : nullptr;
  out["completion_price"] = model.completion_price ? nlohmann::ordered_json(*model.completion_price) : nullptr;
  return out;
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
nlohmann::ordered_json to_json(const std::vector<OpenRouterModel>& models) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& model : models) out.push_back(to_json(model));
  return out;
}

namespace {

// Stops at the first field that cannot be read and passes that reader's error up unchanged, so a
// model is returned whole or not at all.
std::expected<OpenRouterModel, std::string> read_model(const read::Json& item) {
  auto model = read::object(item, "OpenRouterApiModel");
  if (!model) return std::unexpected(std::move(model.error()));
  const read::Json& m = **model;
  auto id = read::required_text(m, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = read::optional_text(m, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto own_context = read::optional_u32(m, "context_length");
  if (!own_context) return std::unexpected(std::move(own_context.error()));

  std::optional<std::uint32_t> top_context;
  // A missing or null top_provider leaves top_context empty. Another value has to pass
  // read::object, and its error fails the model. The pricing block below follows the same rule.
  if (const read::Json* top = read::member(m, "top_provider"); top != nullptr && !top->is_null()) {
    auto object = read::object(*top, "TopProvider");
    if (!object) return std::unexpected(std::move(object.error()));
    auto context = read::optional_u32(**object, "context_length");
    if (!context) return std::unexpected(std::move(context.error()));
    top_context = *context;
  }
  std::optional<std::string> prompt;
  std::optional<std::string> completion;
  if (const read::Json* pricing = read::member(m, "pricing"); pricing != nullptr && !pricing->is_null()) {
    auto object = read::object(*pricing, "Pricing");
    if (!object) return std::unexpected(std::move(object.error()));
    auto p = read::optional_text(**object, "prompt");
    if (!p) return std::unexpected(std::move(p.error()));
    auto c = read::optional_text(**object, "completion");
    if (!c) return std::unexpected(std::move(c.error()));
    prompt = std::move(*p);
    completion = std::move(*c);
  }
  // The provider's context length wins over the model's own: 200000 on the model and 128000 under
  // top_provider gives 128000, and without the latter 200000 stays. A provider value of 0 still
  // counts as present and wins. With neither, the field is empty.
  return OpenRouterModel{
      .id = std::move(*id),
      .name = name->value_or("Unknown"),
      .context_length = top_context ? top_context : *own_context,
      .prompt_price = std::move(prompt),
      .completion_price = std::move(completion),
  };
}

}  // namespace

// One unreadable item fails the whole list with that item's error; no partial list is returned. An
// empty data array is a success with an empty vector.
std::expected<std::vector<OpenRouterModel>, std::string> read_models(std::string_view body, std::size_t max_bytes) {
  auto doc = read::document(body, max_bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto root = read::object(*doc, "OpenRouterResponse");
  if (!root) return std::unexpected(std::move(root.error()));
  auto data = read::required_array(**root, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  std::vector<OpenRouterModel> out;
  out.reserve((*data)->size());
  for (const auto& item : **data) {
    auto model = read_model(item);
    if (!model) return std::unexpected(std::move(model.error()));
    out.push_back(std::move(*model));
  }
  return out;
}

}  // namespace app_lib::openrouter::openrouter
