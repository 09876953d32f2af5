// Personal-data redaction: the rule table with its precedence, the options
// per category, counting, the options reader, inputs built to make a
// backtracking matcher run away, and failing closed.
#include "confidential/redaction.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/json.h"

namespace app_lib::confidential {
namespace {

// Runs the redaction functions on fixed texts and compares whole results, so a change of rule
// order or boundary shows up as a different string or count. Scrubbing and counting are checked on
// the same table, because both must agree on what a piece is. The two helpers unwrap the results
// for texts that must succeed. Tests that provoke a failure call the library directly and look at
// the error. The options reader is tested apart from the matcher, and its results are compared
// with the same option constants.
constexpr ScrubOptions kAll{};
// The flags are positional: emails, phones, urls, numbers, names. The brace lists further down
// rely on this order.
constexpr ScrubOptions kNone{false, false, false, false, false};

// The error text is streamed only when the expectation fails, so error() is not reached on a
// result that holds a value. A failure is recorded and the test goes on with "<failed>", which
// matches no expected text here.
std::string scrub(std::string_view text, const ScrubOptions& options = kAll) {
  auto out = scrub_pii_with(text, options);
  EXPECT_TRUE(out.has_value()) << out.error();
  return out.value_or("<failed>");
}

// The fallback of four 99s equals no count expected in these tests, so a failed call cannot pass
// for a real result. The fields are emails, phones, urls, numbers.
DetectedCounts count(std::string_view text) {
  auto out = count_pii(text);
  EXPECT_TRUE(out.has_value()) << out.error();
  return out.value_or(DetectedCounts{99, 99, 99, 99});
}

struct Case {
  std::string name;
  std::string text;
  std::string scrubbed;  // every category on
  DetectedCounts counts;
};

TEST(Redaction, RuleTableWithEveryCategoryOn) {
  const std::vector<Case> cases = {
      {"email and international phone", "Mail jane.doe@example.com or call +1 (555) 123-4567 today.",
       "Mail [EMAIL] or call [PHONE] today.", {1, 1, 0, 0}},
      {"url ends at white space", "see https://example.com/a?b=1 now", "see [URL] now", {0, 0, 1, 0}},
      {"url ends at angle brackets", "<https://example.com/p>", "<[URL]>", {0, 0, 1, 0}},
      {"url ends at a double quote", "\"www.example.com/x\" said", "\"[URL]\" said", {0, 0, 1, 0}},
      {"e-mail inside a url goes first", "open https://host.io/u?mail=a@b.com&x=1 please", "open [URL] please",
       {1, 0, 1, 0}},
      {"government id shape", "id 123-45-6789.", "id [ID].", {0, 0, 0, 1}},
      {"card in groups of four", "card 4111 1111 1111 1111", "card [CARD]", {0, 0, 0, 1}},
      {"local phone", "ring 555-1234", "ring [PHONE]", {0, 1, 0, 0}},
      {"seven digits", "ref 1234567", "ref [NUMBER]", {0, 0, 0, 1}},
      {"eight digits are a phone", "ref 12345678", "ref [PHONE]", {0, 1, 0, 0}},
      {"six digits stay", "ref 123456", "ref 123456", {0, 0, 0, 0}},
      {"clock time and date stay", "at 12:30 on 2024-05-06", "at 12:30 on 2024-05-06", {0, 0, 0, 0}},
      {"e-mail ignores case", "JANE.DOE@EXAMPLE.COM", "[EMAIL]", {1, 0, 0, 0}},
      {"url ignores case", "HTTPS://EXAMPLE.COM and WWW.EXAMPLE.ORG", "[URL] and [URL]", {0, 0, 2, 0}},
      {"unicode digits", "call \u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667", "call [PHONE]", {0, 1, 0, 0}},
      {"unicode white space", "id 123\u00a045\u00a06789", "id [ID]", {0, 0, 0, 1}},
      {"several of one kind", "a@x.io, b@y.io", "[EMAIL], [EMAIL]", {2, 0, 0, 0}},
      {"ill-formed bytes are copied through", "\xff jane@example.com \xfe", "\xff [EMAIL] \xfe", {1, 0, 0, 0}},
      {"nothing to find", "we agreed on the plan", "we agreed on the plan", {0, 0, 0, 0}},
      {"empty", "", "", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrub(c.text), c.scrubbed);
    EXPECT_EQ(count(c.text), c.counts);
  }
}

// One text holds a piece for each rule, so switching a category off shows both what stays and what
// another rule then takes. With numbers off, the phone rule claims the first twelve card digits
// and leaves "[PHONE] 1111", while 123-45-6789 and 9876543 fit no phone shape and stay.
TEST(Redaction, EachCategoryIsSwitchedByItsOwnOption) {
  const std::string text = "a@b.io, https://x.io, id 123-45-6789, ring 555-1234, ref 9876543, card 4111 1111 1111 1111";
  struct OptionCase {
    std::string name;
    ScrubOptions options;
    std::string scrubbed;
  };
  const std::vector<OptionCase> cases = {
      // A web address runs on to the next white space, so it takes the comma.
      {"all", kAll, "[EMAIL], [URL] id [ID], ring [PHONE], ref [NUMBER], card [CARD]"},
      {"no emails", {false, true, true, true, true}, "a@b.io, [URL] id [ID], ring [PHONE], ref [NUMBER], card [CARD]"},
      {"no urls", {true, true, false, true, true},
       "[EMAIL], https://x.io, id [ID], ring [PHONE], ref [NUMBER], card [CARD]"},
      {"no phones", {true, false, true, true, true},
       "[EMAIL], [URL] id [ID], ring 555-1234, ref [NUMBER], card [CARD]"},
      // Without the number rules, the phone rule takes the digit runs it fits.
      {"no numbers", {true, true, true, false, true},
       "[EMAIL], [URL] id 123-45-6789, ring [PHONE], ref 9876543, card [PHONE] 1111"},
      {"names alone changes nothing", {false, false, false, false, true}, text},
      {"none", kNone, text},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrub(text, c.options), c.scrubbed);
  }
}

// The three numbers are the id, the seven-digit reference and the card.
TEST(Redaction, CountingIgnoresTheOptionsAndCountsEachPieceOnce) {
  // The card is counted once, as a number, not again as phones.
  EXPECT_EQ(count("a@b.io, https://x.io, id 123-45-6789, ring 555-1234, ref 9876543, card 4111 1111 1111 1111"),
            (DetectedCounts{1, 1, 1, 3}));
}

// Sizes run from 200,000 characters for the two-character units to 600,000 for the scheme
// fragments. A hang or an exhausted match limit would show here, the latter as an error from the
// helper.
TEST(Redaction, InputsBuiltForBacktrackingStillFinish) {
  // Each of these makes a naive backtracking matcher rescan a long run from
  // every start position; they must come back (no time is asserted), and
  // come back unchanged where they hold nothing to replace.
  auto repeat = [](std::string_view unit, std::size_t times, std::string_view tail = "") {
    std::string out;
    out.reserve(unit.size() * times + tail.size());
    for (std::size_t i = 0; i < times; ++i) out.append(unit);
    out.append(tail);
    return out;
  };
  constexpr std::size_t kTimes = 100'000;
  const std::vector<std::pair<std::string, std::string>> untouched = {
      {"dotted local part without a domain", repeat("a.", kTimes, "!@x.com")},
      {"at signs", repeat("a@", kTimes)},
      {"dotted domain", "x@" + repeat("a.", kTimes, "-")},
      {"long digit run glued to a letter", repeat("1", 4 * kTimes, "a")},
      {"scheme fragments", repeat("http:/", kTimes)},
      {"parenthesised pairs", repeat("(12)", kTimes)},
      {"plus signs and dots", repeat("+1.", kTimes)},
  };
  for (const auto& [name, text] : untouched) {
    SCOPED_TRACE(name);
    // A plain boolean keeps a failure message from printing both huge strings.
    EXPECT_TRUE(scrub(text) == text);
    EXPECT_EQ(count(text), DetectedCounts{});
  }
  const std::vector<std::pair<std::string, std::string>> replaced = {
      {"spaced digits", repeat("1 ", kTimes)},
      {"web prefixes", repeat("www.", kTimes)},
  };
  // The exact output is not pinned, just that the text changed and that at least one piece was
  // counted. ASSERT leaves the whole test at the first failure, so the dereferences below it
  // always have a value.
  for (const auto& [name, text] : replaced) {
    SCOPED_TRACE(name);
    auto scrubbed = scrub_pii_with(text, kAll);
    ASSERT_TRUE(scrubbed.has_value()) << scrubbed.error();
    EXPECT_TRUE(*scrubbed != text);
    auto counted = count_pii(text);
    ASSERT_TRUE(counted.has_value()) << counted.error();
    EXPECT_NE(*counted, DetectedCounts{});
  }
}

TEST(Redaction, AMatcherFailureFailsClosed) {
  // A limit this low cannot finish the digit run; the e-mail address before
  // it was already replaced in the working copy, yet nothing is handed back.
  const MatchLimits tight{.match_limit = 50, .depth_limit = 50, .heap_limit_kib = 64 * 1024};
  // The trailing x keeps the 2000 sevens from being a number or a phone, so the matcher has to
  // work through the run and reject it. Under the tight limits that work ends in an error instead
  // of a half-redacted text.
  const std::string text = "write to jane@example.com about " + std::string(2000, '7') + "x";
  auto scrubbed = scrub_pii_with(text, kAll, tight);
  ASSERT_FALSE(scrubbed.has_value());
  EXPECT_EQ(scrubbed.error(), kRedactionFailed);
  auto counts = count_pii(text, tight);
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error(), kRedactionFailed);
  // The same text within the ordinary limits.
  EXPECT_EQ(scrub(text), "write to [EMAIL] about " + std::string(2000, '7') + "x");
}

