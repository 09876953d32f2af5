/*
 * Reads compose YAML into an owned tree of YamlValue, with limits on size, depth and alias
 * expansion. parse_compose checks the raw text first and then lets the YAML parser drive
 * TreeBuilder, whose events push, fill and pop a stack of open containers. On the finished tree
 * merge_pass runs until has_merge_key finds nothing left, so the returned document holds its
 * merged entries in place. Readers use find and untag on it; find does not look through a tag by
 * itself. Inside the builder a refusal is thrown, and parse_compose turns it into an error
 * message.
 */
#include "summary/nearai/evidence/compose_yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <format>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/codecs.h"

namespace app_lib::summary::nearai::evidence {

namespace {

using Kind = YamlValue::Kind;

// The parser delivers "!!str" as this prefix followed by "str".
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kMergeKey = "<<";
// Merging can bring in a further "<<": with b merging a and c merging b, the first pass gives c
// the "<<" of b and the second resolves it. The limit bounds how often the tree is walked.
constexpr std::size_t kMaxMergePasses = 8;

// Refusals of our own while reading; all of them read as invalid YAML.
struct Refused {};

// A rough count over raw text: a star in a string or a comment counts as well. It serves only for
// the early estimate in parse_compose; the copies themselves are charged in OnAlias.
std::size_t count_alias_references(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '*') continue;
    const char next = text[i + 1];
    if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') || next == '_') {
      ++count;
    }
  }
  return count;
}

// Empty text is no match, so a bare "0x" or "0o" stays text.
bool all_of(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// A plain scalar under the YAML 1.2 core schema.
YamlValue resolve_plain(const std::string& text) {
  YamlValue value;
  // Returns the value as it was constructed, with no text, so "~" and "null" are equal as keys.
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return value;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") {
    value.kind = Kind::Bool;
    value.boolean = text[0] == 't' || text[0] == 'T';
    return value;
  }
  std::string_view body = text;
  bool is_number = false;
  if (body.starts_with("0x")) {
    is_number = all_of(body.substr(2), "0123456789abcdefABCDEF");
  } else if (body.starts_with("0o")) {
    is_number = all_of(body.substr(2), "01234567");
  } else if (body == ".nan" || body == ".NaN" || body == ".NAN") {
    is_number = true;
  } else {
    // The sign is dropped only on this path, so "-0x10" and "-.nan" are text while "-.inf" is a
    // number.
    if (body.starts_with('-') || body.starts_with('+')) body.remove_prefix(1);
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
      is_number = true;
    } else {
      // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
      std::size_t i = 0;
      // Counts digits on both sides of the dot: "1." and ".5" are numbers, "." is not. "1.2.3"
      // stops at the second dot, before the end, and "1e" lacks exponent digits, so both are text.
      std::size_t digits = 0;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
      if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
      }
      bool ok = digits > 0;
      if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
        const std::size_t start = i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
        ok = i > start;
      }
      is_number = ok && i == body.size();
    }
  }
  value.kind = is_number ? Kind::Number : Kind::Text;
  // Numbers keep their spelling and are not converted, so "0x10" and "16" are different keys.
  value.text = text;
  return value;
}

// A byte form equal for equal keys, for the duplicate and merge checks.
void fingerprint(const YamlValue& value, std::string& out) {
  switch (value.kind) {
    case Kind::Null: out += 'n'; return;
    case Kind::Bool: out += value.boolean ? 't' : 'f'; return;
    case Kind::Number:
    case Kind::Text:
      // The kind and the length keep forms apart: the number 1 gives #1:1, the text "1" gives
      // "1:1. The length also marks where the text ends, so quotes or brackets inside it cannot
      // imitate structure.
      out += value.kind == Kind::Number ? '#' : '"';
      out += std::to_string(value.text.size());
      out += ':';
      out += value.text;
      return;
    case Kind::Tagged:
      out += '!';
      out += std::to_string(value.text.size());
      out += ':';
      out += value.text;
      // A tagged value has exactly one item, put there by TreeBuilder::wrap.
      fingerprint(value.items.front(), out);
      return;
    case Kind::Sequence:
      out += '[';
      for (const auto& item : value.items) fingerprint(item, out);
      out += ']';
      return;
    case Kind::Mapping:
      out += '{';
      for (const auto& entry : value.entries) {
        fingerprint(entry.key, out);
        fingerprint(entry.value, out);
      }
      out += '}';
      return;
  }
}

