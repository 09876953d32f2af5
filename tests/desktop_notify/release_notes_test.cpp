// Release notes: line cleaning, the digest, the sections, the size and date
// of an update, reading UpdateInfo back, and pathological input.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "updates/release_notes.h"

namespace app_lib::updates {
namespace {

using nlohmann::ordered_json;

TEST(ReleaseNotesTest, LineCleaningTable) {
  struct Case {
    std::string line;
    std::optional<std::string> plain;
  };
  // A nullopt row means the line is dropped altogether, which is not the same as empty text. An
  // author or link tail is cut only if a link follows, so the "when no link follows" row keeps its
  // "by @dev". The last two rows show that no-break and ideographic spaces count as whitespace,
  // and that text after the link stays.
  const Case cases[] = {
      {"  - Added [export](https://x.y/z) to notes  ", "Added export to notes"},
      {"---", std::nullopt},
      {"***", std::nullopt},
      {"", std::nullopt},
      {"   \t ", std::nullopt},
      {"# Heading", std::nullopt},
      {"**Full Changelog**: https://x/compare", std::nullopt},
      {"<!-- hidden -->", std::nullopt},
      {"* @a made their first contribution in https://x/1", std::nullopt},
      {"* Fix crash by @dev in https://x/y", "Fix crash"},
      {"* Fix crash in https://x/y", "Fix crash"},
      {"* Fix crash by @devin https://x/y", "Fix crash"},
      {"* Keep by @dev when no link follows", "Keep by @dev when no link follows"},
      {"+-* **Bold** and `code`", "Bold and code"},
      {"[a[b](c) d", "a[b d"},
      {"[open](no close", "[open](no close"},
      {"[x] (y)", "[x] (y)"},
      {"Tabs\u00a0in https://x", "Tabs"},
      {"A\u3000\u3000in http://x/y tail", "A tail"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain_line(c.line), c.plain) << c.line;
  }
}

TEST(ReleaseNotesTest, ExampleBodyGivesDigestAndThreeSections) {
  const std::string body = "Intro line\n## New\n- A **bold** change\n## Fixed\n- A `code` fix\n";
  // The digest drops the headings and puts a bullet before each remaining line, while the sections
  // keep the headings as titles. Text before the first heading gets an untitled section with its
  // flag set to true.
  EXPECT_EQ(plain_notes(body), "\u2022 Intro line\n\u2022 A bold change\n\u2022 A code fix");
  const std::vector<NotesSection> expected = {
      {std::nullopt, true, {"Intro line"}},
      {"New", false, {"A bold change"}},
      {"Fixed", false, {"A code fix"}},
  };
  EXPECT_EQ(notes_sections(body), expected);
}

TEST(ReleaseNotesTest, HeadingsAndSectionOrder) {
  // Heading level, letter case, a missing space after the # and CRLF endings make no difference:
  // both headings feed a single section titled "New".
  EXPECT_EQ(notes_sections("### NEW\r\n- a\r\n#New\n- b"), (std::vector<NotesSection>{{"New", false, {"a", "b"}}}));
  // Another heading sends its items to the unnamed section, ranked last.
  EXPECT_EQ(notes_sections("# Fixed\n- f\n# New features\n- x\n# new\n- n\nignored?"),
            (std::vector<NotesSection>{{"New", false, {"n", "ignored?"}}, {"Fixed", false, {"f"}}, {std::nullopt, false, {"x"}}}));
  // Without New or Fixed: one merged section, the introduction first.
  EXPECT_EQ(notes_sections("intro\n# Other\n- o\n# More\n- m"),
            (std::vector<NotesSection>{{std::nullopt, false, {"intro", "o", "m"}}}));
  // Headings without items leave no section behind, and the digest is nullopt rather than an empty
  // string.
  EXPECT_EQ(notes_sections("# Only\n\n##\n   "), std::vector<NotesSection>{});
  EXPECT_EQ(plain_notes("# Only\n\n##\n   "), std::nullopt);
}

TEST(ReleaseNotesTest, ThirtyItemsPerSectionButTheDigestKeepsThe31st) {
  std::string body = "## New\n";
  for (int i = 1; i <= 31; ++i) body += "- i" + std::to_string(i) + "\n";
  auto sections = notes_sections(body);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].items.size(), 30u);
  EXPECT_EQ(sections[0].items.back(), "i30");
  // The 31 short bullets come to about 176 characters with their line breaks, well under the
  // digest's limit of 400, so the item limit is the only one that could have removed i31.
  EXPECT_NE(plain_notes(body)->find("i31"), std::string::npos);
  std::string merged;
  for (int i = 1; i <= 40; ++i) merged += "- m" + std::to_string(i) + "\n";
  EXPECT_EQ(notes_sections(merged).at(0).items.size(), 30u);
}

