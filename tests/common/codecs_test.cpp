#include "common/codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace app_lib::common;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64, EncodesTheRfcVectorsAndDecodesThemBack) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(text_of(*back), bytes);
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  const std::vector<std::string_view> bad = {
      "Zg",        // no padding
      "Zg=",       // short
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Z===",      // too much padding
      "====",      // padding only
      "Zg==Zg==",  // padding inside
      "Zm 9v",     // white space
      "Zm9v\n",    // trailing newline
      "_-8=",      // URL alphabet
      "Zm9\xc3",   // not ASCII
  };
  for (auto text : bad) {
    auto decoded = base64_decode(text);
    EXPECT_FALSE(decoded) << text;
    if (!decoded) {
      EXPECT_TRUE(decoded.error().starts_with("not base64: ")) << decoded.error();
    }
  }
}

TEST(Base64Url, UsesTheUrlAlphabetWithoutPadding) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff\xbf", "-_-_"}, {"\xff\xfe", "__4"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64url_encode(bytes), text);
    auto back = base64url_decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(text_of(*back), bytes);
  }
  for (std::string_view text : {"Zg==", "+/+/", "Z", "Zh", "Zm9", "Zm9vY", "Zm.v"}) {
    auto decoded = base64url_decode(text);
    EXPECT_FALSE(decoded) << text;
    if (!decoded) {
      EXPECT_TRUE(decoded.error().starts_with("not base64url: ")) << decoded.error();
    }
  }
  // "fo" is "Zm8"; "Zm9" differs only in bits no byte uses.
  EXPECT_EQ(base64url_decode("Zm9").error(), "not base64url: the last character has unused bits set");
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hex_encode(Bytes{0xde, 0xad}), "dead");
  EXPECT_EQ(hex_encode(std::string_view()), "");
  auto decoded = hex_decode("00aBfF");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(hex_decode("abc").error(), "not hex: odd length 3");
  EXPECT_EQ(hex_decode("0g").error(), "not hex: unexpected character at offset 1");
  EXPECT_EQ(hex_decode("x0").error(), "not hex: unexpected character at offset 0");
  EXPECT_FALSE(hex_decode("0x00"));
  EXPECT_FALSE(hex_decode(" 00"));
}

TEST(SemanticVersion, ParsesTheFullGrammar) {
  auto v = parse_semantic_version("1.22.333-rc.1.x-y+build.5");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, "build.5");
  EXPECT_EQ(v->to_string(), "1.22.333-rc.1.x-y+build.5");
  auto big = parse_semantic_version("18446744073709551615.0.0");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->major, 18446744073709551615u);
  EXPECT_TRUE(parse_semantic_version("0.0.0+007"));  // leading zeros are fine in build metadata
}

TEST(SemanticVersion, RefusesMalformedVersionsWithTheReason) {
  const std::vector<std::pair<std::string_view, std::string_view>> bad = {
      {"", "expected MAJOR.MINOR.PATCH"},
      {"1.2", "expected MAJOR.MINOR.PATCH"},
      {"1.2.3.4", "expected MAJOR.MINOR.PATCH"},
      {"v1.2.3", "major version \"v1\" is not a number"},
      {"01.2.3", "major version \"01\" has a leading zero"},
      {"1..3", "empty minor version"},
      {"1.2.-3", "empty patch version"},
      {"1.2.3-", "empty pre-release identifier"},
      {"1.2.3-a..b", "empty pre-release identifier"},
      {"1.2.3-01", "pre-release identifier \"01\" has a leading zero"},
      {"1.2.3-a_b", "pre-release identifier \"a_b\" has a character outside [0-9A-Za-z-]"},
      {"1.2.3+", "empty build identifier"},
      {"1.2.3+a+b", "build identifier \"a+b\" has a character outside [0-9A-Za-z-]"},
      {"18446744073709551616.0.0", "major version \"18446744073709551616\" is too large"},
      {" 1.2.3", "major version \" 1\" is not a number"},
      {"1.2.3 ", "patch version \"3 \" is not a number"},
  };
  for (const auto& [text, reason] : bad) {
    auto v = parse_semantic_version(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), std::format("invalid version {:?}: {}", text, reason));
  }
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each one sorts strictly before the next (the list from semver.org, and more).
  const std::vector<std::string_view> ascending = {
      "0.9.99",          "1.0.0-alpha",     "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2",    "1.0.0-beta.11",   "1.0.0-rc.1",    "1.0.0",            "1.0.1",
      "1.2.0",           "1.10.0",          "2.0.0",         "10.0.0",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = parse_semantic_version(ascending[i]);
    auto b = parse_semantic_version(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a);
  }
  EXPECT_EQ(*parse_semantic_version("1.0.0+a"), *parse_semantic_version("1.0.0+b"));
  EXPECT_LT(*parse_semantic_version("1.0.0-2"), *parse_semantic_version("1.0.0-10"));
  EXPECT_LT(*parse_semantic_version("1.0.0-999"), *parse_semantic_version("1.0.0-a"));
}

TEST(UnicodeTrim, RemovesWhiteSpaceCharactersOnly) {
  struct Case {
    std::string_view text, both, start, end;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      // NBSP, ideographic space, line separator, NEL and the narrow NBSP.
      {"\u00a0\u3000x\u2028\u0085\u202f", "x", "x\u2028\u0085\u202f", "\u00a0\u3000x"},
      // Zero-width space and BOM are not White_Space.
      {"\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff"},
      // An ill-formed byte stops the trim and is kept.
      {" \xa0 ", "\xa0", "\xa0 ", " \xa0"},
      {" \xc2", "\xc2", "\xc2", " \xc2"},
      // A truncated sequence before a real line separator.
      {"a\xe2\x80\xe2\x80\xa8", "a\xe2\x80", "a\xe2\x80\xe2\x80\xa8", "a\xe2\x80"},
      // An over-long encoding of a space is not a space.
      {"\xc0\xa0x", "\xc0\xa0x", "\xc0\xa0x", "\xc0\xa0x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode(c.text), c.both) << c.text;
    EXPECT_EQ(trim_unicode_start(c.text), c.start) << c.text;
    EXPECT_EQ(trim_unicode_end(c.text), c.end) << c.text;
  }
  EXPECT_TRUE(is_unicode_white_space(U'\u1680'));
  EXPECT_TRUE(is_unicode_white_space(U'\u205f'));
  EXPECT_FALSE(is_unicode_white_space(U'\u180e'));
  EXPECT_FALSE(is_unicode_white_space(U'\u200b'));
}

}  // namespace
