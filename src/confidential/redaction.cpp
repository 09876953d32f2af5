/*
 * Runs a fixed table of PCRE2 patterns over a text and swaps each match for a token. Scrubbing and
 * counting share one engine, apply_rules: it takes the compiled rules in table order, lets a
 * filter pick which to use, collects the match ranges, reports their number and rebuilds the text
 * before the next rule looks at it. The compiled patterns are shared by the process, while limits
 * and match buffers belong to a single call. Intermediate copies hold personal data, so they are
 * wiped before they are dropped. The rest reads the category switches from JSON and writes the
 * counts back.
 */
#include "confidential/redaction.h"

// Must come before pcre2.h, which uses it to map the unsuffixed names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "common/json.h"
#include "confidential_security/locked_bytes.h"

namespace app_lib::confidential {

namespace {

// The table position of a rule matters. "1234 5678 9012 3456" becomes [CARD] as a whole; if the
// first phone rule ran earlier, it would take the first twelve digits and leave " 3456" behind.
struct RuleSpec {
  std::string_view pattern;
  std::string_view token;
  RuleCategory category;
};

// In the order they apply.
constexpr std::array<RuleSpec, 7> kRuleSpecs = {{
    {R"((?i)\b[a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,}\b)", "[EMAIL]", RuleCategory::email},
    {R"((?i)\b(?:https?://|www\.)[^\s<>"]+)", "[URL]", RuleCategory::url},
    {R"(\b\d{3}[\s-]\d{2}[\s-]\d{4}\b)", "[ID]", RuleCategory::number},
    {R"(\b\d(?:[\s-]?\d){12,18}\b)", "[CARD]", RuleCategory::number},
    {R"((?:\+?\d{1,3}[\s\-.]?)?(?:\(\d{2,4}\)|\d{2,4})[\s\-.]?\d{3,4}[\s\-.]?\d{3,4}\b)", "[PHONE]",
     RuleCategory::phone},
    {R"(\b\d{3}[\s.-]\d{4}\b)", "[PHONE]", RuleCategory::phone},
    {R"(\b\d{7,}\b)", "[NUMBER]", RuleCategory::number},
}};

// A rule ready to match. The token views a string literal, so it stays valid for the whole
// process.
struct Rule {
  pcre2_code* code = nullptr;
  std::string_view token;
  RuleCategory category;
};

// The patterns are constants, so a failure here does not depend on user input. Aborting prevents a
// run with a rule missing.
[[noreturn]] void fatal_compile() {
  std::fputs("static redaction regex must compile\n", stderr);
  std::abort();
}

// Compiled once per process and shared by every thread (a compiled pattern
// and its JIT code are read-only while matching). Never freed.
const std::array<Rule, 7>& RULES() {
  // A function-local static: the first caller compiles, and threads arriving meanwhile wait for
  // the finished array.
  static const std::array<Rule, 7> rules = [] {
    std::array<Rule, 7> out{};
    for (std::size_t i = 0; i < kRuleSpecs.size(); ++i) {
      const RuleSpec& spec = kRuleSpecs[i];
      int error = 0;
      PCRE2_SIZE error_offset = 0;
      // With UTF and UCP, \d, \s and \b follow Unicode properties, so digits of other scripts
      // count too. MATCH_INVALID_UTF lets matching go on around ill-formed bytes instead of
      // returning an error.
      pcre2_code* code =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(spec.pattern.data()), spec.pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &error_offset, nullptr);
      if (code == nullptr) fatal_compile();
      // Without JIT the interpreter is used: same results, slower on long
      // runs of candidate characters.
      (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      out[i] = Rule{code, spec.token, spec.category};
    }
    return out;
  }();
  return rules;
}

// Per-call matching resources: contexts hold only limits and offsets, never
// subject text.
class Matcher {
 public:
  // One offset pair is enough, because the patterns have no capturing groups. A missing JIT stack
  // is tolerated, as PCRE2 then uses its small default; a missing context or match block makes
  // ready() false.
  explicit Matcher(const MatchLimits& limits)
      : context_(pcre2_match_context_create(nullptr)),
        jit_stack_(pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr)),
        data_(pcre2_match_data_create(1, nullptr)) {
    if (context_ == nullptr || data_ == nullptr) return;
    // The match limit also binds JIT code; the depth and heap limits concern the interpreter.
    pcre2_set_match_limit(context_, limits.match_limit);
    pcre2_set_depth_limit(context_, limits.depth_limit);
    pcre2_set_heap_limit(context_, limits.heap_limit_kib);
    if (jit_stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
  }
  // The PCRE2 free functions accept null, so a partly built matcher is released the same way.
  ~Matcher() {
    pcre2_match_data_free(data_);
    pcre2_jit_stack_free(jit_stack_);
    pcre2_match_context_free(context_);
  }
  // A copy would free the same three blocks twice.
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  bool ready() const { return context_ != nullptr && data_ != nullptr; }

  // Every match of `rule` in `text`, left to right without overlap, as
  // byte ranges; an error when the matcher fails anywhere.
  std::expected<void, std::string> find_all(const Rule& rule, std::string_view text,
                                            std::vector<std::pair<std::size_t, std::size_t>>& found) {
    // The caller reuses one vector for all rules, so ranges of the previous rule must go first.
    found.clear();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t offset = 0;
    while (offset <= text.size()) {
      const int rc = pcre2_match(rule.code, subject, text.size(), offset, 0, data_, context_);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) return std::unexpected(std::string(kRedactionFailed));
      const PCRE2_SIZE* range = pcre2_get_ovector_pointer(data_);
      // No rule can match empty text or end before it starts; anything else
      // would loop or mis-slice, so it counts as a failure.
      if (range[1] <= range[0] || range[0] < offset || range[1] > text.size()) {
        return std::unexpected(std::string(kRedactionFailed));
      }
      found.emplace_back(range[0], range[1]);
      offset = range[1];
    }
    return {};
  }

