/*
 * Turns the JSON of an attestation report or a chat signature into typed records, or into an error
 * text with line and column. The strict parser runs first and asks report_repeat or
 * signature_repeat whether a repeated member refuses the body. The Reader then walks the parsed
 * value through the nested read_ functions and keeps the path to the value at hand. On a fault the
 * Locator scans the original text along that path to find the position, so body and parsed value
 * must belong together. The first fault ends the reading.
 */
#include "summary/nearai/evidence/report.h"

#include <algorithm>
#include <format>
#include <initializer_list>
#include <span>
#include <utility>

#include "common/json.h"

namespace app_lib::summary::nearai::evidence {

namespace {

using Json = nlohmann::ordered_json;
template <class T>
using Result = std::expected<T, std::string>;

// These lists mirror the names the read_ functions look up. A member newly read there has to be
// added here too, or its repeats would be let through.
constexpr std::initializer_list<std::string_view> kReportMembers = {
    "model_name",           "signing_address",
    "signing_algo",         "intel_quote",
    "nvidia_payload",       "info",
    "tls_cert_fingerprint", "compose_manager_attestation"};
constexpr std::initializer_list<std::string_view> kInfoMembers = {"tcb_info"};
constexpr std::initializer_list<std::string_view> kTcbInfoMembers = {"app_compose", "event_log"};
constexpr std::initializer_list<std::string_view> kEventMembers = {"imr", "event_type", "digest", "event",
                                                                   "event_payload"};
constexpr std::initializer_list<std::string_view> kDeployLogMembers = {"actions", "actions_hash", "nonce", "quote"};
constexpr std::initializer_list<std::string_view> kSignatureMembers = {"text", "signature", "signing_address",
                                                                       "signature_kind"};

bool listed(std::initializer_list<std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

bool is_member(const common::JsonPathStep& step, std::string_view name) { return !step.item && step.name == name; }

// A repeated listed member refuses the body. Inside the deploy log's entries,
// which are hashed and then interpreted, every repeat is refused too, so that
// an entry cannot be read one way by the hash and another by the replay.
// Repeats within members that no record lists are let through: those are
// ignored whatever they hold.
bool report_repeat(std::span<const common::JsonPathStep> path, std::string_view name) {
  // The path leads to the object that holds the repeated name, not to the name itself. A second
  // "digest" in the fourth event arrives with four steps: info, tcb_info, event_log, item 3.
  const std::size_t depth = path.size();
  if (depth == 0) return listed(kReportMembers, name);
  if (depth == 1 && is_member(path[0], "info")) return listed(kInfoMembers, name);
  if (depth == 1 && is_member(path[0], "compose_manager_attestation")) return listed(kDeployLogMembers, name);
  if (depth == 2 && is_member(path[0], "info") && is_member(path[1], "tcb_info")) {
    return listed(kTcbInfoMembers, name);
  }
  if (depth == 4 && is_member(path[0], "info") && is_member(path[1], "tcb_info") && is_member(path[2], "event_log") &&
      path[3].item) {
    return listed(kEventMembers, name);
  }
  // `>=` and not `==`: the rule holds at every level below an entry of `actions`, so a repeat in
  // an object nested inside an entry is refused as well, whatever its name.
  return depth >= 3 && is_member(path[0], "compose_manager_attestation") && is_member(path[1], "actions") &&
         path[2].item;
}

bool signature_repeat(std::span<const common::JsonPathStep> path, std::string_view name) {
  // Only the top level counts here, since the members of this record hold plain strings.
  return path.empty() && listed(kSignatureMembers, name);
}

// One step of the way from the body's root to a value.
struct Step {
  // A view, not a copy. The names pushed onto the path are string literals from the read_
  // functions, so they outlive it.
  std::string_view name;
  // Has a meaning only when `item` is true; `name` is then empty.
  std::size_t index = 0;
  bool item = false;
};

// Positions in a text that the strict reader has already accepted, so the
// scans below only ever meet well-formed JSON. Used on the error path only.
class Locator {
 public:
  explicit Locator(std::string_view text) : text_(text) {}

  // Where the value that `path` leads to begins.
  std::size_t value_at(std::span<const Step> path) const {
    // An empty path gives the body's outermost value. Each step starts from the offset the
    // previous one returned and scans forward from there.
    std::size_t at = skip_space(0);
    for (const Step& step : path) at = step.item ? item(at, step.index) : member(at, step.name);
    return at;
  }

  // The last byte of the value beginning at `at` (an object's closing brace).
  std::size_t last_byte(std::size_t at) const { return std::max(skip_value(at), at + 1) - 1; }

  std::string where(std::size_t offset) const {
    // The clamp lets an offset at or past the end still give a position, the one just after the
    // last byte.
    offset = std::min(offset, text_.size());
    const std::string_view before = text_.substr(0, offset);
    const auto line = 1 + std::ranges::count(before, '\n');
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    return std::format(" at line {} column {}", line, offset - line_start + 1);
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  std::size_t skip_space(std::size_t at) const {
    while (at < text_.size() && is_space(text_[at])) ++at;
    return at;
  }

  // `at` is on the opening quote; returns the offset after the closing one.
  std::size_t skip_string(std::size_t at) const {
    ++at;
    while (at < text_.size() && text_[at] != '"') at += text_[at] == '\\' ? 2 : 1;
    // An escape takes two bytes at once, so \" does not end the string. That step can pass the end
    // of the text, hence the clamp.
    return std::min(at + 1, text_.size());
  }

  // Returns the offset just after the value, without the spaces or comma that may follow.
  std::size_t skip_value(std::size_t at) const {
    if (at >= text_.size()) return at;
    const char first = text_[at];
    if (first == '"') return skip_string(at);
    if (first == '{' || first == '[') {
      // One counter serves braces and brackets alike, which is enough because the parser has
      // already checked that they pair up.
      std::size_t depth = 0;
      while (at < text_.size()) {
        const char c = text_[at];
        // Strings are jumped over whole, so brackets inside them are not counted: for {"a":"}"}
        // the scan returns 9, after the real closing brace, and not 7.
        if (c == '"') {
          at = skip_string(at);
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return at + 1;
        }
        ++at;
      }
      return at;
    }
    while (at < text_.size() && !is_space(text_[at]) && text_[at] != ',' && text_[at] != ']' && text_[at] != '}') ++at;
    // A number, true, false or null has no closing mark of its own; it ends at a space, a comma or
    // the bracket of its container.
    return at;
  }

  // `at` is on an object's opening brace.
  std::size_t member(std::size_t at, std::string_view name) const {
    at = skip_space(at + 1);
    while (at < text_.size() && text_[at] == '"') {
      const std::size_t key_end = skip_string(at);
      // Names are compared as decoded, escapes and all, as the reader did.
      const auto key = nlohmann::json::parse(text_.substr(at, key_end - at), nullptr, false);
      const bool match = key.is_string() && key.get_ref<const std::string&>() == name;
      // The inner skip reaches the colon, + 1 steps over it, and the outer skip lands on the
      // value.
      at = skip_space(skip_space(key_end) + 1);
      if (match) return at;
      // Passes over the whole value, so a member of the same name inside a nested object is never
      // taken for this one.
      at = skip_space(skip_value(at));
      if (at < text_.size() && text_[at] == ',') at = skip_space(at + 1);
    }
    // Without a match the offset rests on the object's closing brace.
    return at;
  }

  // `at` is on an array's opening bracket.
  std::size_t item(std::size_t at, std::size_t index) const {
    at = skip_space(at + 1);
    // An index beyond the array's end stops at the closing bracket instead of running into what
    // follows.
    for (std::size_t i = 0; i < index && at < text_.size() && text_[at] != ']'; ++i) {
      at = skip_space(skip_value(at));
      if (at < text_.size() && text_[at] == ',') at = skip_space(at + 1);
    }
    return at;
  }

  // Borrowed: the body must outlive the Locator and the Reader that holds it.
  std::string_view text_;
};

// Reads records off a parsed body, keeping the way to the value at hand so
// that an error can say where in the body it lies. Each step returns false
// on the first fault and keeps its text for failure().
class Reader {
 public:
  explicit Reader(std::string_view body) : locator_(body) {}

  // Moves the text out, so it is called once for a fault. In nested records the text travels up in
  // the Result, and take() or items() of the outer record stores it in error_ again.
  std::unexpected<std::string> failure() { return std::unexpected(std::move(error_)); }

  bool is_object(const Json& value, std::string_view record) {
    if (value.is_object()) return true;
    return fail(common::invalid_type(value, record));
  }

  bool is_array(const Json& value) {
    if (value.is_array()) return true;
    return fail(common::invalid_type(value, "a sequence"));
  }

  // A required member of `object`, read by `read` (which takes the member's
  // value and returns a Result).
  template <class T, class Read>
  bool field(T& out, const Json& object, std::string_view name, Read read) {
    const auto found = object.find(name);
    if (found == object.end()) {
      // A missing member has no position of its own, so the error points at the closing brace of
      // the object that lacks it. path_ still leads to that object, because the name is pushed
      // only in take().
      error_ = common::missing_field(name) + locator_.where(locator_.last_byte(locator_.value_at(path_)));
      return false;
    }
    return take(out, name, *found, read);
  }

  // An optional member: absent and null are none.
  template <class T, class Read>
  bool optional_field(std::optional<T>& out, const Json& object, std::string_view name, Read read) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
      // Clears an earlier value too, so the result depends on this body alone.
      out.reset();
      return true;
    }
    // Read into a local first: if the member is present but malformed, `out` keeps what it held.
    T value{};
    if (!take(value, name, *found, read)) return false;
    out = std::move(value);
    return true;
  }

  // Every item of an array, read by `read`.
  template <class T, class Read>
  bool items(std::vector<T>& out, const Json& array, Read read) {
    if (!is_array(array)) return false;
    out.clear();
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
      // The step must be in place while `read` runs, because that is when an error text gets its
      // position. For the third item the path ends in index 2.
      path_.push_back(Step{.name = {}, .index = i, .item = true});
      Result<T> item = read(array[i]);
      // Popped before the result is looked at, so the path is balanced on failure as well as on
      // success.
      path_.pop_back();
      if (!item) {
        error_ = std::move(item.error());
        return false;
      }
      // On a fault `out` keeps the items read before it; the callers in this file drop the vector
      // in that case.
      out.push_back(std::move(*item));
    }
    return true;
  }

