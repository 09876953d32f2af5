/*
 * Checks the text steps around a notes request: stripping reasoning and fences from model output,
 * finding a title, cutting long transcripts, and building the privacy, language and template
 * wording. The tests call plain functions and share no fixture, so they can run in any order. Most
 * compare whole strings, so a changed word or space in a prompt shows up here. The cleanup
 * scanners are also compared with PCRE2 on random input and run on large hostile input.
 */
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "summary/processor/chunker.h"
#include "summary/processor/cleanup.h"
#include "summary/templates/defaults.h"

namespace app_lib::summary {
namespace {

using processor::clean_llm_markdown_detailed;
using processor::require_visible_markdown;

// Pins the length of both patterns, so a character lost or doubled while editing the escapes is
// noticed. The comparison with PCRE2 below relies on these same patterns.
TEST(Cleanup, PatternsAreQuotedExactly) {
  EXPECT_EQ(processor::THINK_ENVELOPE_REGEX.pattern().size(), 55u);
  EXPECT_EQ(processor::THINK_MARKER_REGEX.pattern().size(), 35u);
}

TEST(Cleanup, Table) {
  struct Case {
    std::string raw, text;
    // True only when a reasoning block was cut out. Unwrapping a fence or trimming space leaves it
    // false.
    bool removed;
  };
  // Opening and closing names may differ, as in <thinking>a</think>x, which leaves x. An opening
  // without an end is kept whole. Only a bare fence or a "markdown" fence around the entire text
  // is unwrapped, one layer deep, so "md" or text after the fence leaves it alone. The tag name
  // must end at think or thinking, so <thinkx> is ordinary text.
  const Case cases[] = {
      {"<think>plan</think>\n\n# Notes", "# Notes", true},
      {"<THINK>a</Think>x", "x", true},
      {"<thinking>a</think>x", "x", true},
      {"<think attr=\"1\">a\nb\nc</thinking >x", "x", true},
      {"a<think>1</think>b<thinking>2</thinking>c", "abc", true},
      {"<think>open only\n# Notes", "<think>open only\n# Notes", false},
      {"   \n\t ", "", false},
      {"<think>only</think>", "", true},
      {"```markdown\n# Notes\n```", "# Notes", false},
      {"```\n# Notes\n```", "# Notes", false},
      {"```markdown\r\n# Notes\r\n```", "# Notes", false},
      {"```md\n# Notes\n```", "```md\n# Notes\n```", false},
      {"```markdown\n```\ninner\n```\n```", "```\ninner\n```", false},
      {"```\n# Notes\n``` trailing", "```\n# Notes\n``` trailing", false},
      {"```\n   \n```", "", false},
      {"\u3000 text \u00a0", "text", false},
      {"<think\u00a0x>r</think>y", "y", true},
      {"<thin\u212a>r</think>y", "y", true},  // Kelvin sign matches k caselessly
      {"<thinkx>r</think>y", "<thinkx>r</think>y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto cleaned = clean_llm_markdown_detailed(c.raw);
    EXPECT_EQ(cleaned.text, c.text);
    EXPECT_EQ(cleaned.reasoning_removed, c.removed);
  }
}

// The cleaner keeps the unfinished block and only warns. The marker thus stays in the text, where
// the following check finds it and turns it into an error.
TEST(Cleanup, UnterminatedMarkerWarnsAndFailsTheCheck) {
  common::log::CaptureSink capture(common::log::Level::warn);
  const auto cleaned = clean_llm_markdown_detailed("<think>still thinking\n# Notes");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_TRUE(capture.records()[0].message.starts_with("LLM output contains an unterminated reasoning marker"));
  // The result is an error message beginning with the given label, or nothing when the text is
  // usable.
  EXPECT_EQ(require_visible_markdown("Summary chunk", cleaned.text),
            "Summary chunk contained an unterminated reasoning marker");
  EXPECT_EQ(require_visible_markdown("Final summary", ""),
            "Final summary returned no visible summary content after reasoning removal");
  EXPECT_EQ(require_visible_markdown("Final summary", "# ok"), std::nullopt);
}

// The scanners accept exactly the patterns' language: compare them with
// PCRE2 on many small random texts built from the interesting pieces.
TEST(Cleanup, ScannersAgreeWithPcre2) {
  // The pieces join into tags across their borders, such as "<", "think", "ing" and ">". The
  // no-break space and U+180E probe what counts as white space, and the Kelvin sign probes
  // caseless matching.
  const std::string pieces[] = {"<",    ">",    "/",      "think", "THINK", "ing",      " ",     "\n", "\u00a0",
                                "x",    "</",   "<think", "</thinking", "thin\u212a", "\u180e", "=", "<thinking "};
  // The fixed seed and plain remainders give the same texts on every platform, so a failing round
  // can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE(text);
    const auto marker = processor::THINK_MARKER_REGEX.reference_is_match(text);
    // The reference can fail to give a result, so this is checked before its value is used.
    ASSERT_TRUE(marker.has_value());
    ASSERT_EQ(processor::THINK_MARKER_REGEX.is_match(text), *marker);
    const auto removed = processor::THINK_ENVELOPE_REGEX.reference_remove_all(text);
    ASSERT_TRUE(removed.has_value());
    // A match covers at least an opening and a closing tag and is never empty. Removal therefore
    // changes the text exactly when there is a match.
    ASSERT_EQ(processor::THINK_ENVELOPE_REGEX.is_match(text), *removed != text);
    // The cleaned text is the PCRE2 removal, trimmed (no fences among the pieces).
    const std::string expected = [&] {
      std::string_view v = *removed;
      // Sends the text that PCRE2 has already stripped through the cleaner, so both sides get the
      // same trimming before they are compared.
      const auto cleaned = clean_llm_markdown_detailed(std::string(v));
      return cleaned.text;
    }();
    ASSERT_EQ(clean_llm_markdown_detailed(text).text, expected);
  }
}

TEST(Cleanup, AdversarialInputStaysLinear) {
  // 1 MB of unclosed openings and tag starts without '>': quadratic under
  // backtracking: minutes to hours at this size, so a quadratic cleaner
  // meets the test's hang guard; a linear one takes well under a second. No
  // clock is read, so a busy machine cannot fail it.
  std::string text;
  while (text.size() < (1u << 20)) text += "<think a <thinking\n</think ";
  text += ">";  // every opening now runs to this one '>'
  const auto cleaned = clean_llm_markdown_detailed(text);
  // The visibility check searches for markers by itself, so it has to cope with the same input as
  // the cleaner.
  const auto more = require_visible_markdown("Final summary", cleaned.text);
  std::string opens;
  while (opens.size() < (1u << 20)) opens += "<think>";
  // The other hard shape: about 150,000 complete openings and no closing tag, where searching to
  // the end again for each opening would be quadratic.
  const auto cleaned_opens = clean_llm_markdown_detailed(opens);
  // The single '>' completes an opening tag at the very end, so no closing tag can follow it.
  // Nothing is removed, but the marker is still reported.
  EXPECT_FALSE(cleaned.reasoning_removed);
  EXPECT_EQ(more, "Final summary contained an unterminated reasoning marker");
  EXPECT_FALSE(cleaned_opens.reasoning_removed);
}

// The first line that starts with "# " gives the name, so deeper headings, a missing space and an
// indented line do not count.
TEST(Cleanup, MeetingName) {
  using processor::extract_meeting_name_from_markdown;
  EXPECT_EQ(extract_meeting_name_from_markdown("Intro\n# Weekly sync \n## Details"), "Weekly sync");
  // Repeated markers are stripped too, so "# # Title" gives "Title".
  EXPECT_EQ(extract_meeting_name_from_markdown("# # Title"), "Title");
  EXPECT_EQ(extract_meeting_name_from_markdown("## Agenda"), std::nullopt);
  EXPECT_EQ(extract_meeting_name_from_markdown("#Title\n # Indented"), std::nullopt);
  // An empty heading gives an empty name, which differs from finding no heading at all.
  EXPECT_EQ(extract_meeting_name_from_markdown("# "), "");
  EXPECT_EQ(extract_meeting_name_from_markdown("x\r\n# Crlf\r\n"), "Crlf");
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. A three-byte
// and a four-byte character together are 7 bytes but count as 2.
std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(Chunker, LongTextSplitsIntoBoundedChunksThatOverlapAndCoverIt) {
  std::string text;
  // Every eleventh word ends with ". ", so the chunker has both sentence ends and plain spaces to
  // choose from. The text is ASCII, so bytes and characters agree.
  for (int i = 0; text.size() < 40000; ++i) text += "word" + std::to_string(i % 97) + (i % 11 == 10 ? ". " : " ");
  text.resize(40000);
  // Sizes are given in tokens but applied in characters. The limits used here equal tokens divided
  // by 0.35, rounded up: 9700 gives 27715 and 100 gives 286.
  const auto chunks = processor::chunk_text(text, 9700, 100);
  ASSERT_GE(chunks.size(), 2u);
  std::size_t covered = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_LE(chars(chunks[i]), 27715u);
    // The words repeat, so the search starts at the earliest place where this chunk may begin, 286
    // before the previous end, and not at the start of the text. The condition keeps the unsigned
    // subtraction from wrapping.
    const std::size_t at = text.find(chunks[i], covered > 286 ? covered - 286 : 0);
    ASSERT_NE(at, std::string::npos);
    if (i > 0) {
      // Were the chunk to start after the covered part, this unsigned difference would wrap to a
      // huge value and fail, so gaps are caught as well.
      EXPECT_LE(covered - at, 286u);
      EXPECT_GT(covered, at);  // overlapping
    }
    covered = at + chunks[i].size();
  }
  // Each chunk starts inside the covered part, so reaching the full length means that no text was
  // lost.
  EXPECT_EQ(covered, text.size());
  // A cut must fall after a sentence or a word when the window contains one.
  EXPECT_TRUE(chunks[0].ends_with(". ") || chunks[0].ends_with(" "));
}

TEST(Chunker, HardCutsOnOneLongWordAndOnCharacters) {
  const std::string word(60000, 'x');
  const auto chunks = processor::chunk_text(word, 9700, 100);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 27715u);
  EXPECT_EQ(chunks[1].size(), 27715u);  // starts 286 before the first cut
  // Each new chunk starts 27715 - 286 = 27429 characters after the previous one. Two steps make
  // 54858, which leaves 5142 for the last.
  EXPECT_EQ(chunks[2].size(), 60000u - 2 * (27715u - 286u));

