/*
 * Writes and reads the single-line JSON messages exchanged with the helper process, and finds the
 * helper's executable on disk. Requests and answers each have a writer and a reader here, so a
 * member renamed or retyped on one side must change on the other too. Readers stop at the first
 * fault and hand back its text as the error; no partly filled message is returned. Optional
 * request members travel as null when unset, and the reader turns null back into an empty
 * optional.
 */
#include "summary/summary_engine/sidecar.h"

#include <system_error>

#include "common/json.h"

#ifndef FENNELSTOW_TARGET_TRIPLE
// Applies only when the build passes no target of its own. The value ends up in the file name the
// lookup tries first, so it has to match the name the helper is installed under.
#define FENNELSTOW_TARGET_TRIPLE "x86_64-unknown-linux-gnu"
#endif

namespace app_lib::summary::summary_engine::sidecar {

namespace {

using nlohmann::ordered_json;

// Turns an empty optional into JSON null, so the member stays in the request instead of being left
// out.
template <class T>
ordered_json optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

// Floats go through f32_json rather than straight into the JSON value, which stores numbers as
// doubles: a plain 0.1f would widen and print as 0.10000000149011612.
ordered_json optional_float(const std::optional<float>& value) {
  if (!value) return nullptr;
  return common::f32_json(*value);
}

// Reads an optional member with `get`; null counts as absent.
template <class T, class Get>
std::expected<void, std::string> read_optional(const ordered_json& object, const char* key, std::optional<T>& out,
                                               Get get) {
  // An absent or null member leaves `out` as it was, which is empty for a freshly made message,
  // and counts as success. Only a value that is present but refused by `get` is an error.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  auto value = get(*it);
  if (!value) return std::unexpected(std::move(value).error());
  out = std::move(*value);
  return {};
}

// Unlike read_optional, this gives null no special treatment: only a missing key yields the
// missing-field error, and whatever is present goes to get_string.
std::expected<std::string, std::string> required_string(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(common::missing_field(key));
  return common::get_string(*it);
}

}  // namespace

std::string suffixed_helper_name() { return std::string(kHelperName) + "-" + FENNELSTOW_TARGET_TRIPLE; }

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// members on the wire.
std::string write_request(const GenerateRequest& request) {
  ordered_json object = ordered_json::object();
  object["type"] = "generate";
  object["prompt"] = request.prompt;
  object["max_tokens"] = optional_value(request.max_tokens);
  object["context_size"] = optional_value(request.context_size);
  object["model_path"] = optional_value(request.model_path);
  object["temperature"] = optional_float(request.temperature);
  object["top_k"] = optional_value(request.top_k);
  object["top_p"] = optional_float(request.top_p);
  object["presence_penalty"] = optional_float(request.presence_penalty);
  object["frequency_penalty"] = optional_float(request.frequency_penalty);
  object["repeat_penalty"] = optional_float(request.repeat_penalty);
  object["penalty_last_n"] = optional_value(request.penalty_last_n);
  // An empty list is written as [] and an unset one as null; read_request keeps the two apart.
  object["stop_tokens"] = request.stop_tokens ? ordered_json(*request.stop_tokens) : ordered_json(nullptr);
  return common::dump_compact(object);
}

// The type is checked before any other member, so a foreign message is refused as an unknown type
// and not for a missing prompt. Members with unfamiliar names are not looked at and cause no
// error.
std::expected<GenerateRequest, std::string> read_request(std::string_view line) {
  auto doc = common::parse_strict(line);
  if (!doc) return std::unexpected(std::move(doc).error());
  if (!doc->is_object()) return std::unexpected(common::invalid_type(*doc, "struct Request"));
  auto type = required_string(*doc, "type");
  if (!type) return std::unexpected(std::move(type).error());
  if (*type != "generate") return std::unexpected(std::string("unknown request type"));
  GenerateRequest request;
  auto prompt = required_string(*doc, "prompt");
  if (!prompt) return std::unexpected(std::move(prompt).error());
  request.prompt = std::move(*prompt);

  // Thin wrappers that give the shared readers a callable form read_optional can take, one per
  // number type.
  const auto f32 = [](const ordered_json& v) { return common::get_f32(v); };
  const auto i32 = [](const ordered_json& v) { return common::get_i32(v); };
  // Reused for each optional member in turn. An expected<void> tests true on success, so each
  // condition below both stores the result and returns on the first failure.
  std::expected<void, std::string> step;
  if (!(step = read_optional(*doc, "max_tokens", request.max_tokens, i32))) return std::unexpected(step.error());
  if (!(step = read_optional(*doc, "context_size", request.context_size,
                             [](const ordered_json& v) { return common::get_u32(v); }))) {
    return std::unexpected(step.error());
  }
  if (!(step = read_optional(*doc, "model_path", request.model_path,
                             [](const ordered_json& v) { return common::get_string(v); }))) {
    return std::unexpected(step.error());
  }
  if (!(step = read_optional(*doc, "temperature", request.temperature, f32))) return std::unexpected(step.error());
  if (!(step = read_optional(*doc, "top_k", request.top_k, i32))) return std::unexpected(step.error());
  if (!(step = read_optional(*doc, "top_p", request.top_p, f32))) return std::unexpected(step.error());
  if (!(step = read_optional(*doc, "presence_penalty", request.presence_penalty, f32))) {
    return std::unexpected(step.error());
  }
  if (!(step = read_optional(*doc, "frequency_penalty", request.frequency_penalty, f32))) {
    return std::unexpected(step.error());
  }
  if (!(step = read_optional(*doc, "repeat_penalty", request.repeat_penalty, f32))) {
    return std::unexpected(step.error());
  }
  if (!(step = read_optional(*doc, "penalty_last_n", request.penalty_last_n, i32))) {
    return std::unexpected(step.error());
  }
  if (!(step = read_optional(*doc, "stop_tokens", request.stop_tokens,
                             [](const ordered_json& v) -> std::expected<std::vector<std::string>, std::string> {
                               // A single item that is not accepted as a string fails the whole
                               // request; the list is never shortened to its good items. An empty
                               // array gives a present but empty list.
                               if (!v.is_array()) return std::unexpected(common::invalid_type(v, "a sequence"));
                               std::vector<std::string> out;
                               for (const auto& item : v) {
                                 auto text = common::get_string(item);
                                 if (!text) return std::unexpected(std::move(text).error());
                                 out.push_back(std::move(*text));
                               }
                               return out;
                             }))) {
    return std::unexpected(step.error());
  }
  return request;
}

// Uses the "type" member to decide which other members are required: "text" for a response,
// "message" for an error. The fields that belong to the other kind keep their defaults, so callers
// should check `kind` before reading them.
std::expected<Response, std::string> read_response(std::string_view line) {
  auto doc = common::parse_strict(line);
  if (!doc) return std::unexpected(std::move(doc).error());
  if (!doc->is_object()) return std::unexpected(common::invalid_type(*doc, "internally tagged enum Response"));
  auto type = required_string(*doc, "type");
  if (!type) return std::unexpected(std::move(type).error());
  Response response;
  if (*type == "response") {
    response.kind = Response::Kind::response;
    auto text = required_string(*doc, "text");
    if (!text) return std::unexpected(std::move(text).error());
    response.text = std::move(*text);
    // A response may carry both text and an error, and "text" is required even then. The null that
    // write_text_response puts here reads back as no error.
    auto step = read_optional(*doc, "error", response.error, [](const ordered_json& v) { return common::get_string(v); });
    if (!step) return std::unexpected(step.error());
    return response;
  }
  if (*type == "error") {
    response.kind = Response::Kind::error;
    auto message = required_string(*doc, "message");
    if (!message) return std::unexpected(std::move(message).error());
    response.message = std::move(*message);
    return response;
  }
  // The received type is not repeated in the message, so no content of the line leaks into errors
  // or logs.
  return std::unexpected(std::string("unknown variant in field `type`, expected `response` or `error`"));
}

std::string write_text_response(std::string_view text) {
  ordered_json object = ordered_json::object();
  object["type"] = "response";
  object["text"] = std::string(text);
  object["error"] = nullptr;
  return common::dump_compact(object);
}

std::string write_error_response(std::string_view message) {
  ordered_json object = ordered_json::object();
  object["type"] = "error";
  object["message"] = std::string(message);
  return common::dump_compact(object);
}

// The suffixed name wins when both files exist. Only the file type is tested, so a file without
// execute permission is still returned.
std::expected<std::filesystem::path, std::string> resolve_helper_binary_in(const std::filesystem::path& dir) {
  for (const std::string& name : {suffixed_helper_name(), std::string(kHelperName)}) {
    std::filesystem::path candidate = dir / name;
    // With the error_code overload, a missing or unreadable candidate gives false instead of
    // throwing, and the loop moves on to the next name.
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::unexpected(std::string(kHelperMissingError));
}

std::expected<std::filesystem::path, std::string> resolve_helper_binary() {
  std::error_code ec;
  // On Linux this link names the running executable itself, so the lookup depends neither on the
  // working directory nor on how the program was started.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  if (!exe.has_parent_path() || exe.parent_path().empty()) {
    return std::unexpected(std::string(kMissingExecutableDirError));
  }
  return resolve_helper_binary_in(exe.parent_path());
}

}  // namespace app_lib::summary::summary_engine::sidecar
