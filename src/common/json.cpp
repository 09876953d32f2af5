/*
 * Turns JSON text into an ordered_json tree and turns single values of such trees into C++ types,
 * with faults returned as text in std::expected. parse_strict() feeds the bytes through a counting
 * iterator into nlohmann's SAX reader, whose events drive a builder that checks nesting and
 * repeated names as the tree grows. Iterator and builder share one byte counter, from which line
 * and column are worked out. The typed getters do no parsing: they check a value's stored type and
 * range, and word mismatches through the same helpers. raw_member() lets parse_strict() validate
 * the text first, then scans it again with small helpers that rely on that validity.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <format>
#include <iterator>
#include <limits>
#include <memory>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace app_lib::common {

namespace {

using nlohmann::ordered_json;

// nlohmann's lexer pulls bytes one at a time through this iterator; the
// count of bytes pulled gives the position of duplicate-member and depth
// faults, which the SAX interface reports without one.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The counter belongs to the caller, so copies made inside the lexer all write to the same place
  // and the count survives them.
  CountingIterator(const char* at, const char* base, std::size_t* consumed)
      : at_(at), base_(base), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    // The counter is set from the distance to the base, not incremented: after the byte at index 4
    // has been passed it reads 5.
    ++at_;
    *consumed_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Only the position is compared, which is all the reader needs to detect the end of the range.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* base_;
  std::size_t* consumed_;
};

// " at line L column C" for the byte most recently read, given how many
// bytes were read.
std::string location(std::string_view text, std::size_t consumed) {
  const std::size_t index = std::min(consumed == 0 ? 0 : consumed - 1, text.size());
  const std::string_view before = text.substr(0, index);
  const auto line = 1 + std::ranges::count(before, '\n');
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return std::format(" at line {} column {}", line, index - line_start + 1);
}

// nlohmann's texts, without the exception tag, its own position and the
// echo of the offending input (which may be long or invalid UTF-8).
std::string reader_message(std::string_view what) {
  std::string_view text = what;
  // The tag looks like "[json.exception.parse_error.101] "; only this leading part is cut, so
  // later brackets in the message stay.
  if (text.starts_with("[json.exception.")) {
    const auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  // This text carries the offending number, so it is replaced whole instead of being trimmed like
  // the syntax errors.
  if (text.starts_with("number overflow")) return "number out of range";
  if (text.starts_with("parse error")) {
    const auto colon = text.find(": ");
    if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  std::string message(text);
  const auto echo = message.find("; last read: '");
  if (echo != std::string::npos) {
    // The search runs from the back because the echoed input may itself contain this sequence. The
    // erase takes everything through the closing quote of the echo and leaves "; expected ..." in
    // place; without an expectation the rest of the message goes.
    const auto expected = message.rfind("'; expected ");
    if (expected != std::string::npos && expected >= echo)
      message.erase(echo, expected + 1 - echo);
    else
      message.erase(echo);
  }
  return message;
}

// Builds the tree from SAX events. Each handler returns true to go on and false to end the parse,
// and the first error recorded is kept. The options and the byte counter are held by reference or
// pointer, so both must outlive the builder.
class StrictBuilder final : public nlohmann::json_sax<ordered_json> {
 public:
  StrictBuilder(std::string_view text, const StrictOptions& options, const std::size_t* consumed)
      : text_(text), max_depth_(options.max_depth), refuse_repeat_(options.refuse_repeat), consumed_(consumed) {}

  // put() returns the address of the stored value, which is never null, so the scalar handlers
  // always let the parse continue.
  bool null() override { return put(nullptr) != nullptr; }
  bool boolean(bool value) override { return put(value) != nullptr; }
  bool number_integer(number_integer_t value) override { return put(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) override { return put(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) override { return put(value) != nullptr; }
  bool string(string_t& value) override { return put(std::move(value)) != nullptr; }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  // The element count passed in is ignored; the text reader does not know it in advance.
  bool start_object(std::size_t) override { return open(ordered_json::object()); }
  bool start_array(std::size_t) override { return open(ordered_json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    // A name only arrives inside an open object, so the stack cannot be empty here.
    Frame& frame = stack_.back();
    const auto& members = frame.value->get_ref<const ordered_json::object_t&>();
    bool repeated = false;
    if (frame.index) {
      // Once the set exists it holds every name of this object, so a failed insert means a repeat.
      repeated = !frame.index->insert(name).second;
    } else {
      repeated = std::ranges::any_of(members, [&](const auto& member) { return member.first == name; });
      // Linear search is quicker for the usual handful of members; a large
      // object switches to a hash set so that reading stays linear.
      if (!repeated && members.size() >= kIndexFrom) {
        // With a limit of 16, the first 16 names are compared one by one; the 17th finds 16 stored
        // members and builds the set. The current name is added separately because its member is
        // only stored when its value arrives.
        frame.index = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& member : members) frame.index->insert(member.first);
        frame.index->insert(name);
      }
    }
    if (repeated) {
      // Without a policy every repeat is an error. With one, a true answer refuses the repeat,
      // while false lets the later value take the earlier one's place in put().
      if (!refuse_repeat_ || refuse_repeat_(path(), name)) return fail(duplicate_field(name));
      replacing_ = true;
    }
    // The name waits here until the next put(), which is always the one for this member's value or
    // its empty container.
    pending_key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
    // An error already recorded is the earlier and more precise one, so it is not overwritten.
    if (error_.empty()) error_ = reader_message(error.what()) + location(text_, position);
    return false;
  }

  ordered_json& result() { return root_; }
  std::string& error() { return error_; }

 private:
  static constexpr std::size_t kIndexFrom = 16;

  // One open container. The innermost is last on the stack, and the pointer does not own its
  // target, which lives inside root_.
  struct Frame {
    ordered_json* value;
    std::unique_ptr<std::unordered_set<std::string>> index;  // objects past kIndexFrom members
    // How its parent holds it (unused for the root).
    std::string name;
    // True when the parent is an array; the name is then empty, since array elements have none.
    bool item = false;
  };

  // The way from the root to the innermost open object; views into stack_.
  std::vector<JsonPathStep> path() const {
    std::vector<JsonPathStep> out;
    // The root is skipped because nothing holds it. Inside the inner object of {"a":[{}]} the
    // steps are "a" and then an unnamed array item.
    for (std::size_t i = 1; i < stack_.size(); ++i) out.push_back({stack_[i].name, stack_[i].item});
    return out;
  }

  // Appends to the innermost open container. Its parent is not touched while
  // it is open, so the pointers on the stack stay valid.
  ordered_json* put(ordered_json value) {
    // An empty stack means this is the top-level value, scalar or container.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    ordered_json& parent = *stack_.back().value;
    if (parent.is_array()) {
      auto& items = parent.get_ref<ordered_json::array_t&>();
      // Growing the vector may move earlier elements, but those are all closed by now and no frame
      // points at them.
      items.push_back(std::move(value));
      return &items.back();
    }
    // Uniqueness is already checked, so the member goes straight to the end
    // of the underlying vector instead of through ordered_map's linear find.
    auto& members = static_cast<ordered_json::object_t::Container&>(parent.get_ref<ordered_json::object_t&>());
    // The flag is cleared first so that it affects this one value only. The member keeps its
    // original place: {"a":1,"b":2,"a":3}, if let through, yields a=3 followed by b=2.
    if (replacing_) {
      replacing_ = false;
      for (auto& member : members) {
        if (member.first == pending_key_) {
          member.second = std::move(value);
          return &member.second;
        }
      }
    }
    members.emplace_back(std::move(pending_key_), std::move(value));
    return &members.back().second;
  }

  bool open(ordered_json container) {
    // The stack size is the number of containers already open, so a limit of 2 accepts "[[" and
    // refuses a third bracket. Scalars do not count as a level.
    if (stack_.size() >= max_depth_) return fail(std::format("nesting deeper than {} levels", max_depth_));
    // Parent kind and name are taken before put() runs, because put() may move pending_key_ away.
    const bool item = !stack_.empty() && stack_.back().value->is_array();
    // Names are only kept for a repeat policy to look at.
    std::string name = !refuse_repeat_ || stack_.empty() || item ? std::string() : pending_key_;
    // The empty container is stored in its parent first and then filled in place through this
    // pointer, so closing it needs no further copy.
    ordered_json* slot = put(std::move(container));
    stack_.push_back(Frame{slot, nullptr, std::move(name), item});
    return true;
  }

  bool close() {
    // The finished value already sits in its parent; only the frame, with its name set, goes away.
    stack_.pop_back();
    return true;
  }

  bool fail(std::string message) {
    // The position is that of the last byte the lexer pulled, as these faults come without one of
    // their own.
    if (error_.empty()) error_ = std::move(message) + location(text_, *consumed_);
    return false;
  }

  std::string_view text_;
  std::size_t max_depth_;
  // A reference to the caller's function, not a copy; it may be empty, which means that every
  // repeat is refused.
  const std::function<bool(std::span<const JsonPathStep>, std::string_view)>& refuse_repeat_;
  bool replacing_ = false;  // the pending member repeats one that was let through
  const std::size_t* consumed_;
  // The frames point into this tree, so it must not be moved or replaced while containers are
  // open.
  ordered_json root_;
  std::vector<Frame> stack_;
  std::string pending_key_;
  std::string error_;
};

// The names used in error texts. Any type not listed falls through to "i64", so a new integer
// width needs its own branch here.
template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else return "i64";
}

// The shortest digits that read back as the same double. An integral value gets ".0" so that it
// cannot be mistaken for an integer: 2.0 gives "2" and then "2.0", while "1e+30" already shows its
// kind.
std::string shortest(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc{} ? end : buffer);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// What a mismatch found, worded like "floating point `1.5`" or
// "string \"abc\"". Long strings are cut so error texts stay short.
template <class J>
std::string unexpected_value(const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::format("boolean `{}`", value.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return std::format("integer `{}`", value.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::format("integer `{}`", value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return std::format("floating point `{}`", shortest(value.template get<double>()));
    case nlohmann::json::value_t::string: {
      constexpr std::size_t kShown = 64;
      const auto& text = value.template get_ref<const std::string&>();
      if (text.size() <= kShown) return "string " + dump_compact(value);
      // Byte 64 exists because the string is longer than that. Stepping back over continuation
      // bytes keeps a character whole: if a two-byte character starts at byte 63, the cut moves
      // from 64 to 63 and drops it entirely.
      std::size_t cut = kShown;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      // The dots are added before dumping, so they appear inside the quotes and the cut text is
      // still escaped.
      return "string " + dump_compact(nlohmann::json(text.substr(0, cut) + "..."));
    }
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
    case nlohmann::json::value_t::discarded: break;
  }
  return "discarded value";
}

// Accepts only numbers stored as integers: 1.0 is a type error, even for an integer target. A
// number that does not fit is a value error, such as 300 for u8: "invalid value: integer `300`,
// expected u8".
template <class T, class J>
std::expected<T, std::string> get_integer(const J& value) {
  const auto out_of_range = [&] {
    return std::unexpected(std::format("invalid value: {}, expected {}", unexpected_value(value), type_name<T>()));
  };
  // Unsigned must be tested first, since is_number_integer() is true for unsigned values too and
  // values above the int64 range would be misread by the signed branch.
  if (value.is_number_unsigned()) {
    const auto number = value.template get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range();
    return static_cast<T>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.template get<std::int64_t>();
    // std::in_range compares by mathematical value, so -1 is refused for u32 instead of wrapping
    // to a large number.
    if (!std::in_range<T>(number)) return out_of_range();
    return static_cast<T>(number);
  }
  return std::unexpected(invalid_type(value, type_name<T>()));
}

// Integers are accepted as well; beyond 2^53 they may be rounded to the nearest double. The caller
// supplies the type name for the error text.
template <class J>
std::expected<double, std::string> get_double(const J& value, std::string_view expected) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, expected));
  return value.template get<double>();
}

// The view points into the string held by the value, so it is valid only while that value lives
// unchanged.
template <class J>
std::expected<std::string_view, std::string> get_view(const J& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return std::string_view(value.template get_ref<const std::string&>());
}

// Writes a single line and leaves non-ASCII characters unescaped. Invalid UTF-8 is replaced with
// U+FFFD; the library's default would throw, which the error texts built from this cannot afford.
template <class J>
std::string dump(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::expected<ordered_json, std::string> parse_strict(std::string_view text, const StrictOptions& options) {
  // Checked before any parsing, so an oversized text costs nothing; a text of exactly the limit
  // passes.
  if (text.size() > options.max_bytes)
    return std::unexpected(
        std::format("JSON text of {} bytes exceeds the limit of {} bytes", text.size(), options.max_bytes));
  // nlohmann skips a byte order mark; JSON text does not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("unexpected byte order mark at line 1 column 1");
  // Shared by both iterators and the builder, and therefore declared before them.
  std::size_t consumed = 0;
  StrictBuilder builder(text, options, &consumed);
  const CountingIterator first(text.data(), text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), text.data(), &consumed);
  bool ok = false;
  try {
    // The last two arguments require that nothing but white space follows the value, and refuse
    // comments.
    ok = ordered_json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& error) {
    // Whatever was thrown, `ok` is still false; its text is used only when the builder has
    // recorded nothing.
    if (builder.error().empty()) builder.error() = reader_message(error.what());
  }
  // nlohmann's lexer takes a NUL byte for the end of the text (as in a C
  // string): whatever follows would go unread. A NUL is no JSON white space,
  // so where the reader stopped at one the text is refused.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos && consumed <= nul + 1) {
    // The value before the NUL was complete, as in "1", NUL, "x": the NUL is at index 1, two bytes
    // were read, and the error names column 2.
    if (ok) {
      return std::unexpected("syntax error while parsing value - unexpected NUL byte; expected end of input" +
                             location(text, nul + 1));
    }
    constexpr std::string_view kEnd = "unexpected end of input";
    // Here the value was cut short by the NUL, so the reader's complaint about the end of input is
    // reworded to name the real cause.
    if (const auto at = builder.error().find(kEnd); at != std::string::npos) {
      builder.error().replace(at, kEnd.size(), "unexpected NUL byte");
    } else if (builder.error().starts_with("attempting to parse an empty input")) {
      builder.error() = "syntax error while parsing value - unexpected NUL byte; expected '[', '{', or a literal" +
                        location(text, nul + 1);
    }
  }
  if (!ok) {
    if (builder.error().empty()) builder.error() = "invalid JSON";
    return std::unexpected(std::move(builder.error()));
  }
  // result() returns a reference, so without the move the whole tree would be copied.
  return std::move(builder.result());
}

std::expected<std::uint8_t, std::string> get_u8(const ordered_json& v) { return get_integer<std::uint8_t>(v); }
std::expected<std::uint32_t, std::string> get_u32(const ordered_json& v) { return get_integer<std::uint32_t>(v); }
std::expected<std::int32_t, std::string> get_i32(const ordered_json& v) { return get_integer<std::int32_t>(v); }
std::expected<std::uint64_t, std::string> get_u64(const ordered_json& v) { return get_integer<std::uint64_t>(v); }
std::expected<std::int64_t, std::string> get_i64(const ordered_json& v) { return get_integer<std::int64_t>(v); }
std::expected<std::uint8_t, std::string> get_u8(const nlohmann::json& v) { return get_integer<std::uint8_t>(v); }
std::expected<std::uint32_t, std::string> get_u32(const nlohmann::json& v) { return get_integer<std::uint32_t>(v); }
std::expected<std::int32_t, std::string> get_i32(const nlohmann::json& v) { return get_integer<std::int32_t>(v); }
std::expected<std::uint64_t, std::string> get_u64(const nlohmann::json& v) { return get_integer<std::uint64_t>(v); }
std::expected<std::int64_t, std::string> get_i64(const nlohmann::json& v) { return get_integer<std::int64_t>(v); }

namespace {

// Every 32-bit float the application takes passes here: a number that no
// float holds would otherwise turn into infinity (and NaN further on).
template <class J>
std::expected<float, std::string> get_float(const J& value) {
  // The range check comes after rounding: 3.4028235e38 lies just above the largest float but
  // rounds to it and is accepted, whereas 1e300 becomes infinity and is refused.
  auto number = get_double(value, "f32");
  if (!number) return std::unexpected(std::move(number.error()));
  const float narrowed = narrow_to_f32(*number);
  if (!std::isfinite(narrowed))
    return std::unexpected(std::format("invalid value: {}, expected f32", unexpected_value(value)));
  return narrowed;
}

}  // namespace

std::expected<float, std::string> get_f32(const ordered_json& v) { return get_float(v); }
std::expected<float, std::string> get_f32(const nlohmann::json& v) { return get_float(v); }
std::expected<double, std::string> get_f64(const ordered_json& v) { return get_double(v, "f64"); }
std::expected<double, std::string> get_f64(const nlohmann::json& v) { return get_double(v, "f64"); }

// No conversion takes place: 0, 1 and "true" are type errors.
std::expected<bool, std::string> get_bool(const ordered_json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
std::expected<bool, std::string> get_bool(const nlohmann::json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// The two document types have separate overloads, so the view refers to the caller's value and not
// to a converted temporary.
std::expected<std::string_view, std::string> get_string_view(const ordered_json& v) { return get_view(v); }
std::expected<std::string_view, std::string> get_string_view(const nlohmann::json& v) { return get_view(v); }
// Copies the text, so the result does not depend on the value's lifetime; an error passes through
// unchanged.
std::expected<std::string, std::string> get_string(const ordered_json& v) {
  return get_view(v).transform([](std::string_view s) { return std::string(s); });
}
std::expected<std::string, std::string> get_string(const nlohmann::json& v) {
  return get_view(v).transform([](std::string_view s) { return std::string(s); });
}

std::string invalid_type(const ordered_json& found, std::string_view expected) {
  return std::format("invalid type: {}, expected {}", unexpected_value(found), expected);
}
std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return std::format("invalid type: {}, expected {}", unexpected_value(found), expected);
}
std::string missing_field(std::string_view name) { return std::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return std::format("duplicate field `{}`", name); }

// Rounds to the nearest float without ever casting an out-of-range double, which is undefined
// behaviour in C++. Infinity is a possible result, so callers that need a finite number must check
// for it.
float narrow_to_f32(double value) noexcept {
  constexpr double kLargest = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128: from here on the nearest
  // float is infinity (the tie goes to the even neighbour, 2^128).
  constexpr double kOverflow = 0x1.ffffffp127;
  // Every comparison with NaN is false, so without this line it would come out as infinity.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  const double magnitude = std::fabs(value);
  if (magnitude <= kLargest) return static_cast<float>(value);
  // Only magnitudes above the largest float arrive here; the sign is put back below.
  const float rounded = magnitude < kOverflow ? std::numeric_limits<float>::max()
                                              : std::numeric_limits<float>::infinity();
  return std::signbit(value) ? -rounded : rounded;
}

// Gives the double that prints with the float's own short digits. Widening 0.1f directly yields
// 0.10000000149011612; going through the text "0.1" yields 0.1.
double f32_shortest(float value) noexcept {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  // The plain widened value stands if either text conversion fails.
  double result = static_cast<double>(value);
  if (written.ec == std::errc{}) std::from_chars(buffer, written.ptr, result);
  return result;
}

ordered_json f32_json(float value) {
  // JSON has no notation for infinity or NaN, so these become null.
  if (!std::isfinite(value)) return nullptr;
  return f32_shortest(value);
}

std::string dump_compact(const ordered_json& value) { return dump(value); }
std::string dump_compact(const nlohmann::json& value) { return dump(value); }


namespace {

// Exactly the four characters JSON allows; std::isspace would also take vertical tab and form
// feed.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && json_space(text[i])) ++i;
  return i;
}

// The end of the string starting at the quote at `i`; the text is valid.
std::size_t string_end(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the value starting at `i`; the text is valid.
std::size_t value_end(std::string_view text, std::size_t i) {
  if (text[i] == '"') return string_end(text, i);
  if (text[i] == '{' || text[i] == '[') {
    // One counter serves both bracket kinds, because valid text always nests them properly.
    std::size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        // Strings are jumped over whole so that brackets inside them do not count: in
        // [1,{"a":"]"}] the scan ends at the last bracket, returning 13.
        i = string_end(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  while (i < text.size() && !json_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  // Numbers and literals have no closing mark, so they run up to white space, a comma, a closing
  // bracket or the end.
  return i;
}

}  // namespace

// Returns the member's value exactly as written, including number spelling and inner spacing, as a
// view into `text`. The view must not outlive that text.
std::expected<std::string_view, std::string> raw_member(std::string_view text, std::string_view name) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_object()) return std::unexpected(invalid_type(*parsed, "a JSON object"));
  std::size_t i = skip_space(text, 0) + 1;  // past '{'
  while (true) {
    i = skip_space(text, i);
    // Anything but a quote here is the closing brace, of an empty object or after the last member,
    // so the name was not found.
    if (i >= text.size() || text[i] != '"') break;
    const std::size_t key_end = string_end(text, i);
    // Names may be written with escapes; compare what they stand for.
    const auto key = nlohmann::json::parse(text.substr(i, key_end - i));
    i = skip_space(text, key_end) + 1;  // past ':'
    i = skip_space(text, i);
    const std::size_t end = value_end(text, i);
    // Only top-level names are compared, as value_end() passes over nested objects whole. For
    // {"a": [1, 2] , "b":3} and "a" the result is "[1, 2]" without the surrounding spaces.
    if (key.get_ref<const std::string&>() == name) return text.substr(i, end - i);
    i = skip_space(text, end);
    if (i < text.size() && text[i] == ',') ++i;
  }
  return std::unexpected(missing_field(name));
}

}  // namespace app_lib::common