TEST(Redaction, TheInputIsLeftAsItWas) {
  const std::string text = "jane@example.com";
  // A separate copy, since comparing the text with itself would prove nothing.
  const std::string before = text;
  (void)scrub(text);
  (void)count(text);
  EXPECT_EQ(text, before);
}

TEST(ScrubOptionsReader, ObjectAndArrayForms) {
  struct ReadCase {
    std::string json;
    ScrubOptions expected;
  };
  // Missing members and missing trailing array elements count as on, and unknown members are
  // skipped. So [false,true,false] sets emails, phones and urls, and leaves numbers and names
  // true.
  const std::vector<ReadCase> cases = {
      {"{}", kAll},
      {R"({"urls":false})", {true, true, false, true, true}},
      {R"({"emails":false,"names":false,"somethingElse":[1,2]})", {false, true, true, true, false}},
      {R"({"emails":true,"phones":false,"urls":true,"numbers":false,"names":true})", {true, false, true, false, true}},
      {"[]", kAll},
      {"[false,true,false]", {false, true, false, true, true}},
      {"[false,false,false,false,false]", kNone},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = parse_scrub_options(c.json);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

// Messages are compared in full, so rewording one breaks this test. A longer array than the five
// options is refused, though a shorter one is accepted.
TEST(ScrubOptionsReader, RefusalsUseTheReaderWording) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"names":"no"})", R"(invalid type: string "no", expected a boolean)"},
      {R"({"phones":null})", "invalid type: null, expected a boolean"},
      {R"({"emails":1})", "invalid type: integer `1`, expected a boolean"},
      {"[true,true,true,true,true,true]", "invalid length 6, expected fewer elements in array"},
      {"[true,0]", "invalid type: integer `0`, expected a boolean"},
      {R"("yes")", R"(invalid type: string "yes", expected struct ScrubOptions)"},
      {"null", "invalid type: null, expected struct ScrubOptions"},
  };
  for (const auto& [json, error] : cases) {
    SCOPED_TRACE(json);
    auto read = parse_scrub_options(json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), error);
  }
  // The prefix alone is compared here, so any text after it may change freely.
  auto twice = parse_scrub_options(R"({"emails":false,"emails":true})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().starts_with("duplicate field `emails`")) << twice.error();
}

// Four different values make a swapped pair of members visible in the dumped text.
TEST(DetectedCountsJson, MembersInOrder) {
  EXPECT_EQ(common::dump_compact(to_json(DetectedCounts{1, 2, 3, 4})),
            R"({"emails":1,"phones":2,"urls":3,"numbers":4})");
}

}  // namespace
}  // namespace app_lib::confidential
