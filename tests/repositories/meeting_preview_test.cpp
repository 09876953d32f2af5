/*
 * Pins how a note run's result document becomes a short preview, and how a search hit becomes a
 * snippet of the surrounding text. The preview tests go from the whole path, JSON to first content
 * line, down to the helpers that detect rules and strip markup. The snippet tests then check byte
 * windows, character edges and lower-casing that changes lengths. The last test feeds bytes that
 * are not UTF-8 to the text helpers beneath both.
 */
#include "database/repositories/meeting_preview.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/repositories/unicode_text.h"

namespace app_lib::database::repositories {
namespace {

// Here n counts copies of s, not bytes: repeat("é", 150) is 150 characters but 300 bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Going through the JSON library escapes line breaks and quotes, so the cases can hold raw
// Markdown.
std::string result_with(std::string_view markdown) { return nlohmann::json{{"markdown", markdown}}.dump(); }

// An empty preview means that no line of the notes qualifies, which is not the same as an empty
// string.
struct PreviewCase {
  std::string_view name;
  std::string markdown;
  std::optional<std::string> preview;
};

TEST(NotesPreview, FirstContentLineWithoutMarkdown) {
  const std::optional<std::string> none;
  // Each case goes through JSON parsing, line choice and markup stripping together. In the last
  // one the input has 150 + 100 = 250 characters, so the cut at 200 keeps all 150 accented letters
  // and 50 emoji, which is 500 bytes.
  const PreviewCase cases[] = {
      {"heading, rule and table skipped", "# Weekly sync\n---\n| a | b |\n- **Budget** approved for `Q3`",
       "Budget approved for Q3"},
      {"backquote fence skipped", "```\n# not a heading\nprint(1)\n```\nAfter the code", "After the code"},
      {"tilde fence skipped", "~~~python\nx = 1\n~~~\nAfter tildes", "After tildes"},
      {"two backquotes do not open a fence", "``\nStill text", "Still text"},
      {"quote, number and task box", "> 1. [x] Ship it", "Ship it"},
      {"nested quotes", ">> > quoted words", "quoted words"},
      {"capital task box and plus bullet", "+ [X] Done deal", "Done deal"},
      {"open task box under star bullet", "* [ ] todo item", "todo item"},
      {"closing parenthesis list", "12) twelfth", "twelfth"},
      {"a year is not a list number", "2024 plans", "2024 plans"},
      {"digits without a blank stay", "3.14 is pi", "3.14 is pi"},
      {"intra-word and lone markers stay", "snake_case and 2*3 and a * b", "snake_case and 2*3 and a * b"},
      {"doubled underscores all go", "__word__ here", "word here"},
      {"emphasis markers go", "*a* and _b_ and ***c***", "a and b and c"},
      {"hyphen star hyphen is no rule", "-*-", "-*-"},
      {"lines of only markers are empty", "**\n``\nReal line", "Real line"},
      {"blanked rules", "- - -\n* * *\n_ _ _\nAfter rules", "After rules"},
      {"carriage returns", "# Title\r\n\r\nHello there\r\n", "Hello there"},
      {"unicode white space trimmed", "\u3000\u00a0Hello\u2003", "Hello"},
      {"links stay as written", "See [the doc](https://x.test)", "See [the doc](https://x.test)"},
      {"only structure", "# H\n\n---\n| t |\n```\ntext in code\n```\n  \n", none},
      {"empty notes", "", none},
      {"unclosed fence hides the rest", "```\nnever shown", none},
      {"300 characters cut to 200", repeat("a", 300), repeat("a", 200)},
      {"cut counts characters, not bytes", repeat("é", 150) + repeat("🙂", 100), repeat("é", 150) + repeat("🙂", 50)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notes_preview(result_with(c.markdown)), c.preview) << c.name;
  }
}

TEST(NotesPreview, ResultsWithoutNotes) {
  // These are either not valid JSON, not an object, or an object whose own "markdown" is missing
  // or not a string. The repeated key belongs here because its last value, an object, replaces the
  // usable text before it.
  const std::string_view results[] = {
      "not json",
      R"({"markdown": 42})",
      R"({"markdown": null})",
      R"({"markdown": ["a"]})",
      R"(["markdown", "text"])",
      R"("just a string")",
      R"({"nested": {"markdown": "deep"}})",
      R"({"markdown": "trailing"} x)",
      R"({"markdown": "a", "markdown": {"b": 1}})",
      "",
  };
  for (const auto result : results) {
    EXPECT_EQ(notes_from_result(result), std::nullopt) << result;
    EXPECT_EQ(notes_preview(result), std::nullopt) << result;
  }
  // The last top-level value counts even after one of the wrong type, and the "markdown" nested in
  // the array is ignored.
  EXPECT_EQ(notes_from_result(R"({"markdown": 1, "other": [1, {"markdown": 2}], "markdown": "last wins"})"),
            "last wins");
  EXPECT_EQ(notes_from_result(R"({"markdown": "caf\u00e9 \ud83d\ude42"})"), "café 🙂");
}

// A rule is at least three of the same marker and nothing else but blanks. The no-break space
// counts as a blank, so blanks are judged by Unicode and not by ASCII alone.
TEST(NotesPreview, RuleDetection) {
  EXPECT_TRUE(is_rule("---"));
  EXPECT_TRUE(is_rule("- - -"));
  EXPECT_TRUE(is_rule("***"));
  EXPECT_TRUE(is_rule("_ _\u00a0_"));
  EXPECT_TRUE(is_rule("----------"));
  EXPECT_FALSE(is_rule("--"));
  EXPECT_FALSE(is_rule("-*-"));
  EXPECT_FALSE(is_rule("--- x"));
  EXPECT_FALSE(is_rule(""));
}

TEST(NotesPreview, BlockMarkersAndInlineMarkup) {
  // Markers are stripped repeatedly, the quote first and then the bullet inside it.
  EXPECT_EQ(strip_block_markers("> - item"), "item");
  EXPECT_EQ(strip_block_markers("-item"), "-item");
  EXPECT_EQ(strip_block_markers("-   spaced"), "spaced");
  EXPECT_EQ(strip_block_markers("7.no blank"), "7.no blank");
  // The task box needs a blank after it to count as a marker, so "[x]" alone stays as text.
  EXPECT_EQ(strip_block_markers("[x] "), "");
  EXPECT_EQ(strip_block_markers("[x]"), "[x]");
  EXPECT_EQ(strip_block_markers("[y] maybe"), "[y] maybe");
  EXPECT_EQ(strip_inline_markup("`code` and **bold**"), "code and bold");
  // A doubled marker goes even between letters, while a single one there stays, as the é*é case
  // shows.
  EXPECT_EQ(strip_inline_markup("a**b"), "ab");
  EXPECT_EQ(strip_inline_markup("_"), "_");
  EXPECT_EQ(strip_inline_markup("é*é"), "é*é");
}

// The text is given as stored; expected is the exact snippet, including "..." wherever text was
// cut off.
struct ContextCase {
  std::string_view name;
  std::string text;
  std::string query;
  std::string expected;
};

// The window reaches 100 bytes to each side of the hit. In long_text the hit covers bytes 500 to
// 506, so the snippet runs from 400 to 606 and has dots at both ends. A side that reaches the edge
// of the text gets no dots.
TEST(MatchContext, WindowAroundTheFirstHit) {
  const std::string x100 = repeat("x", 100);
  const std::string before = repeat("a", 400) + x100;  // hit at byte 500
  const std::string after = repeat("y", 100) + repeat("b", 400);
  const std::string long_text = before + "NEEDLE" + after;
  const std::string smile = "🙂";
  // Offsets are found in lower-cased text but cut from the original. With 150 dotted capital I's,
  // the hit is at byte 450 of the lowered text and byte 300 of the original, so the window starts
  // at 200 and keeps 50 letters.
  const ContextCase cases[] = {
      {"cut on both sides", long_text, "needle", "..." + x100 + "NEEDLE" + repeat("y", 100) + "..."},
      {"hit near the start", repeat("a", 20) + "NEEDLE" + after, "needle",
       repeat("a", 20) + "NEEDLE" + repeat("y", 100) + "..."},
      {"hit near the end", before + "NEEDLE" + repeat("z", 99), "needle", "..." + x100 + "NEEDLE" + repeat("z", 99)},
      {"hit at offset 0", "needle" + repeat("q", 150), "NEEDLE", "needle" + repeat("q", 100) + "..."},
      {"keeps its own case and line breaks", "Line one\nThe **Needle** here", "needle",
       "Line one\nThe **Needle** here"},
      {"no hit: the first 200 characters", repeat("é", 300), "zzz", repeat("é", 200)},
      {"empty query hits the start", repeat("c", 150), "", repeat("c", 100) + "..."},
      // Edges inside multi-byte characters move outward: the window start
      // (byte 22) lies inside the emoji at 20, the end (228) inside the one
      // at 225.
      {"edges widen to whole characters", repeat(smile, 30) + "ab" + "needle" + "c" + repeat(smile, 30), "needle",
       "..." + repeat(smile, 25) + "ab" + "needle" + "c" + repeat(smile, 25) + "..."},
      {"capital E acute finds the small letter", "Le café est bon", "CAFÉ", "Le café est bon"},
      {"SS does not find sharp s", "Die Straße", "STRASSE", "Die Straße"},
      // İ lower-cases to two characters (three bytes): offsets must map back
      // to the two-byte original.
      {"dotted capital I before the hit", repeat("İ", 150) + "Needle", "needle", "..." + repeat("İ", 50) + "Needle"},
      {"a hit inside the lower-cased İ maps to the whole letter", "xİy", "i", "xİy"},
      // The Kelvin sign lower-cases to an ASCII k: the hit ends after its
      // three bytes.
      {"Kelvin sign in the text", repeat("x", 150) + "\u212A" + repeat("y", 150), "k",
       "..." + x100 + "\u212A" + repeat("y", 100) + "..."},
      {"Kelvin sign in the query", repeat("a", 150) + "kelvin" + repeat("b", 150), "\u212Aelvin",
       "..." + repeat("a", 100) + "kelvin" + repeat("b", 100) + "..."},
      // Character by character, capital sigma is always σ, so a query
      // holding the final form ς does not match it.
      {"capital sigma against final sigma", "ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
      {"capital sigma against capital sigma", repeat("w", 120) + "ΟΔΟΣ", "ΟΔΟΣ", "..." + repeat("w", 100) + "ΟΔΟΣ"},
      {"emoji query", repeat("p", 120) + "🎉 party", "🎉", "..." + repeat("p", 100) + "🎉 party"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_context(c.text, c.query), c.expected) << c.name;
  }
}

TEST(MatchContext, SearchUsesWholeTextLowerCasingForItsTest) {
  // Whole-text lower-casing gives the final sigma, so the search takes this
  // meeting's notes, and the snippet then falls back to its opening.
  EXPECT_TRUE(contains_ignoring_case("ΟΔΟΣ", "οδος"));
  EXPECT_TRUE(contains_ignoring_case("Le CAFÉ", "café"));
  // Lower-casing is not full case folding: ß stays one letter and never equals "ss".
  EXPECT_FALSE(contains_ignoring_case("Straße", "STRASSE"));
  // Lower-casing İ gives i followed by a combining dot above, so the query has to carry that dot
  // too.
  EXPECT_TRUE(contains_ignoring_case("İstanbul", "i\u0307stanbul"));
}

TEST(UnicodeText, IllFormedBytesSurviveAsThemselves) {
  // The literals are split because a hex escape takes every hex digit after it, and B and C would
  // otherwise be read as part of the number.
  const std::string bad = "A\xff" "B\xe2\x82" "C";
  EXPECT_EQ(text::to_lower(bad), "a\xff" "b\xe2\x82" "c");
  const auto lowered = text::lower_each_character(bad);
  EXPECT_EQ(lowered.text, "a\xff" "b\xe2\x82" "c");
  // There is one entry more than there are lowered bytes, so the offset just past the end can be
  // mapped back as well.
  EXPECT_EQ(lowered.source.size(), lowered.text.size() + 1);
  EXPECT_EQ(text::trim("\xff "), "\xff");
  EXPECT_EQ(match_context(bad, "b"), bad);
  // The stray \xff counts as one character, and so does the cut-off pair \xe2\x82, which makes the
  // first four A, \xff, B and that pair.
  EXPECT_EQ(text::first_characters(bad, 4), "A\xff" "B\xe2\x82");
}

}  // namespace
}  // namespace app_lib::database::repositories