  std::string wide;
  // 200 characters in 700 bytes, alternating between three and four bytes, so limits counted in
  // bytes would give different cuts.
  for (int i = 0; i < 100; ++i) wide += "\u4e2d\U0001F600";
  const auto pieces = processor::chunk_text(wide, 10, 1);  // 29 characters, overlap 3
  std::string joined = pieces[0];
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // Cut on character boundaries: dropping the 3 overlapping characters
    // (4 + 3 + 4 or 3 + 4 + 3 bytes) re-creates the text.
    std::size_t skip = 0;
    // Only two widths occur in this text, so a lead byte of 0xF0 or more means four bytes and
    // anything else means three. A cut inside a character would throw this off and the rebuilt
    // text would differ.
    for (int k = 0; k < 3; ++k) skip += static_cast<unsigned char>(pieces[i][skip]) >= 0xF0 ? 4 : 3;
    joined += pieces[i].substr(skip);
  }
  for (const auto& p : pieces) EXPECT_LE(chars(p), 29u);
  EXPECT_EQ(chars(pieces[0]), 29u);
  EXPECT_EQ(joined, wide);
}

TEST(Chunker, SentenceCutNeedsMoreThanTheOverlap) {
  // overlap 100 tokens = 286 characters; window 29 characters at size 10.
  // With size 200 (572 characters) a ". " ending at character 286 is not
  // used, one ending at 287 is.
  const auto make = [](std::size_t sentence_end) {
    std::string text(sentence_end - 2, 'a');
    text += ". ";
    text += std::string(2000, 'b');
    return text;
  };
  const auto at286 = processor::chunk_text(make(286), 200, 100);
  // Cutting at 286 and stepping back 286 would start the next chunk at 0 again, without progress.
  // The sentence end is passed over and the full window of 572 is used.
  EXPECT_EQ(at286[0].size(), 572u);
  const auto at287 = processor::chunk_text(make(287), 200, 100);
  // One character later, the next chunk starts at 1, so the sentence cut is allowed.
  EXPECT_EQ(at287[0].size(), 287u);
  EXPECT_TRUE(processor::chunk_text("", 10, 1).empty());
  // A size of zero gives no chunks instead of a loop that cannot advance.
  EXPECT_TRUE(processor::chunk_text("abc", 0, 1).empty());
  EXPECT_EQ(processor::chunk_text("short", 10, 1), std::vector<std::string>{"short"});
}