  Result<std::string> text(const Json& value) {
    auto text = common::get_string(value);
    if (!text) return std::unexpected(here(std::move(text.error())));
    return text;
  }

  Result<std::uint32_t> u32(const Json& value) {
    auto number = common::get_u32(value);
    if (!number) return std::unexpected(here(std::move(number.error())));
    return number;
  }

 private:
  // Common to required and optional members: extends the path by the name while `read` runs, then
  // either fills `out` or keeps the error. On failure `out` is not touched.
  template <class T, class Read>
  bool take(T& out, std::string_view name, const Json& value, Read read) {
    path_.push_back(Step{.name = name, .index = 0, .item = false});
    Result<T> result = read(value);
    path_.pop_back();
    if (!result) {
      error_ = std::move(result.error());
      return false;
    }
    out = std::move(*result);
    return true;
  }

  // The text is scanned here and in field()'s missing case, so a body without faults never pays
  // for positions.
  std::string here(std::string what) const { return what + locator_.where(locator_.value_at(path_)); }

  bool fail(std::string what) {
    error_ = here(std::move(what));
    return false;
  }

  Locator locator_;
  // Empty means the outermost value. Each push is matched by a pop in the same function.
  std::vector<Step> path_;
  std::string error_;
};

Result<Event> read_event(Reader& r, const Json& value) {
  const auto text = [&r](const Json& v) { return r.text(v); };
  const auto u32 = [&r](const Json& v) { return r.u32(v); };
  Event event;
  // && stops at the first false, so members are checked in this order and the first fault is the
  // one reported: an event lacking both "imr" and "digest" names "imr".
  const bool ok = r.is_object(value, "struct Event") && r.field(event.imr, value, "imr", u32) &&
                  r.field(event.event_type, value, "event_type", u32) && r.field(event.digest, value, "digest", text) &&
                  r.field(event.event, value, "event", text) &&
                  r.field(event.event_payload, value, "event_payload", text);
  if (!ok) return r.failure();
  return event;
}

Result<TcbInfo> read_tcb_info(Reader& r, const Json& value) {
  const auto text = [&r](const Json& v) { return r.text(v); };
  const auto events = [&r](const Json& v) -> Result<std::vector<Event>> {
    std::vector<Event> out;
    // items() returns bool while field() expects a Result, so the lambda takes the stored error
    // out with failure() and passes it on.
    if (!r.items(out, v, [&r](const Json& item) { return read_event(r, item); })) return r.failure();
    return out;
  };
  TcbInfo info;
  const bool ok = r.is_object(value, "struct TcbInfo") && r.field(info.app_compose, value, "app_compose", text) &&
                  r.field(info.event_log, value, "event_log", events);
  if (!ok) return r.failure();
  return info;
}

Result<Info> read_info(Reader& r, const Json& value) {
  Info info;
  const bool ok = r.is_object(value, "struct Info") &&
                  r.field(info.tcb_info, value, "tcb_info", [&r](const Json& v) { return read_tcb_info(r, v); });
  if (!ok) return r.failure();
  return info;
}

Result<ComposeManagerAttestation> read_deploy_log(Reader& r, const Json& value) {
  const auto text = [&r](const Json& v) { return r.text(v); };
  const auto actions = [&r](const Json& v) -> Result<std::vector<Json>> {
    std::vector<Json> out;
    // Entries are kept as parsed, with no check of their shape here; an entry of any JSON type is
    // accepted. ordered_json keeps their members in the order they were sent.
    if (!r.items(out, v, [](const Json& item) -> Result<Json> { return item; })) return r.failure();
    return out;
  };
  ComposeManagerAttestation log;
  const bool ok = r.is_object(value, "struct ComposeManagerAttestation") &&
                  r.field(log.actions, value, "actions", actions) &&
                  r.field(log.actions_hash, value, "actions_hash", text) && r.field(log.nonce, value, "nonce", text) &&
                  r.field(log.quote, value, "quote", text);
  if (!ok) return r.failure();
  return log;
}

}  // namespace

