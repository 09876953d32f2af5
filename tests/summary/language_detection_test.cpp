/*
 * Tests the choice of one summary language from a list of texts, first with a fake identifier and
 * then with CLD2. Texts are trimmed, those with too few letters are dropped, and the rest are
 * identified and vote with their letter count as weight. The fake makes language and confidence
 * exact inputs, so the voting rules can be checked apart from the quality of a real identifier.
 * The remaining tests pin letter counting and the JSON form, and check that CLD2 gives usable
 * codes and confidences.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "summary/language_detection.h"

namespace {

using namespace app_lib::summary::language_detection;
using Reason = SummaryLanguageDetectionReason;

// Answers from a table keyed by the exact text it is given, and records
// what it saw.
class FakeIdentifier final : public LanguageIdentifier {
 public:
  std::map<std::string, Identification> answers;
  // Mutable because `identify` is const in the interface, yet has to log its calls.
  mutable std::vector<std::string> seen;
  std::optional<Identification> identify(std::string_view text) const override {
    seen.emplace_back(text);
    auto it = answers.find(std::string(text));
    // A text missing from the table counts as unidentified. This also exposes a caller that passes
    // untrimmed text, since the lookup needs an exact match.
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }
};

std::string letters(char c, std::size_t n) { return std::string(n, c); }

struct VoteCase {
  const char* name;
  // Each text is paired with the answer the fake gives for it; `nullopt` means that it cannot
  // identify the text.
  std::vector<std::pair<std::string, std::optional<Identification>>> texts;
  SummaryLanguageDetection expected;
};

TEST(LanguageDetection, VotesByLetterWeight) {
  // Each text uses its own character, because the fake is keyed by text and equal strings would
  // share one answer. The three English texts weigh 3 × 30 = 90 letters against 80 for German, so
  // the sum wins over the longest single text.
  const std::string en1 = letters('a', 30), en2 = letters('b', 30), en3 = letters('c', 30);
  const std::string de = letters('d', 80);
  const std::string fr = letters('f', 40), en40 = letters('e', 40);
  const std::string low1 = letters('l', 25), low2 = letters('m', 25), unk = letters('u', 50);
  const std::string xx = letters('x', 60);
  // The cases at 0.24 and 0.25 pin the confidence limit: the first is too low, the second is
  // accepted. Low confidence is reported ahead of an unsupported language even when the latter has
  // more letters, 60 against 25. The text of digits holds just three letters, so it is empty
  // despite a confidence of 1.0.
  const std::vector<VoteCase> cases = {
      {"three English lines outweigh one longer German line",
       {{en1, Identification{"en", 0.9}}, {en2, Identification{"en", 0.9}}, {en3, Identification{"en", 0.9}},
        {de, Identification{"de", 0.9}}},
       {"en", Reason::Detected}},
      {"equal weights tie", {{fr, Identification{"fr", 0.9}}, {en40, Identification{"en", 0.9}}}, {std::nullopt, Reason::Tie}},
      {"all low confidence", {{low1, Identification{"en", 0.2}}, {low2, Identification{"de", 0.1}}},
       {std::nullopt, Reason::LowConfidence}},
      {"low confidence wins over unsupported",
       {{low1, Identification{"en", 0.24}}, {xx, Identification{"sw", 0.9}}}, {std::nullopt, Reason::LowConfidence}},
      {"unidentified text is low confidence", {{unk, std::nullopt}}, {std::nullopt, Reason::LowConfidence}},
      {"only unsupported languages", {{xx, Identification{"sw", 0.99}}}, {std::nullopt, Reason::Unsupported}},
      {"one confident text among low ones",
       {{low1, Identification{"en", 0.1}}, {low2, Identification{"en", 0.1}}, {fr, Identification{"fr", 0.25}}},
       {"fr", Reason::Detected}},
      {"digits and punctuation are not letters", {{"1234567890 !!!! ??? abc 12345678901234", Identification{"en", 1.0}}},
       {std::nullopt, Reason::Empty}},
      {"empty list", {}, {std::nullopt, Reason::Empty}},
  };
  for (const VoteCase& c : cases) {
    // A fresh fake per case keeps answers from leaking into the next, as some cases reuse a text
    // with a different confidence.
    FakeIdentifier fake;
    std::vector<std::string> texts;
    for (const auto& [text, answer] : c.texts) {
      texts.push_back(text);
      // Texts without an answer are left out of the table, which makes the fake return `nullopt`
      // for them.
      if (answer) fake.answers[text] = *answer;
    }
    EXPECT_EQ(detect_summary_language(texts, fake), c.expected) << c.name;
    // The outcome does not depend on the order of the texts.
    std::vector<std::string> reversed(texts.rbegin(), texts.rend());
    EXPECT_EQ(detect_summary_language(reversed, fake), c.expected) << c.name << " (reversed)";
  }
}

// The minimum is 20 letters: 19 are dropped before the identifier is asked, and 20 pass. Trimming
// covers Unicode spaces such as U+3000 and U+00A0, not just ASCII ones.
TEST(LanguageDetection, TrimsBeforeCountingAndIdentifying) {
  FakeIdentifier fake;
  const std::string core = letters('q', 20);
  fake.answers[core] = Identification{"nl", 0.8};
  // 19 letters plus white space is still too short.
  const std::vector<std::string> short_text = {"  \t" + letters('q', 19) + "\u3000 \n"};
  EXPECT_EQ(detect_summary_language(short_text, fake).reason, Reason::Empty);
  EXPECT_TRUE(fake.seen.empty());
  const std::vector<std::string> texts = {"\u00A0 " + core + " \n"};
  EXPECT_EQ(detect_summary_language(texts, fake), (SummaryLanguageDetection{"nl", Reason::Detected}));
  // An ASSERT, because the next line indexes the first element and must not run on an empty list.
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seen[0], core);
}

TEST(LanguageDetection, CountsNonAsciiLetters) {
  // Letters are counted by code point, not by byte: these 8 characters take 24 bytes in UTF-8.
  EXPECT_EQ(count_letters("日本語のテキスト"), 8u);
  EXPECT_EQ(count_letters("Grüße, 42!"), 5u);
  // The space after `\xfe` also ends the escape; without it, `abc` would be read as further hex
  // digits.
  EXPECT_EQ(count_letters("\xff\xfe abc"), 3u);  // ill-formed bytes are not letters
}

// A missing language is written as an explicit null, so the key is present in all three outcomes
// here.
TEST(LanguageDetection, JsonForm) {
  EXPECT_EQ(to_json({"en", Reason::Detected}).dump(), R"({"language":"en","reason":"detected"})");
  EXPECT_EQ(to_json({std::nullopt, Reason::LowConfidence}).dump(), R"({"language":null,"reason":"low_confidence"})");
  EXPECT_EQ(to_json({std::nullopt, Reason::Unsupported}).dump(), R"({"language":null,"reason":"unsupported"})");
}

// CLD2 on long, clear paragraphs only: short lines are not reliable.
TEST(LanguageDetection, Cld2IdentifiesClearParagraphs) {
  const std::vector<std::pair<std::string, std::string>> samples = {
      {"en",
       "The committee met on Tuesday morning to review the budget for the coming year. Everyone agreed that the "
       "travel costs were too high and that the team should hold more of its meetings online instead of flying."},
      {"de",
       "Der Ausschuss traf sich am Dienstagmorgen, um den Haushalt für das kommende Jahr zu prüfen. Alle waren sich "
       "einig, dass die Reisekosten zu hoch waren und das Team mehr Besprechungen online abhalten sollte."},
      {"fr",
       "Le comité s'est réuni mardi matin pour examiner le budget de l'année prochaine. Tout le monde était d'accord "
       "pour dire que les frais de déplacement étaient trop élevés et que l'équipe devait se réunir en ligne."},
      {"ja",
       "委員会は火曜日の朝に集まり、来年度の予算を検討しました。出張費が高すぎるという点で全員の意見が一致し、"
       "チームは飛行機で移動する代わりに、もっと多くの会議をオンラインで開くべきだという結論になりました。"},
  };
  for (const auto& [code, text] : samples) {
    auto guess = cld2_identifier().identify(text);
    ASSERT_TRUE(guess.has_value()) << code;
    EXPECT_EQ(guess->code, code);
    // Below this limit the full detection on the next line would report low confidence instead of
    // the code.
    EXPECT_GE(guess->confidence, kMinConfidence) << code;
    EXPECT_EQ(detect_summary_language(std::vector<std::string>{text}).language, code);
  }
  // Empty input yields no guess at all, not a guess with zero confidence.
  EXPECT_FALSE(cld2_identifier().identify("").has_value());
}

}  // namespace