// The fifth flag switches the rules about names, and the other four cover contact details and
// numbers. The expected texts are put together from parts, because the same list of labels lands
// in different sentences depending on the flags.
TEST(PrivacyRules, Goldens) {
  const std::string base =
      "PRIVACY RULES (mandatory): The source text is a confidential meeting. Do not invent roles or infer who is "
      "speaking.";
  // Split from its tail so that the redacted labels can be inserted into the list of identifying
  // details.
  const std::string names_head =
      " Refer to people by non-identifying roles where explicitly supported, or as participants. Never write anyone's "
      "personal name, even if it is spoken. Do not include identifying details of any kind: names, addresses, "
      "employer or school names, dates of birth";
  const std::string names_tail =
      ", or unusual specifics that would identify a participant or third party. Refer to other people by a "
      "non-identifying relationship or role (for example \"a colleague\" or \"a family member\").";
  const std::string placeholders =
      " Bracketed placeholders such as [EMAIL], [PHONE], [ID], [CARD], [URL] or [NUMBER] mark redacted content: never "
      "reproduce or guess at them.";
  const std::string labels = "phone numbers, email addresses, links, ID, card or account numbers";
  EXPECT_EQ(processor::privacy_rules({true, true, true, true, true}),
            base + names_head + ", " + labels + names_tail + placeholders);
  // With names protected but the other details kept, the labels leave the forbidden list and
  // reappear as an exception.
  EXPECT_EQ(processor::privacy_rules({false, false, false, false, true}),
            base + names_head + names_tail + " Exception: the user chose to keep " + labels +
                " as written in the source text; these may appear in the notes.");
  // With everything kept, there is no exception sentence, because the strict list it would relax
  // is absent too.
  EXPECT_EQ(processor::privacy_rules({false, false, false, false, false}),
            base + " People may be referred to by the names used in the source text.");
  // One redacted kind is enough to add the placeholder sentence, even when names are allowed.
  EXPECT_EQ(processor::privacy_rules({true, false, false, false, false}),
            base + " People may be referred to by the names used in the source text." + placeholders);
}