std::expected<AttestationReport, std::string> read_attestation_report(std::string_view body) {
  common::StrictOptions options;
  // Must be set before parsing: once the value is built, a repeated member can no longer be seen
  // in it.
  options.refuse_repeat = report_repeat;
  auto parsed = common::parse_strict(body, options);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& value = *parsed;
  // Gets the same text that was parsed, since positions are found by scanning it again.
  Reader r(body);
  const auto text = [&r](const Json& v) { return r.text(v); };
  AttestationReport report;
  // Members that are not looked up here are ignored. The deploy log is the one that may be absent
  // or null; if present, it has to be complete.
  const bool ok = r.is_object(value, "struct AttestationReport") &&
                  r.field(report.model_name, value, "model_name", text) &&
                  r.field(report.signing_address, value, "signing_address", text) &&
                  r.field(report.signing_algo, value, "signing_algo", text) &&
                  r.field(report.intel_quote, value, "intel_quote", text) &&
                  r.field(report.nvidia_payload, value, "nvidia_payload", text) &&
                  r.field(report.info, value, "info", [&r](const Json& v) { return read_info(r, v); }) &&
                  r.field(report.tls_cert_fingerprint, value, "tls_cert_fingerprint", text) &&
                  r.optional_field(report.compose_manager_attestation, value, "compose_manager_attestation",
                                   [&r](const Json& v) { return read_deploy_log(r, v); });
  if (!ok) return r.failure();
  return report;
}

std::expected<ChatSignature, std::string> read_chat_signature(std::string_view body) {
  common::StrictOptions options;
  options.refuse_repeat = signature_repeat;
  auto parsed = common::parse_strict(body, options);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& value = *parsed;
  Reader r(body);
  const auto text = [&r](const Json& v) { return r.text(v); };
  ChatSignature signature;
  // Three members are required, while "signature_kind" may be missing or null and then stays
  // empty. Their contents are not interpreted here beyond being strings.
  const bool ok = r.is_object(value, "struct ChatSignature") && r.field(signature.text, value, "text", text) &&
                  r.field(signature.signature, value, "signature", text) &&
                  r.field(signature.signing_address, value, "signing_address", text) &&
                  r.optional_field(signature.signature_kind, value, "signature_kind", text);
  if (!ok) return r.failure();
  return signature;
}

}  // namespace app_lib::summary::nearai::evidence