 private:
  pcre2_match_context* context_;
  pcre2_jit_stack* jit_stack_;
  pcre2_match_data* data_;
};

// `text` with every range replaced by `token`, built in one allocation of
// the exact size (no growth, so no partial copy is left in a freed block).
std::string replace_ranges(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                           std::string_view token) {
  std::size_t size = text.size();
  // The ranges are disjoint and inside the text, so the subtraction cannot wrap. "call 555-1234
  // now" has 17 bytes; replacing 8 with the 7 of [PHONE] gives 16.
  for (const auto& [start, end] : ranges) size = size - (end - start) + token.size();
  std::string out;
  out.reserve(size);
  std::size_t at = 0;
  for (const auto& [start, end] : ranges) {
    out.append(text.substr(at, start - at));
    out.append(token);
    at = end;
  }
  // The tail after the last range, or the whole text when there are no ranges.
  out.append(text.substr(at));
  return out;
}

// The names switch is not consulted, since no rule belongs to it.
bool enabled(const ScrubOptions& options, RuleCategory category) {
  switch (category) {
    case RuleCategory::email: return options.emails;
    case RuleCategory::phone: return options.phones;
    case RuleCategory::url: return options.urls;
    case RuleCategory::number: return options.numbers;
  }
  // Reached only by a value outside the enum, which is scrubbed rather than let through.
  return true;
}

std::uint64_t& counter(DetectedCounts& counts, RuleCategory category) {
  switch (category) {
    case RuleCategory::email: return counts.emails;
    case RuleCategory::phone: return counts.phones;
    case RuleCategory::url: return counts.urls;
    case RuleCategory::number: break;
  }
  return counts.numbers;
}

// Runs the rules for which `use` holds over a private working copy;
// `on_matches(rule, n)` sees each rule's match count. The working copies are
// wiped as they are replaced.
template <class Use, class OnMatches>
std::expected<std::string, std::string> apply_rules(std::string_view text, const MatchLimits& limits, Use use,
                                                    OnMatches on_matches) {
  Matcher matcher(limits);
  if (!matcher.ready()) return std::unexpected(std::string(kRedactionFailed));
  std::string working(text);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const Rule& rule : RULES()) {
    // Text a skipped rule would have taken stays for later ones: with phones off and numbers on,
    // "5551234567" ends up as [NUMBER].
    if (!use(rule)) continue;
    if (auto found = matcher.find_all(rule, working, ranges); !found) {
      wipe_string(working);
      return std::unexpected(std::move(found.error()));
    }
    on_matches(rule, ranges.size());
    if (ranges.empty()) continue;
    std::string next = replace_ranges(working, ranges, rule.token);
    // Wipe before the assignment, which may free or reuse the old buffer with its text still in
    // it.
    wipe_string(working);
    working = std::move(next);
  }
  return working;
}

}  // namespace

void wipe_string(std::string& text) noexcept {
  // Goes by capacity, not size, because bytes of an earlier, longer value may lie past the end. It
  // has to precede the swap, which gives the buffer away.
  confidential_security::wipe(text.data(), text.capacity());
  text.clear();
  std::string().swap(text);
}

std::expected<std::string, std::string> scrub_pii_with(std::string_view text, const ScrubOptions& options,
                                                       const MatchLimits& limits) {
  return apply_rules(
      text, limits, [&](const Rule& rule) { return enabled(options, rule.category); },
      [](const Rule&, std::size_t) {});
}

// Really performs the replacements, so that a card number counts once under numbers and its digits
// are not counted again as a phone. The scrubbed text is then wiped unused.
std::expected<DetectedCounts, std::string> count_pii(std::string_view text, const MatchLimits& limits) {
  DetectedCounts counts;
  auto working = apply_rules(
      text, limits, [](const Rule&) { return true; },
      [&](const Rule& rule, std::size_t n) { counter(counts, rule.category) += n; });
  if (!working) return std::unexpected(std::move(working.error()));
  wipe_string(*working);
  return counts;
}

std::expected<ScrubOptions, std::string> read_scrub_options(const nlohmann::ordered_json& value) {
  ScrubOptions options;
  // The order of this table defines the array form, and the pointers let both forms write straight
  // into options.
  const std::array<std::pair<const char*, bool*>, 5> fields = {{
      {"emails", &options.emails},
      {"phones", &options.phones},
      {"urls", &options.urls},
      {"numbers", &options.numbers},
      {"names", &options.names},
  }};
  if (value.is_object()) {
    for (const auto& [key, field] : fields) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      auto flag = common::get_bool(*it);
      if (!flag) return std::unexpected(std::move(flag.error()));
      *field = *flag;
    }
    return options;
  }
  if (value.is_array()) {
    // Checked before the loop, which indexes fields by the position in the array.
    if (value.size() > fields.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    // Positions not given keep their default: [false, true] turns e-mails off and leaves the other
    // four on.
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto flag = common::get_bool(value[i]);
      if (!flag) return std::unexpected(std::move(flag.error()));
      *fields[i].second = *flag;
    }
    return options;
  }
  return std::unexpected(common::invalid_type(value, "struct ScrubOptions"));
}

std::expected<ScrubOptions, std::string> parse_scrub_options(std::string_view json_text) {
  auto value = common::parse_strict(json_text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_scrub_options(*value);
}

nlohmann::ordered_json to_json(const DetectedCounts& counts) {
  return nlohmann::ordered_json{
      {"emails", counts.emails}, {"phones", counts.phones}, {"urls", counts.urls}, {"numbers", counts.numbers}};
}

}  // namespace app_lib::confidential