// Case does not matter, and "_" works like "-". The region is dropped except for zh-tw, so "zh-hk"
// is plain Chinese. The part before the separator must be a known two-letter code: "eng" and "-en"
// give nothing.
TEST(LanguageNames, Table) {
  using processor::language_name_from_code;
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"en", "English"},   {"EN", "English"},      {"en-US", "English"},      {"en_gb", "English"},
      {"ZH_TW", "Traditional Chinese"}, {"zh-cn", "Chinese"}, {"zh-hk", "Chinese"}, {"pt-BR", "Portuguese"},
      {"no", "Norwegian"}, {"uk", "Ukrainian"},    {"he", "Hebrew"},          {"eng", std::nullopt},
      {"", std::nullopt},  {"xx", std::nullopt},   {"-en", std::nullopt},     {"e", std::nullopt},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(language_name_from_code(code), name) << code;
}

TEST(Templates, BuiltInTemplate) {
  // Pins the byte length of the embedded JSON, so a change to the built-in template is noticed
  // even where the checks below do not look.
  EXPECT_EQ(templates::kDefaultTemplateJson.size(), 1439u);
  const auto tpl = templates::default_template();
  ASSERT_TRUE(tpl) << tpl.error();
  EXPECT_EQ(tpl->name, "Confidential Meeting Notes");
  ASSERT_EQ(tpl->sections.size(), 5u);
  EXPECT_EQ(tpl->to_markdown_structure(),
            "# <Add Title here>\n\n**Meeting Summary**\n\n**Discussion Highlights**\n\n**Decisions and Agreements**\n\n"
            "**Open Questions**\n\n**Next Steps**\n\n");
  const std::string instructions = tpl->to_section_instructions();
  // This line comes from the generator and not from a section, so it stands before the template's
  // own entries.
  const std::string title_line =
      "- **For the main title (`# [AI-Generated Title]`):** Analyze the entire transcript and create a concise, "
      "descriptive title for the meeting.\n";
  EXPECT_EQ(title_line.size(), 140u);
  // The generator adds a period after each instruction. An instruction that already ends with one
  // therefore shows two here.
  EXPECT_EQ(instructions,
            title_line +
                "- **For the 'Meeting Summary' section:** Briefly summarize the purpose, main topics, and outcomes of "
                "the meeting. Refer to people by non-identifying roles or as participants; do not include personal "
                "names or identifying details..\n"
                "- **For the 'Discussion Highlights' section:** Summarize the main ideas, perspectives, concerns, and "
                "information shared. Preserve important differences of opinion without identifying who said what..\n"
                "- **For the 'Decisions and Agreements' section:** List decisions and agreements explicitly reached. "
                "Distinguish confirmed outcomes from proposals; do not invent agreement..\n"
                "- **For the 'Open Questions' section:** List unresolved questions, concerns, and topics that need "
                "further discussion..\n"
                "- **For the 'Next Steps' section:** List agreed actions, any non-identifying responsible roles, and "
                "timing only when explicitly discussed. If responsibility is unclear, say it is unspecified. Do not "
                "invent owners, deadlines, or transcript references..\n");
}