TEST(ReleaseNotesTest, DigestIsCutAt400Characters) {
  // "• " is two characters: 398 more make exactly 400.
  const std::string exact(398, 'x');
  EXPECT_EQ(plain_notes(exact), "\u2022 " + exact);
  // 401 characters with a space at 400: cut, trailing space trimmed, ellipsis.
  const std::string over = std::string(397, 'x') + " yz";
  EXPECT_EQ(plain_notes(over), "\u2022 " + std::string(397, 'x') + "\u2026");
  // Multi-byte characters count once.
  std::string wide;
  // With the bullet and its space this makes 401 characters, one too many. The cut keeps 398 of
  // these letters at two bytes each, hence 398 * 2 below, and the ellipsis comes on top of the
  // 400.
  for (int i = 0; i < 399; ++i) wide += "\u00e9";
  const auto digest = *plain_notes(wide);
  EXPECT_TRUE(digest.ends_with("\u2026"));
  EXPECT_EQ(digest, "\u2022 " + wide.substr(0, 398 * 2) + "\u2026");
}

TEST(ReleaseNotesTest, SizeAndDateOfTheUpdate) {
  const std::string url = "https://dl/app.tar.gz";
  // A null argument leaves the size out of the first entry. The second entry has the same url and
  // a size of 5, so a search that went on past the first match would return 5.
  auto manifest = [&](ordered_json size) {
    ordered_json entry = {{"url", url}, {"signature", "s"}};
    if (!size.is_null()) entry["size"] = size;
    return ordered_json{{"platforms", {{"linux-x86_64", entry}, {"other", {{"url", url}, {"size", 5}}}}}};
  };
  EXPECT_EQ(download_size(manifest(100), url), 100u);
  // Text, negative numbers and floating-point values are refused even when they look like a size:
  // 100.0 gives nullopt although 100 is accepted.
  EXPECT_EQ(download_size(manifest("100"), url), std::nullopt);
  EXPECT_EQ(download_size(manifest(-1), url), std::nullopt);
  EXPECT_EQ(download_size(manifest(100.0), url), std::nullopt);
  EXPECT_EQ(download_size(manifest(nullptr), url), std::nullopt);  // the second entry is not consulted
  EXPECT_EQ(download_size(ordered_json::object(), url), std::nullopt);
  EXPECT_EQ(download_size(manifest(7), "https://dl/other"), std::nullopt);

  // Dates are converted to UTC, so 10:30 at +01:00 becomes 09:30. A fraction is written with three
  // digits, .5 as .500, and the year 10000 gives no date.
  EXPECT_EQ(release_date(common::parse_rfc3339("2025-03-04T10:30:00+01:00")), "2025-03-04T09:30:00+00:00");
  EXPECT_EQ(release_date(common::parse_rfc3339("2025-03-04T10:30:00.5Z")), "2025-03-04T10:30:00.500+00:00");
  EXPECT_EQ(release_date(std::nullopt), std::nullopt);
  EXPECT_EQ(release_date(common::DateTimeUtc::from_civil(10000, 1, 1)), std::nullopt);

  FoundUpdate update{"9.9.9", std::nullopt, common::parse_rfc3339("2025-03-04T09:30:00Z"), url, manifest(42)};
  EXPECT_EQ(common::dump_compact(info(update).to_json()),
            R"({"version":"9.9.9","notes":null,"date":"2025-03-04T09:30:00+00:00","size":42,"sections":[]})");
}

TEST(ReleaseNotesTest, ReadingBack) {
  // The unknown key x is ignored, and absent optional fields read as nullopt or false. Only
  // sections and items are shown to be required beyond that, each with its own error.
  auto full = UpdateInfo::decode(ordered_json::parse(R"({"version":"1.2.3","sections":[{"items":["a"]}],"x":1})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (UpdateInfo{"1.2.3", std::nullopt, std::nullopt, std::nullopt, {{std::nullopt, false, {"a"}}}}));
  EXPECT_EQ(UpdateInfo::decode(ordered_json::parse(R"({"version":"1"})")).error(), "missing field `sections`");
  EXPECT_EQ(UpdateInfo::decode(ordered_json::parse(R"({"version":"1","sections":[{}]})")).error(),
            "missing field `items`");
  // Covers what the JSON could easily lose: a section without a title, a flag set to true and an
  // empty item list.
  UpdateInfo round{"2.0.0", "n", "d", 5, {{"New", false, {"x"}}, {std::nullopt, true, {}}}};
  EXPECT_EQ(UpdateInfo::decode(round.to_json()), round);
}

// At these lengths a matcher that backtracks over a run (quadratic) would
// work for many minutes and meet the test's hang guard, where a linear one
// takes a fraction of a second; no clock is read, so a busy machine cannot
// fail it.
TEST(ReleaseNotesTest, LongWhitespaceRunsStayLinear) {
  // The letters at both ends keep the spaces from being trimmed, and the result equals the input,
  // so inner runs are not collapsed either.
  const std::string spaces = "x" + std::string(1'000'000, ' ') + "y";
  EXPECT_EQ(plain_line(spaces), spaces);
  std::string mixed = "x";
  // Each repeat starts like an author tail but no link ever follows, so a matcher meets 200,000
  // near matches. The brackets below do the same for links: none is ever closed, and the text must
  // come back unchanged.
  for (int i = 0; i < 200'000; ++i) mixed += " by @a in";
  EXPECT_TRUE(plain_line(mixed));
  EXPECT_EQ(replace_links(std::string(1'000'000, '[')), std::string(1'000'000, '['));
}

}  // namespace
}  // namespace app_lib::updates