std::string fingerprint(const YamlValue& value) {
  std::string out;
  fingerprint(value, out);
  return out;
}

// What a finished value costs towards the budgets, and how deep it reaches.
struct Size {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  // A scalar has height 1, a tag adds one, and a container is one higher than its tallest child.
  std::size_t height = 0;
};

// Builds the owned tree from the parser's events, copying the anchored
// value for every alias. Every copy is paid for from the node and byte
// budgets before it is made, so nested aliases cannot multiply past them.
class TreeBuilder final : public YAML::EventHandler {
 public:
  std::optional<YamlValue> take_document() { return std::move(document_); }
  std::size_t documents() const noexcept { return documents_; }

  void OnDocumentStart(const YAML::Mark&) override {
    // Stops at the second document; text with none at all is caught in parse_compose by the count.
    if (++documents_ > 1) throw Refused{};
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    finish(YamlValue{}, anchor, Size{1, 0, 1});
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // A value enters this table only once it is complete.
    const auto found = anchors_.find(anchor);
    // An alias of a value still being read (a cycle) has nothing to copy.
    if (found == anchors_.end()) throw Refused{};
    const Size& size = found->second.second;
    // The stored size covers the whole subtree, so an alias of a 1000-node value costs 1000 nodes
    // each time it is used.
    charge(size.nodes, size.bytes);
    // Open containers plus the copy's height give the deepest level it would reach: 3 open and
    // height 2 reach level 5.
    if (stack_.size() + size.height > kComposeMaxDepth) throw Refused{};
    YamlValue copy = found->second.first;
    place(std::move(copy), size);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& text) override {
    YamlValue value;
    std::optional<std::string> custom_tag;
    // The parser marks quoted scalars with "!" and plain ones with "?", so a quoted "123" stays
    // text and a bare 123 becomes a number.
    if (tag == "!" || tag == std::string(kCoreTagPrefix) + "str") {
      value.kind = Kind::Text;
      value.text = text;
    } else if (tag == "?" || tag.empty() || tag.starts_with(kCoreTagPrefix)) {
      value = resolve_plain(text);
    } else {
      value = resolve_plain(text);
      // Other tags survive as a wrapper around the value, which readers remove with untag.
      custom_tag = tag;
    }
    // For `!x abc` this ends at 2 nodes, 5 bytes (two of tag, three of text) and height 2.
    Size size{1, text.size(), 1};
    if (custom_tag) {
      size.bytes += custom_tag->size();
      value = wrap(std::move(*custom_tag), std::move(value));
      size.nodes += 1;
      size.height += 1;
    }
    charge(size.nodes, size.bytes);
    if (stack_.size() + size.height > kComposeMaxDepth) throw Refused{};
    finish(std::move(value), anchor, size);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Kind::Sequence, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(Kind::Mapping, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    YamlValue value;
    YAML::anchor_t anchor = 0;
    std::optional<std::string> tag;
    // Running total for this container and what has been placed in it so far.
    Size size;
    // Keys and values arrive as separate events; a finished key waits here for its value.
    std::optional<YamlValue> pending_key;
    Size pending_key_size;
    // Fingerprints of the keys placed so far, used to refuse repeats.
    std::unordered_set<std::string> keys;
  };

  static YamlValue wrap(std::string tag, YamlValue inner) {
    YamlValue tagged;
    tagged.kind = Kind::Tagged;
    tagged.text = std::move(tag);
    tagged.items.push_back(std::move(inner));
    return tagged;
  }

  void charge(std::size_t nodes, std::size_t bytes) {
    // Subtracting from the limits cannot wrap, because neither total ever passes its limit,
    // whereas adding a huge request could. Both are tested before either changes.
    if (nodes > kComposeMaxNodes - nodes_ || bytes > kComposeMaxExpandedBytes - bytes_) throw Refused{};
    nodes_ += nodes;
    bytes_ += bytes;
  }

  void open(Kind kind, const std::string& tag, YAML::anchor_t anchor) {
    if (stack_.size() + 1 > kComposeMaxDepth) throw Refused{};
    Frame frame;
    frame.value.kind = kind;
    frame.anchor = anchor;
    if (!(tag == "?" || tag == "!" || tag.empty() || tag.starts_with(kCoreTagPrefix))) frame.tag = tag;
    frame.size = Size{1, frame.tag ? frame.tag->size() : 0, 1};
    // A tagged container pays for its wrapper node now, while frame.size gets that node only in
    // close. Changing one place without the other would make later alias charges wrong.
    charge(frame.tag ? 2 : 1, frame.size.bytes);
    stack_.push_back(std::move(frame));
  }

  void close() {
    if (stack_.empty()) throw Refused{};
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    // A key is still waiting for its value, so the mapping is incomplete.
    if (frame.pending_key) throw Refused{};
    Size size = frame.size;
    YamlValue value = std::move(frame.value);
    if (frame.tag) {
      value = wrap(std::move(*frame.tag), std::move(value));
      size.nodes += 1;
      size.height += 1;
    }
    finish(std::move(value), frame.anchor, size);
  }

  void finish(YamlValue value, YAML::anchor_t anchor, Size size) {
    if (anchor != 0) {
      // The kept copy is paid for like any other.
      charge(size.nodes, size.bytes);
      // Copied before the move below. The size is stored alongside, so an alias can be charged
      // without walking the tree.
      anchors_.insert_or_assign(anchor, std::pair{value, size});
    }
    place(std::move(value), size);
  }

  // Hands a finished value to the innermost open container, or makes it the document when none is
  // open.
  void place(YamlValue value, Size size) {
    if (stack_.empty()) {
      document_ = std::move(value);
      return;
    }
    Frame& parent = stack_.back();
    // Sizes add up on the way out, so a container's size is complete when it closes. A key and its
    // value are both added here.
    parent.size.nodes += size.nodes;
    parent.size.bytes += size.bytes;
    if (parent.value.kind == Kind::Sequence) {
      parent.size.height = std::max(parent.size.height, size.height + 1);
      parent.value.items.push_back(std::move(value));
      return;
    }
    if (!parent.pending_key) {
      parent.pending_key = std::move(value);
      parent.pending_key_size = size;
      return;
    }
    // A repeated key is refused instead of letting one of the values win; this also limits a
    // mapping to one "<<".
    if (!parent.keys.insert(fingerprint(*parent.pending_key)).second) throw Refused{};
    // Keys can be containers themselves, so their height counts as well.
    parent.size.height = std::max({parent.size.height, size.height + 1, parent.pending_key_size.height + 1});
    parent.value.entries.push_back(YamlEntry{std::move(*parent.pending_key), std::move(value)});
    parent.pending_key.reset();
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, std::pair<YamlValue, Size>> anchors_;
  std::optional<YamlValue> document_;
  std::size_t documents_ = 0;
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
};

// A quoted "<<" is text too and is treated as a merge key; a tagged one is not.
bool is_merge_key(const YamlValue& key) { return key.kind == Kind::Text && key.text == kMergeKey; }

// Moves the entries of `source` into `target` where `target` lacks the key.
void merge_into(YamlValue& target, std::unordered_set<std::string>& keys, YamlValue&& source) {
  for (auto& entry : source.entries) {
    // The first holder of a key wins: {a: 1, <<: [{a: 2, b: 3}, {b: 4, c: 5}]} ends as a: 1, b: 3,
    // c: 5.
    if (keys.insert(fingerprint(entry.key)).second) target.entries.push_back(std::move(entry));
  }
}

// One pass of YAML 1.1 merge-key resolution over the whole tree; false when
// a merge value is neither a mapping nor a sequence of mappings.
bool merge_pass(YamlValue& root) {
  std::vector<YamlValue*> stack{&root};
  while (!stack.empty()) {
    YamlValue* node = stack.back();
    stack.pop_back();
    switch (node->kind) {
      case Kind::Mapping: {
        const auto merge = std::ranges::find_if(node->entries, [](const YamlEntry& e) { return is_merge_key(e.key); });
        if (merge != node->entries.end()) {
          // Moved out first, as erasing the entry destroys its value.
          YamlValue source = std::move(merge->value);
          node->entries.erase(merge);
          std::unordered_set<std::string> keys;
          // Collected after the erase, so "<<" is not among the keys and one inside the source can
          // move in for the next pass.
          for (const auto& entry : node->entries) keys.insert(fingerprint(entry.key));
          if (source.kind == Kind::Mapping) {
            merge_into(*node, keys, std::move(source));
          } else if (source.kind == Kind::Sequence) {
            for (auto& item : source.items) {
              // Entries of earlier items may already have been moved; that does no harm, because
              // the caller discards the tree on false.
              if (item.kind != Kind::Mapping) return false;
              merge_into(*node, keys, std::move(item));
            }
          } else {
            return false;
          }
        }
        // Pushed only after the entries have stopped changing, since adding or erasing would
        // invalidate these pointers. Keys are not visited, and has_merge_key ignores what is
        // inside them too, so the two agree on when the work is done.
        for (auto& entry : node->entries) stack.push_back(&entry.value);
        break;
      }
      case Kind::Sequence:
        for (auto& item : node->items) stack.push_back(&item);
        break;
      case Kind::Tagged:
        stack.push_back(&node->items.front());
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

const YamlValue* YamlValue::find(std::string_view key) const noexcept {
  if (kind != Kind::Mapping) return nullptr;
  for (const auto& entry : entries) {
    // Only text keys match, so a bare 80 is not found as "80". Keys are unique within a mapping,
    // which makes the first match the only one.
    if (entry.key.kind == Kind::Text && entry.key.text == key) return &entry.value;
  }
  return nullptr;
}

const YamlValue& untag(const YamlValue& value) noexcept {
  const YamlValue* current = &value;
  while (current->kind == Kind::Tagged) current = &current->items.front();
  return *current;
}

bool has_merge_key(const YamlValue& value) {
  const YamlValue& plain = untag(value);
  if (plain.kind == Kind::Mapping) {
    for (const auto& entry : plain.entries) {
      if (is_merge_key(entry.key)) return true;
    }
    return std::ranges::any_of(plain.entries, [](const YamlEntry& e) { return has_merge_key(e.value); });
  }
  if (plain.kind == Kind::Sequence) {
    return std::ranges::any_of(plain.items, [](const YamlValue& item) { return has_merge_key(item); });
  }
  return false;
}

std::expected<YamlValue, std::string> parse_compose(std::string_view text, std::string_view label) {
  // At least 1, because it is a divisor below.
  const std::size_t aliases = std::max<std::size_t>(count_alias_references(text), 1);
  // Estimates the worst case as if each alias repeated the whole text: 2000 bytes with 5
  // references count as 10000. The division rules out an overflow before the product is formed.
  if (text.size() > kComposeMaxBytes || text.size() > std::numeric_limits<std::size_t>::max() / aliases ||
      text.size() * aliases > kComposeAliasBudget) {
    return std::unexpected(std::format("{} would expand to far more than a compose file", label));
  }
  const auto invalid = [&] { return std::unexpected(std::format("{} is not valid YAML", label)); };
  // A NUL byte would also let the reader guess a UTF-16 or UTF-32 text.
  if (!common::is_valid_utf8(text) || text.contains('\0')) return invalid();

  std::optional<YamlValue> document;
  try {
    std::istringstream input{std::string(text)};
    YAML::Parser parser(input);
    TreeBuilder builder;
    // The body is empty because the builder does its work in the callbacks; the call returns false
    // at the end of the input.
    while (parser.HandleNextDocument(builder)) {
    }
    if (builder.documents() != 1) return invalid();
    document = builder.take_document();
  } catch (const Refused&) {
    return invalid();
  } catch (const YAML::Exception&) {
    return invalid();
  } catch (const std::exception&) {
    return invalid();
  }
  if (!document) return invalid();

  for (std::size_t pass = 0; pass < kMaxMergePasses; ++pass) {
    if (!merge_pass(*document)) return std::unexpected(std::format("{} has unusable merge keys", label));
    // Tested after each pass, so a file without merge keys returns after the first one.
    if (!has_merge_key(*document)) return std::move(*document);
  }
  return std::unexpected(std::format("{} has unusable merge keys", label));
}

}  // namespace app_lib::summary::nearai::evidence