// Reading and validating are separate steps: a wrong shape or missing field fails while reading,
// and empty or unsuitable values fail in validation.
TEST(Templates, ReadingAndValidation) {
  using templates::types::Template;
  const auto read = [](const std::string& json) { return Template::from_json(json); };
  // The "read: " prefix shows which step refused the text, and "ok" stands for a template that
  // passes both.
  const auto error_of = [&](const std::string& json) -> std::string {
    auto t = read(json);
    if (!t) return "read: " + t.error();
    return t->validate().value_or("ok");
  };
  const std::string sec = R"({"title":"T","instruction":"I","format":"list"})";
  // A name of one space passes, because the check is for an empty string and does not trim.
  EXPECT_EQ(error_of(R"({"name":" ","description":"d","sections":[)" + sec + "]}"), "ok");
  EXPECT_EQ(error_of(R"({"name":"","description":"d","sections":[)" + sec + "]}"), "Template name cannot be empty");
  EXPECT_EQ(error_of(R"({"name":"n","description":"","sections":[)" + sec + "]}"),
            "Template description cannot be empty");
  EXPECT_EQ(error_of(R"({"name":"n","description":"d","sections":[]})"), "Template must have at least one section");
  // A section without a title is named by its zero-based position; later messages can use the
  // title.
  EXPECT_EQ(error_of(R"({"name":"n","description":"d","sections":[{"title":"","instruction":"I","format":"list"}]})"),
            "Section 0 has empty title");
  EXPECT_EQ(error_of(R"({"name":"n","description":"d","sections":[{"title":"T","instruction":"","format":"list"}]})"),
            "Section 'T' has empty instruction");
  // Formats are case-sensitive. They are read as plain text and checked only in validation, which
  // is why there is no "read: " here.
  EXPECT_EQ(error_of(R"({"name":"n","description":"d","sections":[{"title":"T","instruction":"I","format":"List"}]})"),
            "Section 'T' has invalid format 'List'. Must be 'paragraph', 'list', or 'string'");
  // An unknown field such as "version" is ignored.
  EXPECT_EQ(error_of(R"({"name":"n","description":"d","sections":[{"title":"T","instruction":"I","format":"string"}],"version":2})"),
            "ok");
  EXPECT_TRUE(error_of(R"({"name":"n","description":"d"})").starts_with("read: missing field `sections`"));
  EXPECT_TRUE(error_of(R"([1])").find("struct Template") != std::string::npos);
  EXPECT_TRUE(error_of(R"({"name":"n","description":"d","sections":[3]})").find("struct TemplateSection") !=
              std::string::npos);

  // Item A has both formats and item_format wins. B falls back to example_item_format, and in C a
  // null counts as absent, so no format line follows.
  const auto items = read(
      R"({"name":"n","description":"d","sections":[
        {"title":"A","instruction":"a","format":"list","item_format":"X","example_item_format":"Y"},
        {"title":"B","instruction":"b","format":"list","example_item_format":"Y"},
        {"title":"C","instruction":"c","format":"list","item_format":null}]})");
  ASSERT_TRUE(items);
  const std::string text = items->to_section_instructions();
  EXPECT_NE(text.find("- **For the 'A' section:** a.\n  - Items in this section should follow the format: `X`.\n"),
            std::string::npos);
  EXPECT_NE(text.find("- **For the 'B' section:** b.\n  - Items in this section should follow the format: `Y`.\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("- **For the 'C' section:** c.\n"));
}

}  // namespace
}  // namespace app_lib::summary
