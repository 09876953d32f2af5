/*
 * Finds how many tokens of context a model on the server has and remembers the answer.
 * get_ollama_model_context asks the cache; on a miss the cache calls fetch_model_info, which posts
 * to /api/show and hands a 2xx body to read_show. There three sources are tried in turn, each one
 * only while the value still equals kDefaultContext. An answer outside 2xx becomes metadata
 * guessed from the model name, whereas transport and parse failures stay errors until
 * get_ollama_model_context turns them into the default. The cache's map is the shared state,
 * guarded by a shared mutex that is released while a request is under way.
 */
#include "ollama/metadata.h"

#include <array>
#include <charconv>
#include <format>
#include <mutex>

#include "catalogue/read.h"
#include "common/address_text.h"
#include "common/codecs.h"
#include "common/http_client.h"
#include "common/log.h"
#include "ollama/ollama.h"

namespace app_lib::ollama::metadata {

namespace http = common::http;
namespace log = common::log;
namespace read = catalogue::read;
using nlohmann::ordered_json;

// Looks for each pattern anywhere in the text, case-sensitively, which is why callers lower the
// text first.
std::optional<std::uint64_t> family_context(std::string_view lower_text) {
  struct Row {
    std::string_view pattern;
    std::uint64_t context;
  };
  // The order of rows matters, since the first match wins: "codellama:7b" also contains "llama",
  // and would get 4096 instead of 16384 if the shorter pattern stood first.
  constexpr std::array<Row, 8> kTable = {{
      {"codellama", 16384},
      {"llama", 4096},
      {"mistral", 8192},
      {"phi", 2048},
      {"qwen", 8192},
      {"gemma", 8192},
      {"deepseek", 16384},
      {"neural-chat", 4096},
  }};
  for (const Row& row : kTable) {
    if (lower_text.find(row.pattern) != std::string_view::npos) return row.context;
  }
  return std::nullopt;
}

// The keys are flat names containing a dot, not nested objects. For family "llama" the order is
// "llama.context_length", "llama.context_size", then the two bare names. A key whose value is
// negative, fractional or not a number is passed over and the next one is tried.
std::uint64_t extract_context_from_model_info(const ordered_json& model_info, std::string_view family) {
  if (!model_info.is_object() || model_info.empty()) return kDefaultContext;
  const std::array<std::string, 4> keys = {std::format("{}.context_length", family),
                                           std::format("{}.context_size", family), "context_length", "context_size"};
  for (const auto& key : keys) {
    auto it = model_info.find(key);
    if (it == model_info.end()) continue;
    std::optional<std::uint64_t> value;
    if (it->is_number_unsigned()) value = it->get<std::uint64_t>();
    // In nlohmann::json is_number_integer is also true for unsigned values, so they are excluded
    // here; a signed value is taken only when the cast to unsigned keeps it.
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 0) {
      value = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    if (!value) continue;
    log::info(kTarget, "Found context size in model_info[{}]: {} tokens", key, *value);
    return *value;
  }
  return kDefaultContext;
}

namespace {

// The six characters of \s, spelled out so that the result depends neither on the locale nor on
// the sign of char.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first match of PARAMETER\s+num_ctx\s+(\d+): its digits, or none.
std::optional<std::string_view> num_ctx_digits(std::string_view text) {
  constexpr std::string_view kWord = "PARAMETER";
  constexpr std::string_view kName = "num_ctx";
  // Each failed check moves on to the next PARAMETER, so lines that set other parameters are
  // skipped. In "PARAMETER num_ctx 8192" the word ends at 9, the name spans 10 to 17, and the
  // digits 18 to 22 are returned as a view into the text, valid only as long as the text is.
  for (std::size_t at = text.find(kWord); at != std::string_view::npos; at = text.find(kWord, at + 1)) {
    std::size_t i = at + kWord.size();
    const std::size_t gap = i;
    while (i < text.size() && is_space(text[i])) ++i;
    // At least one space is required, and substr cannot throw here because i never exceeds the
    // size.
    if (i == gap || text.substr(i, kName.size()) != kName) continue;
    i += kName.size();
    const std::size_t gap2 = i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == gap2) continue;
    const std::size_t digits = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == digits) continue;
    return text.substr(digits, i - digits);
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t parse_num_ctx_from_modelfile(std::string_view modelfile) {
  if (auto digits = num_ctx_digits(modelfile)) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    // A number too large for 64 bits makes from_chars report an error, and the default is returned
    // as if no number had been there.
    if (ec == std::errc() && end == digits->data() + digits->size()) return value;
  }
  log::debug(kTarget, "num_ctx not found in modelfile, using default {}", kDefaultContext);
  return kDefaultContext;
}

// Works from the name alone: "Llama3:8b" gives family "Llama3" and, through the lowered name,
// context 4096. Without a colon find returns npos and the whole name becomes the family.
ModelMetadata get_fallback_metadata(std::string_view model_name) {
  const std::uint64_t context = family_context(common::ascii_lower(model_name)).value_or(kDefaultContext);
  log::warn(kTarget, "Using fallback metadata for {}: context_size={}", model_name, context);
  return ModelMetadata{
      .model_name = std::string(model_name),
      .parameter_size = "unknown",
      .family = std::string(model_name.substr(0, model_name.find(':'))),
      .context_size = context,
  };
}

// Fails on unreadable JSON, a root that is not an object, or a missing modelfile. Details and
// model_info may be absent, but one of the wrong type is an error rather than being ignored.
std::expected<ModelMetadata, std::string> read_show(std::string_view model_name, std::string_view body,
                                                    std::size_t max_bytes) {
  auto doc = read::document(body, max_bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto root = read::object(*doc, "OllamaShowResponse");
  if (!root) return std::unexpected(std::move(root.error()));
  auto modelfile = read::required_text(**root, "modelfile");
  if (!modelfile) return std::unexpected(std::move(modelfile.error()));
  std::string family;
  std::string parameter_size;
  if (const read::Json* details = read::member(**root, "details"); details != nullptr) {
    auto object = read::object(*details, "ModelDetails");
    if (!object) return std::unexpected(std::move(object.error()));
    for (auto [name, into] : {std::pair{"family", &family}, std::pair{"parameter_size", &parameter_size}}) {
      if (const read::Json* value = read::member(**object, name); value != nullptr) {
        auto text = common::get_string(*value);
        if (!text) return std::unexpected(std::move(text.error()));
        *into = std::move(*text);
      }
    }
  }
  // Stays an empty object when the answer has no model_info, which extract_context_from_model_info
  // answers with the default.
  ordered_json model_info = ordered_json::object();
  if (const read::Json* info = read::member(**root, "model_info"); info != nullptr) {
    if (!info->is_object()) return std::unexpected(common::invalid_type(*info, "a map"));
    model_info = *info;
  }

  std::uint64_t context = extract_context_from_model_info(model_info, family);
  // The default doubles as the mark for "nothing found", so a source that really says 4000 also
  // passes the question on to the next step.
  if (context == kDefaultContext) context = parse_num_ctx_from_modelfile(*modelfile);
  if (context == kDefaultContext) {
    // The reported family is preferred; the model name stands in only when the family is empty.
    const std::string key = common::ascii_lower(family.empty() ? model_name : std::string_view(family));
    if (auto table = family_context(key)) {
      context = *table;
      log::info(kTarget, "No num_ctx in modelfile for {}, using family-based default: {} tokens", model_name, context);
    }
  }
  return ModelMetadata{
      .model_name = std::string(model_name),
      .parameter_size = std::move(parameter_size),
      .family = std::move(family),
      .context_size = context,
  };
}

// Model name and endpoint are references, so the caller must keep them alive until the coroutine
// has finished; get_or_fetch does so by holding its own copies.
boost::asio::awaitable<std::expected<ModelMetadata, std::string>> fetch_model_info(
    const catalogue::CatalogueConfig& config, const std::string& model_name, const std::optional<std::string>& endpoint) {
  const std::string base = ollama::server_address(config, endpoint);
  ordered_json body;
  body["name"] = model_name;
  body["verbose"] = true;
  http::Request request = catalogue::make_request(config, "POST", base + "/api/show", config.metadata_timeout);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = common::dump_compact(body);
  request.max_body_bytes = config.max_list_bytes;
  auto response = co_await http::Client().fetch(std::move(request));
  if (!response) {
    const http::Error& error = response.error();
    if (error.kind == http::ErrorKind::timeout) {
      co_return std::unexpected(std::format("Request timed out while fetching metadata for {}", model_name));
    }
    if (error.cause == http::Cause::connect) {
      co_return std::unexpected(std::format("Cannot connect to {}. Ollama server may not be running.",
                                             common::address_for_log(base)));
    }
    co_return std::unexpected(std::format("Network error: {}", error.message));
  }
  // A refusal by the server is returned as a value, not an error, so get_or_fetch caches the
  // guessed metadata just like a real answer.
  if (response->status < 200 || response->status > 299) co_return get_fallback_metadata(model_name);
  if (response->body_error) {
    co_return std::unexpected(std::format("Failed to parse API response: {}", response->body_error->message));
  }
  auto metadata = read_show(model_name, response->body, config.max_list_bytes);
  if (!metadata) co_return std::unexpected(std::format("Failed to parse API response: {}", metadata.error()));
  co_return std::move(*metadata);
}

boost::asio::awaitable<std::expected<ModelMetadata, std::string>> ModelMetadataCache::get_or_fetch(
    const catalogue::CatalogueConfig& config, std::string model_name, std::optional<std::string> endpoint) {
  // The endpoint goes into the key as typed, so two spellings of one address have separate
  // entries. Without an endpoint the key for "phi" is "phi::default".
  const std::string key = std::format("{}::{}", model_name, endpoint ? *endpoint : std::string("default"));
  {
    // The lock ends with this block, before the co_await below: a coroutine may resume on another
    // thread, and a mutex must be unlocked by the thread that locked it. Two callers that miss
    // together therefore both fetch, and the later one to finish overwrites the entry.
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && config.now() - it->second.stored < freshness_) {
      log::debug(kTarget, "Cache hit for model {}: context_size={}", model_name, it->second.metadata.context_size);
      co_return it->second.metadata;
    }
  }
  log::info(kTarget, "Fetching metadata for model: {}", model_name);
  auto fetched = co_await fetch_model_info(config, model_name, endpoint);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  {
    std::unique_lock lock(mutex_);
    // The time is read after the fetch, so freshness counts from the answer. Failures return
    // before this point and are not stored, so the next call asks again.
    entries_.insert_or_assign(key, Entry{*fetched, config.now()});
  }
  co_return std::move(*fetched);
}

}  // namespace app_lib::ollama::metadata

namespace app_lib::ollama::ollama {

namespace log = common::log;

// One cache for the whole process, built on the first call, which C++ makes thread-safe for a
// local static. An entry is served for 300 seconds.
metadata::ModelMetadataCache& METADATA_CACHE() {
  static metadata::ModelMetadataCache cache(std::chrono::seconds(300));
  return cache;
}

boost::asio::awaitable<std::uint64_t> get_ollama_model_context(const catalogue::CatalogueConfig& config,
                                                               metadata::ModelMetadataCache& cache,
                                                               std::string model_name,
                                                               std::optional<std::string> endpoint) {
  log::info(kContextTarget, "Fetching context size for model: {}", model_name);
  // The name is copied because the log lines below still need it; the endpoint is not used again
  // and can be moved.
  auto found = co_await cache.get_or_fetch(config, model_name, std::move(endpoint));
  if (!found) {
    log::warn(kContextTarget, "Failed to fetch context for {}: {}. Returning default 4000", model_name, found.error());
    co_return metadata::kDefaultContext;
  }
  log::info(kContextTarget, "Model {} context size: {} tokens", model_name, found->context_size);
  co_return found->context_size;
}

}  // namespace app_lib::ollama::ollama
