// Filler removal and repetition shortening of decoder output.
#include <gtest/gtest.h>

#include <string>

#include "whisper_engine/whisper_engine.h"

namespace app_lib::whisper_engine {
namespace {

// Runs the engine's transcript clean-up over a table of input and expected text, then checks the
// ratio that measures how repetitive a text is. Each pair is its own parameterised case, so one
// wrong row does not hide the others. The functions under test are called without an engine
// object, and no state passes between cases.
struct Case {
  std::string input;
  std::string expected;
};

class CleanText : public ::testing::TestWithParam<Case> {};

TEST_P(CleanText, GivesTheExpectedText) {
  // The input is streamed as well, so that a failing row can be recognised.
  EXPECT_EQ(WhisperEngine::clean_repetitive_text(GetParam().input), GetParam().expected) << GetParam().input;
}

// A phrase said three times in a row loses one copy, not two: "a b a b a b c d" keeps "a b a b".
INSTANTIATE_TEST_SUITE_P(
    Table, CleanText,
    ::testing::Values(Case{"", ""},
                      Case{"Thanks for watching!", ""},
                      Case{"THANK YOU FOR WATCHING everyone", ""},
                      Case{"Mum um umbrella", ""},  // the filler spans word boundaries
                      Case{"[Applause] great talk", ""},
                      Case{"aaaaa aaaa", "aaaaa aaaa"},  // 10 bytes: kept by the word count
                      Case{"aaaaa aaaaa", ""},           // 11 bytes, 2 characters
                      Case{"A a A a A a", ""},
                      Case{"two   words", "two   words"},
                      Case{"the the the cat sat", "the cat sat"},
                      Case{"a b a b a b c d", "a b a b c d"},
                      Case{"Hey hey Hey hey Hey hey Hey hey", ""},
                      Case{"yes no yes no maybe later", "yes no maybe later"},
                      Case{"Okay. Okay. Okay.", "Okay."},
                      Case{"yes yes, yes", "yes yes, yes"},  // punctuation belongs to the word
                      Case{"  we met at noon today  ", "we met at noon today"},
                      Case{"one\u00a0two\u2003three four", "one two three four"},  // Unicode white space
                      Case{"ÄÖÜ äöü straße groß", "ÄÖÜ äöü straße groß"},
                      Case{"one two three one two three four", "one two three four"}));

TEST(CleanText, InvalidBytesNeverFail) {
  // A lead byte cut off by a space, two bytes of a three-byte sequence, and 0xFF, which UTF-8
  // never uses.
  const std::string odd = "caf\xC3 \xE2\x82 x\xFF y z";
  EXPECT_EQ(WhisperEngine::clean_repetitive_text(odd), odd);
}

TEST(RepetitionRatio, CountsLowerCasedRepeats) {
  // Lower-cased, three of the four words repeat an earlier one: 3/4. Matching case exactly would
  // find only two.
  EXPECT_FLOAT_EQ(calculate_repetition_ratio("Hey hey Hey hey"), 0.75f);
  EXPECT_FLOAT_EQ(calculate_repetition_ratio("a b c d"), 0.0f);
  EXPECT_FLOAT_EQ(calculate_repetition_ratio(""), 0.0f);
}

}  // namespace
}  // namespace app_lib::whisper_engine
