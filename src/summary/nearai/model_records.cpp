// The two documents read strictly, and the list built from them: no input
// or output here, so fuzzing and tests reach it without a network.
#include <algorithm>
#include <cmath>
#include <format>
#include <utility>

#include "common/codecs.h"
#include "common/json.h"
#include "summary/nearai/models.h"

namespace app_lib::summary::nearai {

namespace {

using nlohmann::ordered_json;
using Json = ordered_json;

// --- Strict record reading ---------------------------------------------------------------------

template <class T>
using Read = std::expected<T, std::string>;

// The member `key` of `object`, or null when absent.
const Json* member(const Json& object, std::string_view key) {
  // Points into `object`, so the result is valid only while the document lives. A member that is
  // present but JSON null gives a pointer, not nullptr; readers that accept null must test for it
  // themselves.
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Borrows the value and does not copy it. `what` is the name of the expected type for the error
// text.
Read<const Json*> object_of(const Json& value, std::string_view what) {
  if (!value.is_object()) return std::unexpected(common::invalid_type(value, what));
  return &value;
}

Read<std::string> required_text(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  // Only absence is reported as a missing field; a JSON null goes on to get_string like other
  // present values.
  if (value == nullptr) return std::unexpected(common::missing_field(key));
  return common::get_string(*value);
}

// Absent or null: none.
Read<std::optional<std::string>> optional_text(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto text = common::get_string(*value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Keeps three outcomes apart: a number, none for absent or null, and an error for a value get_u64
// does not accept. A malformed number therefore never passes as "not given".
Read<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
  auto number = common::get_u64(*value);
  if (!number) return std::unexpected(std::move(number.error()));
  return std::optional<std::uint64_t>(*number);
}

// A list of texts; `required` decides whether absence is an error or empty.
Read<std::vector<std::string>> text_list(const Json& object, std::string_view key, bool required) {
  const Json* value = member(object, key);
  if (value == nullptr) {
    if (required) return std::unexpected(common::missing_field(key));
    return std::vector<std::string>();
  }
  // Unlike in the optional readers, null is not the same as absent here: it is not an array and so
  // is an error, even when the list is not required.
  if (!value->is_array()) return std::unexpected(common::invalid_type(*value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const Json& item : *value) {
    auto text = common::get_string(item);
    // One bad item fails the whole list, so a caller never works with a shortened one.
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// The price as a whole may be absent or null, but once it is an object both `amount` and `scale`
// must be there. An amount without its scale would have no definite size.
Read<std::optional<Price>> optional_price(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::optional<Price>();
  auto price = object_of(*value, "struct Price");
  if (!price) return std::unexpected(std::move(price.error()));
  const Json* amount = member(**price, "amount");
  if (amount == nullptr) return std::unexpected(common::missing_field("amount"));
  const Json* scale = member(**price, "scale");
  if (scale == nullptr) return std::unexpected(common::missing_field("scale"));
  auto amount_value = common::get_i64(*amount);
  if (!amount_value) return std::unexpected(std::move(amount_value.error()));
  auto scale_value = common::get_u32(*scale);
  if (!scale_value) return std::unexpected(std::move(scale_value.error()));
  return std::optional<Price>(Price{*amount_value, *scale_value});
}

// Reads from the outside in: the model's own members, then `metadata`, then `architecture`. The
// first fault ends the reading with its error, and members not reached because an outer object is
// absent keep the defaults of CatalogueModel.
Read<CatalogueModel> read_model(const Json& value) {
  auto object = object_of(value, "struct CatalogueModel");
  if (!object) return std::unexpected(std::move(object.error()));
  const Json& model = **object;
  CatalogueModel out;
  auto id = required_text(model, "modelId");
  if (!id) return std::unexpected(std::move(id.error()));
  out.model_id = std::move(*id);
  auto input = optional_price(model, "inputCostPerToken");
  if (!input) return std::unexpected(std::move(input.error()));
  out.input_cost = *input;
  auto output = optional_price(model, "outputCostPerToken");
  if (!output) return std::unexpected(std::move(output.error()));
  out.output_cost = *output;

  const Json* metadata_value = member(model, "metadata");
  // Absent metadata is accepted and leaves the model without an architecture, but a null one is an
  // error, since object_of demands an object.
  if (metadata_value == nullptr) return out;
  auto metadata = object_of(*metadata_value, "struct CatalogueMetadata");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  const Json& meta = **metadata;
  // When the flag is absent, the default in CatalogueModel stands; when present, it has to satisfy
  // get_bool.
  if (const Json* attested = member(meta, "attestationSupported")) {
    auto flag = common::get_bool(*attested);
    if (!flag) return std::unexpected(std::move(flag.error()));
    out.attestation_supported = *flag;
  }
  auto context = optional_u64(meta, "contextLength");
  if (!context) return std::unexpected(std::move(context.error()));
  out.context_length = *context;
  auto max_output = optional_u64(meta, "maxOutputLength");
  if (!max_output) return std::unexpected(std::move(max_output.error()));
  out.max_output_length = *max_output;
  auto display = optional_text(meta, "modelDisplayName");
  if (!display) return std::unexpected(std::move(display.error()));
  out.display_name = std::move(*display);
  auto description = optional_text(meta, "modelDescription");
  if (!description) return std::unexpected(std::move(description.error()));
  out.description = std::move(*description);

  const Json* architecture_value = member(meta, "architecture");
  // Here null counts as absent, unlike for `metadata` itself.
  if (architecture_value == nullptr || architecture_value->is_null()) return out;
  auto architecture = object_of(*architecture_value, "struct Architecture");
  if (!architecture) return std::unexpected(std::move(architecture.error()));
  // Set as soon as the object exists, whatever it holds. Absent modality lists are read as empty,
  // and qualifies then turns the model down for having no text output.
  out.has_architecture = true;
  auto inputs = text_list(**architecture, "inputModalities", false);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  out.input_modalities = std::move(*inputs);
  auto outputs = text_list(**architecture, "outputModalities", false);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  out.output_modalities = std::move(*outputs);
  return out;
}

Read<Endpoint> read_endpoint(const Json& value) {
  auto object = object_of(value, "struct Endpoint");
  if (!object) return std::unexpected(std::move(object.error()));
  Endpoint out;
  auto domain = required_text(**object, "domain");
  if (!domain) return std::unexpected(std::move(domain.error()));
  out.domain = std::move(*domain);
  // The list must be present but may be empty; such an endpoint is valid and adds no pairs in
  // tee_host_pairs.
  auto models = text_list(**object, "models", true);
  if (!models) return std::unexpected(std::move(models.error()));
  out.models = std::move(*models);
  return out;
}

// The one list member `key` of the document's root object, each item read
// by `read_item`.
template <class Item, class Reader>
Read<std::vector<Item>> read_root_list(std::string_view text, std::string_view root_name, std::string_view key,
                                       Reader read_item) {
  // The parser gets the same size limit that is set for list bodies, so the cap also holds when
  // text reaches this function by a route other than the network.
  common::StrictOptions options;
  options.max_bytes = kListBodyLimit;
  auto document = common::parse_strict(text, options);
  if (!document) return std::unexpected(std::move(document.error()));
  auto root = object_of(*document, root_name);
  if (!root) return std::unexpected(std::move(root.error()));
  const Json* list = member(**root, key);
  if (list == nullptr) return std::unexpected(common::missing_field(key));
  if (!list->is_array()) return std::unexpected(common::invalid_type(*list, "a sequence"));
  std::vector<Item> items;
  items.reserve(list->size());
  for (const Json& value : *list) {
    // Items are built as values of their own, because `document` and the JSON they are read from
    // end with this function. One bad item discards the whole list.
    auto item = read_item(value);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// --- The list ----------------------------------------------------------------------------------

constexpr std::string_view kExcludedWords[] = {"embedding", "reranker", "whisper", "flux", "privacy-filter"};
// One past the last valid index: it sorts behind all suggested models and must not be used to
// index kSuggestedModels.
constexpr std::size_t kUnsuggestedRank = std::size(kSuggestedModels);
// The bound is inclusive: a context length of 65536 qualifies, 65535 does not.
constexpr std::uint64_t kMinContext = 65536;

// Decides whether a catalogue model can be offered as a text model with attestation. The tests on
// optional data come down on the side of refusal: a model with no architecture or no context
// length is left out, not assumed to fit.
bool qualifies(const CatalogueModel& model) {
  if (!model.has_architecture) return false;
  // Output must be text and nothing else, while input need only include text: a model that takes
  // text and images passes, one that produces text and audio does not.
  if (model.output_modalities.size() != 1 || model.output_modalities.front() != "text") return false;
  if (std::ranges::find(model.input_modalities, "text") == model.input_modalities.end()) return false;
  if (!model.attestation_supported) return false;
  if (!model.context_length || *model.context_length < kMinContext) return false;
  // The excluded words are in lower case, so the id is lowered before the search. They match
  // anywhere in the id: "Text-Embedding-Large" becomes "text-embedding-large", contains
  // "embedding" and is left out.
  const std::string lowered = common::ascii_lower(model.model_id);
  return std::ranges::none_of(kExcludedWords, [&](std::string_view word) { return lowered.contains(word); });
}

std::optional<double> per_million(const std::optional<Price>& price) {
  if (!price) return std::nullopt;
  // A price is amount / 10^scale per token. Amount 15 with scale 8 gives 15 * 1000000 / 100000000
  // = 0.15 per million tokens. The amount is turned into a double before multiplying, so a large
  // one cannot overflow the integer type.
  return static_cast<double>(price->amount) * 1000000.0 / std::pow(10.0, static_cast<double>(price->scale));
}

// The position in kSuggestedModels is the rank, so the order of that table is the order of the
// suggestions in the final list. Ids are compared exactly, including case.
std::size_t rank_of(std::string_view id) {
  for (std::size_t i = 0; i < std::size(kSuggestedModels); ++i) {
    if (kSuggestedModels[i].id == id) return i;
  }
  return kUnsuggestedRank;
}

// The host name of "host" or "host:port" ("[v6]:port" keeps its brackets
// off).
std::string_view host_name_of(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    // For "[::1]:8443" the closing bracket is at 4, and substr(1, 3) gives "::1". Without a
    // closing bracket the text is returned as it came.
    return close == std::string_view::npos ? authority : authority.substr(1, close - 1);
  }
  const std::size_t colon = authority.rfind(':');
  return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

}  // namespace

// Faults in the text come back as errors, and a catalogue is returned only when each of its models
// could be read.
std::expected<Catalogue, std::string> read_catalogue(std::string_view text) {
  auto models = read_root_list<CatalogueModel>(text, "struct Catalogue", "models", read_model);
  if (!models) return std::unexpected(std::move(models.error()));
  return Catalogue{std::move(*models)};
}

std::expected<Endpoints, std::string> read_endpoints(std::string_view text) {
  auto endpoints = read_root_list<Endpoint>(text, "struct Endpoints", "endpoints", read_endpoint);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  return Endpoints{std::move(*endpoints)};
}

TeeHosts tee_host_pairs(const Endpoints& endpoints, std::string_view directory_host) {
  // The leading dot makes the match end at a label boundary. For the directory "dir.test:443" the
  // suffix is ".dir.test": "a.dir.test" is kept, while "dir.test" and "abdir.test" are not.
  // Endpoints outside the directory's own domain are thus dropped without an error.
  const std::string suffix = std::format(".{}", host_name_of(directory_host));
  TeeHosts pairs;
  for (const Endpoint& endpoint : endpoints.endpoints) {
    // A strict sub-domain only: the suffix alone has an empty first label.
    if (endpoint.domain.size() <= suffix.size() || !endpoint.domain.ends_with(suffix)) continue;
    // One pair for each model and endpoint, in document order. A model served by two endpoints
    // appears twice, and build_model_list relies on the order to choose between them.
    for (const std::string& model : endpoint.models) pairs.emplace_back(model, endpoint.domain);
  }
  return pairs;
}

// Joins the catalogue with the host pairs, then orders the result. A model needs both sides: it
// must qualify by its catalogue entry and have a host among the pairs.
std::vector<NearAiModel> build_model_list(const TeeHosts& pairs, const Catalogue& catalogue) {
  std::vector<NearAiModel> kept;
  for (const CatalogueModel& model : catalogue.models) {
    if (!qualifies(model)) continue;
    // The first pair wins, so the endpoint listed earliest becomes the host. Ids must match
    // exactly; a model without a host is left out, because there would be nowhere to send its
    // requests.
    const auto pair = std::ranges::find_if(pairs, [&](const auto& p) { return p.first == model.model_id; });
    if (pair == pairs.end()) continue;
    const std::size_t rank = rank_of(model.model_id);
    // The display name falls back to the id, so the list always has something to show and sort by.
    // The test on `rank` comes before the table is indexed, since the rank of an unsuggested model
    // lies just past the table's end.
    NearAiModel out{
        .id = model.model_id,
        .host = pair->second,
        .display_name = model.display_name.value_or(model.model_id),
        .description = model.description,
        .context_length = model.context_length,
        .max_output_tokens = model.max_output_length,
        .input_price = per_million(model.input_cost),
        .output_price = per_million(model.output_cost),
        .suggestion = rank < kUnsuggestedRank ? std::optional<ModelSuggestion>(kSuggestedModels[rank].suggestion)
                                              : std::nullopt,
    };
    kept.push_back(std::move(out));
  }
  // std::string compares as unsigned bytes, so capitals sort first.
  std::ranges::stable_sort(kept, [](const NearAiModel& a, const NearAiModel& b) {
    // Suggested models come first in table order. The others share one rank and are ordered by
    // display name, where "Zeta" comes before "alpha". Full ties keep their catalogue order
    // because the sort is stable.
    const std::size_t ra = rank_of(a.id);
    const std::size_t rb = rank_of(b.id);
    if (ra != rb) return ra < rb;
    return a.display_name < b.display_name;
  });
  std::vector<NearAiModel> unique;
  for (NearAiModel& model : kept) {
    if (!unique.empty() && unique.back().id == model.id) continue;
    unique.push_back(std::move(model));
  }
  return unique;
}

nlohmann::ordered_json to_json(const NearAiModel& model) {
  // Values that are not set are written as null and not left out, so a reader finds the same keys
  // in each model. Zero is a value here and is written as 0, because the test is on the optional
  // and not on its content.
  const auto or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  Json out = Json::object();
  out["id"] = model.id;
  out["host"] = model.host;
  out["displayName"] = model.display_name;
  out["description"] = or_null(model.description);
  out["contextLength"] = or_null(model.context_length);
  out["maxOutputTokens"] = or_null(model.max_output_tokens);
  out["inputPrice"] = or_null(model.input_price);
  out["outputPrice"] = or_null(model.output_price);
  if (model.suggestion) {
    Json suggestion = Json::object();
    suggestion["label"] = model.suggestion->label;
    suggestion["reason"] = model.suggestion->reason;
    out["suggestion"] = std::move(suggestion);
  } else {
    out["suggestion"] = nullptr;
  }
  return out;
}

nlohmann::ordered_json to_json(const std::vector<NearAiModel>& models) {
  // Starting from an explicit array makes an empty list come out as [] and not as null. The order
  // of `models` is kept.
  Json out = Json::array();
  for (const NearAiModel& model : models) out.push_back(to_json(model));
  return out;
}

}  // namespace app_lib::summary::nearai
