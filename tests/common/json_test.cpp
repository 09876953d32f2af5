/*
 * Pins down the exact behaviour of the JSON helpers, error texts included: strict parsing, typed
 * getters, float output, compact writing and the raw source bytes of a member. Tests for refused
 * text mostly go through error_of, while the getter tests feed on values parsed by the strict
 * reader or built in code. Round trips tie the two directions together: what the writer prints
 * must parse back to the same value. Positions in messages are counted from 1 in bytes, so a
 * change in where the reader notices a fault shows up here.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace {

using app_lib::common::dump_compact;
using app_lib::common::f32_json;
using app_lib::common::f32_shortest;
using app_lib::common::narrow_to_f32;
using app_lib::common::parse_strict;
using app_lib::common::raw_member;
using app_lib::common::StrictOptions;
using nlohmann::ordered_json;

// When the text parses after all, the expectation fails and an empty string is returned, because
// reading error() from a successful result is undefined.
std::string error_of(std::string_view text, const StrictOptions& options = {}) {
  auto parsed = parse_strict(text, options);
  EXPECT_FALSE(parsed.has_value()) << text;
  return parsed ? std::string() : parsed.error();
}

// Wraps a 0 in the given number of levels; a depth of 2 gives [[0]] or {"k":{"k":0}}. The number
// itself is not a level.
std::string nested(std::size_t depth, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
  text += "0";
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(StrictReader, RefusesDuplicateMembersAtAnyDepth) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A large object crosses from linear search to the hash index.
  std::string large = "{";
  // Forty distinct members come first, then m3 again. The text ends in "m3":0} so its length minus
  // 3 is the closing quote of the repeated name.
  for (int i = 0; i < 40; ++i) large += std::format("\"m{}\":{},", i, i);
  large += "\"m3\":0}";
  // The column is that of the repeated name's closing quote: in the first case the second "a"
  // fills columns 8 to 10, so 10 is reported. The fourth case shows that a repeat with an equal
  // value is refused as well.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"outer":{"b":true,"b":false}})", "duplicate field `b` at line 1 column 22"},
      {"[{\"k\":1},\n {\"k\":1,\"k\":2}]", "duplicate field `k` at line 2 column 11"},
      {R"({"a":{"x":1},"a":{"x":1}})", "duplicate field `a` at line 1 column 16"},
      {large, std::format("duplicate field `m3` at line 1 column {}", large.size() - 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// A repeat policy sees where the object sits; a repeat it lets through
// keeps the later value, and every other repeat is still refused.
TEST(StrictReader, RepeatPolicyDecidesByPath) {
  std::vector<std::string> asked;
  StrictOptions options;
  // Returning true refuses the repeat. The lambda also records each question as path and name,
  // writing [] for a step into an array, so .list[]:b is a repeated b in an object inside list.
  options.refuse_repeat = [&asked](std::span<const app_lib::common::JsonPathStep> path, std::string_view name) {
    std::string where;
    for (const auto& step : path) where += step.item ? "[]" : "." + std::string(step.name);
    asked.push_back(where + ":" + std::string(name));
    return name == "keep";
  };
  auto parsed = parse_strict(R"({"a":1,"a":{"x":2},"list":[{"b":1,"b":[3]}],"o":{"p":{"c":1,"c":2}}})", options);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(dump_compact(*parsed), R"({"a":{"x":2},"list":[{"b":[3]}],"o":{"p":{"c":2}}})");
  // Asked once per repeat, in the order of the text, and with the path of the enclosing object, so
  // a repeat at the top level has an empty path.
  EXPECT_EQ(asked, (std::vector<std::string>{":a", ".list[]:b", ".o.p:c"}));

  EXPECT_EQ(error_of(R"({"o":{"keep":1,"keep":2}})", options), "duplicate field `keep` at line 1 column 21");
  // Past the size where objects are indexed: a let-through repeat keeps one
  // member, and a refused one is still found.
  std::string large = "{";
  for (int i = 0; i < 40; ++i) large += std::format("\"m{}\":{},", i, i);
  // The closing brace is left off so that the same text can be parsed here with one added and then
  // be extended below.
  large += "\"m3\":-1";
  auto many = parse_strict(large + "}", options);
  ASSERT_TRUE(many) << many.error();
  // Forty and not 41: the later m3 replaces the value of the earlier one instead of adding a
  // second member.
  EXPECT_EQ(many->size(), 40u);
  EXPECT_EQ((*many)["m3"], -1);
  large += ",\"keep\":1,\"keep\":2}";
  EXPECT_EQ(error_of(large, options), std::format("duplicate field `keep` at line 1 column {}", large.size() - 3));
}

TEST(StrictReader, SameNameInDifferentObjectsIsFine) {
  auto parsed = parse_strict(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ((*parsed)["b"][1]["a"], 2);
  // Escapes are resolved before comparing: these are two different names...
  EXPECT_TRUE(parse_strict(R"({"a":1,"A":2})"));
  // ...and these the same one.
  EXPECT_EQ(error_of(R"({"a":1,"\u0061":2})"), "duplicate field `a` at line 1 column 15");
}

TEST(StrictReader, KeepsMemberOrderAndValues) {
  // The names are not in alphabetical order, so sorting would show, and the text has no spaces, so
  // it can be compared whole with the compact output. 18446744073709551615 is 2^64 - 1, which no
  // signed 64-bit integer holds.
  const std::string text =
      R"({"zeta":1,"alpha":[true,null,"x"],"mid":{"b":-5,"a":18446744073709551615},"f":2.5})";
  auto parsed = parse_strict(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(dump_compact(*parsed), text);
  EXPECT_TRUE((*parsed)["mid"]["a"].is_number_unsigned());
  EXPECT_TRUE((*parsed)["mid"]["b"].is_number_integer());
}

TEST(StrictReader, LargeObjectStaysLookupable) {
  std::string text = "{";
  // An ordered_json object finds a member by walking through it. Checking each new name that way
  // would take about 50000 * 50000 / 2, or 1.25 billion, comparisons, so this size makes a
  // quadratic reader noticeable.
  for (int i = 0; i < 50000; ++i) text += std::format("{}\"k{}\":{}", i ? "," : "", i, i);
  text += "}";
  auto parsed = parse_strict(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->size(), 50000u);
  EXPECT_EQ(parsed->at("k49999"), 49999);
  EXPECT_EQ(parsed->begin().key(), "k0");
}

TEST(StrictReader, NestingLimit) {
  for (bool objects : {false, true}) {
    EXPECT_TRUE(parse_strict(nested(128, objects))) << objects;
    // Only the start is compared because the column depends on the shape: the 129th opening sign
    // stands at column 129 for arrays but at 128 * 5 + 1 = 641 for objects.
    EXPECT_TRUE(error_of(nested(129, objects)).starts_with("nesting deeper than 128 levels at line 1 column ")) << objects;
  }
  // Far past the limit the reader stops at the first excess level.
  EXPECT_EQ(error_of(std::string(1'000'000, '[')), "nesting deeper than 128 levels at line 1 column 129");
  StrictOptions shallow{.max_depth = 2};
  EXPECT_TRUE(parse_strict(R"({"a":[1]})", shallow));
  // Objects and arrays count alike: the outer object is level 1, the array level 2, and the inner
  // brace at column 7 would be level 3.
  EXPECT_EQ(error_of(R"({"a":[{}]})", shallow), "nesting deeper than 2 levels at line 1 column 7");
  // A depth of 0 still admits a bare value, since only arrays and objects open a level.
  EXPECT_TRUE(parse_strict("7", StrictOptions{.max_depth = 0}));
  EXPECT_FALSE(parse_strict("[]", StrictOptions{.max_depth = 0}));
}

TEST(StrictReader, SizeLimit) {
  StrictOptions small{.max_bytes = 10};
  EXPECT_TRUE(parse_strict(R"(["abcdef"])", small));  // exactly 10 bytes
  // The limit applies to the whole text, brackets and quotes included, and the message gives sizes
  // instead of a position.
  EXPECT_EQ(error_of(R"(["abcdefg"])", small), "JSON text of 11 bytes exceeds the limit of 10 bytes");
}

TEST(StrictReader, RefusesInvalidUtf8AndSurrogates) {
  const std::string bad[] = {
      "\"\xff\"",               // never valid
      "\"\xc0\xaf\"",           // overlong '/'
      "\"\xed\xa0\x80\"",       // a surrogate encoded directly
      "\"\xe2\x82\"",           // truncated sequence
      "\"\xf4\x90\x80\x80\"",   // beyond U+10FFFF
      R"("\ud800")",            // lone high surrogate
      R"("\udc00x")",           // lone low surrogate
      "{\"\xff\":1}",           // in a member name
      "\xef\xbb\xbf{}",         // byte order mark
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_strict(text)) << text;
  // The column points at the bad byte itself, not at the quote that opens the string, and the line
  // break before it starts the count anew.
  EXPECT_EQ(error_of("[\"ok\",\n\"\xff\"]"), "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 2 column 2");

  auto good = parse_strict(R"(["é", "😀", "\ud83d\ude00", "\u00e9"])");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ((*good)[0], (*good)[3]);
  // The escaped pair joins into one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, the same
  // as the emoji written directly.
  EXPECT_EQ((*good)[1], (*good)[2]);
}

TEST(StrictReader, SyntaxErrorsNameFaultAndPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The position is that of the last byte of the offending token, so 1e400, which fills columns 2
  // to 6 and exceeds the range of a double, is reported at 6. When the text just ends, it is one
  // past the last byte, hence column 2 for a single space.
  const Case cases[] = {
      {" ", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 2"},
      {"{} x", "syntax error while parsing value - invalid literal; expected end of input at line 1 column 4"},
      {"{}{}", "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 3"},
      {"[1,]", "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"{\n  \"a\" 1}", "syntax error while parsing object separator - unexpected number literal; expected ':' at line 2 column 7"},
      {"// c\n1", "syntax error while parsing value - invalid literal at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
  EXPECT_TRUE(error_of("").ends_with(" at line 1 column 1"));
  // JSON white space around the value is fine, and nothing else.
  EXPECT_TRUE(parse_strict(" \t\r\n{}\n \t\r"));
  // A form feed is white space to C's isspace but not to JSON, which knows space, tab, line feed
  // and carriage return.
  EXPECT_FALSE(parse_strict("{}\f"));
}

// The reader sees the whole text, NUL bytes included: a NUL is neither JSON
// white space nor the end of the text.
TEST(StrictReader, NulByteIsAnErrorWhereverItStands) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string error;
  };
  // The s suffix matters: it keeps the full length, whereas a plain literal turned into a
  // std::string would end at the first NUL and leave, in the first case, a valid object.
  const Case cases[] = {
      {"{\"a\":1}\0{\"b\":2}"s,
       "syntax error while parsing value - unexpected NUL byte; expected end of input at line 1 column 8"},
      {"{}\0"s, "syntax error while parsing value - unexpected NUL byte; expected end of input at line 1 column 3"},
      {"[1]\n \0 "s, "syntax error while parsing value - unexpected NUL byte; expected end of input at line 2 column 2"},
      {"\0{}"s,
       "syntax error while parsing value - unexpected NUL byte; expected '[', '{', or a literal at line 1 column 1"},
      {"{\"a\":\0 1}"s,
       "syntax error while parsing value - unexpected NUL byte; expected '[', '{', or a literal at line 1 column 6"},
      {"[1,2\0]"s, "syntax error while parsing array - unexpected NUL byte; expected ']' at line 1 column 5"},
  };
  // A failure prints the size of the text, as a text with NUL bytes in it would be hard to read.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text.size();
  // Inside a string a raw NUL is a control character, refused as before;
  // escaped it is text like any other.
  EXPECT_TRUE(error_of("[\"a\0b\"]"s).starts_with("syntax error while parsing value - invalid string: control character"));
  auto escaped = parse_strict(R"(["a\u0000b"])");
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_EQ((*escaped)[0].get<std::string>(), "a\0b"s);
  // An error before the NUL is reported as it stands.
  EXPECT_EQ(error_of("[1,]\0"s),
            "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 1 column 4");
}

TEST(StrictReader, ErrorsDoNotEchoInput) {
  // The raw line break after the long run makes the string invalid once all of it has been read,
  // the moment when a message quoting the last token would repeat the content.
  const std::string secret(1000, 's');
  const std::string error = error_of("[\"" + secret + "\n\"]");
  EXPECT_EQ(error.find("sss"), std::string::npos) << error;
}

TEST(IntegerGetters, AcceptOnlyIntegersInRange) {
  struct Case {
    const char* json;
    const char* type;
    std::string expected;  // the value printed, or the error
  };
  // Notation decides the type: 3.0 and 1e3 are floating point although their values are whole.
  // 18446744073709551616 is 2^64, one more than u64 holds, so the reader already delivers it as a
  // double and the complaint is about the type, not the range.
  const Case cases[] = {
      {"0", "u8", "0"},
      {"255", "u8", "255"},
      {"256", "u8", "invalid value: integer `256`, expected u8"},
      {"-1", "u8", "invalid value: integer `-1`, expected u8"},
      {"4294967295", "u32", "4294967295"},
      {"4294967296", "u32", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "u32", "invalid value: integer `-1`, expected u32"},
      {"1.5", "u32", "invalid type: floating point `1.5`, expected u32"},
      {"3.0", "u32", "invalid type: floating point `3.0`, expected u32"},
      {"1e3", "u32", "invalid type: floating point `1000.0`, expected u32"},
      {"true", "u32", "invalid type: boolean `true`, expected u32"},
      {"\"1\"", "u32", "invalid type: string \"1\", expected u32"},
      {"null", "u32", "invalid type: null, expected u32"},
      {"[1]", "u32", "invalid type: sequence, expected u32"},
      {"{}", "u32", "invalid type: map, expected u32"},
      {"2147483647", "i32", "2147483647"},
      {"-2147483648", "i32", "-2147483648"},
      {"2147483648", "i32", "invalid value: integer `2147483648`, expected i32"},
      {"3000000000", "i32", "invalid value: integer `3000000000`, expected i32"},
      {"-2147483649", "i32", "invalid value: integer `-2147483649`, expected i32"},
      {"18446744073709551615", "u64", "18446744073709551615"},
      {"18446744073709551616", "u64", "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"-9223372036854775808", "i64", "-9223372036854775808"},
      {"9223372036854775807", "i64", "9223372036854775807"},
      {"9223372036854775808", "i64", "invalid value: integer `9223372036854775808`, expected i64"},
      {"-0", "i64", "0"},
  };
  for (const auto& c : cases) {
    auto value = parse_strict(c.json);
    ASSERT_TRUE(value) << c.json;
    const std::string type = c.type;
    // Stays empty if a row names a type that none of the lines below handles, so a misspelt type
    // fails the comparison instead of passing unseen.
    std::string got;
    auto render = [&](const auto& result) {
      got = result ? std::format("{}", +*result) : result.error();
    };
    if (type == "u8") render(app_lib::common::get_u8(*value));
    if (type == "u32") render(app_lib::common::get_u32(*value));
    if (type == "i32") render(app_lib::common::get_i32(*value));
    if (type == "u64") render(app_lib::common::get_u64(*value));
    if (type == "i64") render(app_lib::common::get_i64(*value));
    EXPECT_EQ(got, c.expected) << c.json << " as " << c.type;
  }
}

TEST(IntegerGetters, AcceptValuesBuiltInCode) {
  // Values made in code are signed integers even when non-negative, and the
  // unordered json type gets the same treatment.
  EXPECT_EQ(app_lib::common::get_u32(ordered_json(7)).value(), 7u);
  EXPECT_EQ(app_lib::common::get_u8(nlohmann::json(200)).value(), 200);
  EXPECT_FALSE(app_lib::common::get_u8(nlohmann::json(-3)));
  // A double is refused by its type, even when its value is a whole number in range.
  EXPECT_FALSE(app_lib::common::get_i32(nlohmann::json(1.0)));
}

TEST(StrictGetters, BooleansAndStrings) {
  using app_lib::common::get_bool;
  using app_lib::common::get_string;
  using app_lib::common::get_string_view;
  EXPECT_EQ(get_bool(ordered_json(true)).value(), true);
  EXPECT_EQ(get_bool(ordered_json(false)).value(), false);
  // There is no conversion between kinds: neither the number 1 nor the text "true" passes for a
  // boolean.
  EXPECT_EQ(get_bool(ordered_json(1)).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(get_bool(ordered_json("true")).error(), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(get_bool(ordered_json(nullptr)).error(), "invalid type: null, expected a boolean");
  EXPECT_EQ(get_string(ordered_json("héllo")).value(), "héllo");
  EXPECT_EQ(get_string(ordered_json(5)).error(), "invalid type: integer `5`, expected a string");
  const ordered_json held = "view me";
  // Equal addresses show that the view points into the JSON value's own string and not at a copy,
  // so the value must outlive the view.
  EXPECT_EQ(get_string_view(held).value().data(), held.get_ref<const std::string&>().data());
  // Long strings are shown cut, on a character boundary.
  const std::string long_text = std::string(63, 'a') + "é" + std::string(100, 'b');
  // The é takes bytes 64 and 65, so a cut after 64 bytes would leave half a character; the shown
  // text therefore ends after the 63 letters before it.
  EXPECT_EQ(get_bool(ordered_json(long_text)).error(),
            "invalid type: string \"" + std::string(63, 'a') + "...\", expected a boolean");
}

TEST(ErrorTexts, RecordDecoderHelpers) {
  using app_lib::common::invalid_type;
  EXPECT_EQ(invalid_type(ordered_json("x"), "struct AudioChunk"),
            "invalid type: string \"x\", expected struct AudioChunk");
  EXPECT_EQ(invalid_type(ordered_json(2.0), "a string"), "invalid type: floating point `2.0`, expected a string");
  EXPECT_EQ(app_lib::common::missing_field("endpoint"), "missing field `endpoint`");
  EXPECT_EQ(app_lib::common::duplicate_field("signature"), "duplicate field `signature`");
}

TEST(F32Getter, RoundsToNearestAndRefusesWhatNoFloatHolds) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Halfway between the largest float and 2^128.
  constexpr double kHalfway = 0x1.ffffffp127;
  struct Case {
    ordered_json value;
    float expected;
  };
  // 16777217 is 2^24 + 1, midway between two floats, and the tie goes to the even one, 16777216.
  // Losing precision is accepted, and so is 1e-50 becoming 0; what matters is that the result
  // stays finite.
  const Case cases[] = {
      {1, 1.0f},
      {-7, -7.0f},
      {0.1, 0.1f},
      {16777217, 16777216.0f},
      {3.4028235e38, kMax},
      {-3.4028235e38, -kMax},
      {std::nextafter(kHalfway, 0.0), kMax},
      {1e-50, 0.0f},
      {std::numeric_limits<std::uint64_t>::max(), 1.8446744e19f},
  };
  for (const auto& c : cases) {
    auto got = app_lib::common::get_f32(c.value);
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(*got, c.expected) << c.value;
  }
  // Beyond the float range (rounding to infinity) or not finite: refused,
  // so no sample or setting turns into infinity or NaN downstream.
  const std::pair<ordered_json, std::string> refused[] = {
      {kHalfway, "invalid value: floating point `3.4028235677973366e+38`, expected f32"},
      {-kHalfway, "invalid value: floating point `-3.4028235677973366e+38`, expected f32"},
      {1e39, "invalid value: floating point `1e+39`, expected f32"},
      {-1e300, "invalid value: floating point `-1e+300`, expected f32"},
      {std::numeric_limits<double>::infinity(), "invalid value: floating point `inf`, expected f32"},
      {std::nan(""), "invalid value: floating point `nan`, expected f32"},
  };
  // The halfway value itself is already refused: the tie rounds away from the largest float to
  // 2^128, which is infinity, while the double just below it was accepted above.
  for (const auto& [value, error] : refused) {
    auto got = app_lib::common::get_f32(value);
    ASSERT_FALSE(got) << value << " read as " << *got;
    EXPECT_EQ(got.error(), error);
  }
  // 1e39 is a valid double, so the reader accepts it and the refusal comes from the getter.
  EXPECT_FALSE(app_lib::common::get_f32(*parse_strict("1e39")));
  EXPECT_EQ(app_lib::common::get_f32(*parse_strict("-3.4028235e38")).value(), -kMax);
  EXPECT_EQ(app_lib::common::get_f32(ordered_json("0.5")).error(), "invalid type: string \"0.5\", expected f32");
  EXPECT_EQ(app_lib::common::get_f32(ordered_json(true)).error(), "invalid type: boolean `true`, expected f32");
  // The plain narrowing lets NaN and infinity through; refusing them is the work of get_f32, so a
  // caller of narrow_to_f32 has to expect them.
  EXPECT_TRUE(std::isnan(narrow_to_f32(std::nan(""))));
  EXPECT_EQ(narrow_to_f32(std::numeric_limits<double>::infinity()), kInf);
}

TEST(F32Output, ShortestRoundTripForm) {
  struct Case {
    float value;
    const char* text;
  };
  // Widening 0.6f directly to double would print 0.6000000238418579, so the value handed to the
  // writer is chosen to print as the float's own shortest form. JSON has no NaN or infinity, so
  // those become null. The literal 16777217.0f is already rounded to 16777216 when compiled.
  const Case cases[] = {
      {0.6f, "0.6"},
      {0.7f, "0.7"},
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {-0.0f, "-0.0"},
      {1e-7f, "1e-07"},
      {3.4028235e38f, "3.4028235e+38"},
      {16777217.0f, "16777216.0"},
      {123456.79f, "123456.79"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_compact(f32_json(c.value)), c.text) << c.value;

  ordered_json levels;
  levels["rms"] = f32_json(0.6f);
  levels["peak"] = f32_json(0.7f);
  EXPECT_EQ(dump_compact(levels), R"({"rms":0.6,"peak":0.7})");
}

TEST(F32Output, EveryFloatReadsBackExactly) {
  // The fixed seed gives the same series on each run, so a failure can be repeated.
  std::mt19937 random(20240601);
  for (int i = 0; i < 200000; ++i) {
    // Taking 32 random bits as a float reaches the whole range of exponents, subnormal numbers
    // included, which drawing from an interval would hardly do.
    const auto value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    // NaN and infinity are written as null and cannot be read back as numbers.
    if (!std::isfinite(value)) continue;
    const double written = f32_shortest(value);
    // The writer prints the double's shortest form, which the reader turns
    // back into the same double and then the same float.
    const std::string text = dump_compact(ordered_json(written));
    auto read = parse_strict(text);
    ASSERT_TRUE(read) << text;
    // Comparing bits rather than values also catches a lost sign on zero, as -0.0 == 0.0 holds.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(app_lib::common::get_f32(*read).value()),
              std::bit_cast<std::uint32_t>(value))
        << text;
  }
}

TEST(CompactWriter, NeverThrowsAndKeepsText) {
  ordered_json value;
  // Neither the stray byte nor the unfinished sequence at the end is UTF-8, and each turns into
  // U+FFFD, the bytes ef bf bd. The literal is split because the b would otherwise be read as part
  // of the hex escape.
  value["bad"] = std::string("a\xff" "b\xc3");
  value["ctl"] = std::string("\x01\t\"\\/\x7f");
  value["text"] = "é😀";
  value["nan"] = std::nan("");
  value["list"] = ordered_json::array({1, -2, 2.5, nullptr, false});
  std::string out;
  ASSERT_NO_THROW(out = dump_compact(value));
  EXPECT_EQ(out,
            "{\"bad\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\",\"ctl\":\"\\u0001\\t\\\"\\\\/\x7f\","
            "\"text\":\"é😀\",\"nan\":null,\"list\":[1,-2,2.5,null,false]}");
  // The plain json type keeps its members sorted by name, so a comes before b here whatever the
  // order of the text.
  EXPECT_EQ(dump_compact(nlohmann::json::parse(R"({"b":1,"a":[]})")), R"({"a":[],"b":1})");
}

// Signatures cover members exactly as sent: spacing, escapes and number
// spelling inside the value are kept; white space around it is not.
TEST(RawMember, ReturnsTheValuesExactSourceBytes) {
  // The name abc is spelt with an escape, and its value holds a string with brackets and an
  // escaped quote, so finding the end by counting brackets alone would stop too early.
  const std::string_view text = R"( { "a\u0062c" : {"x": [1, "]}\"" , 1.50e1]} ,
    "sig":"00ff" , "n" : -0.0 , "t":true})";
  EXPECT_EQ(raw_member(text, "abc").value(), R"({"x": [1, "]}\"" , 1.50e1]})");
  EXPECT_EQ(raw_member(text, "sig").value(), R"("00ff")");
  EXPECT_EQ(raw_member(text, "n").value(), "-0.0");
  EXPECT_EQ(raw_member(text, "t").value(), "true");
  // The member x exists, but inside the value of abc, so it does not count.
  EXPECT_EQ(raw_member(text, "x").error(), "missing field `x`");
  // A nested member of that name is not a top-level one.
  EXPECT_FALSE(raw_member(R"({"outer":{"sig":"1"}})", "sig"));
  EXPECT_TRUE(raw_member(R"({"sig":"1","sig":"2"})", "sig").error().starts_with("duplicate field `sig`"));
  EXPECT_FALSE(raw_member(R"(["sig"])", "sig"));
  // The requested member is complete before the stray x, yet the call fails: the rest of the text
  // has to be valid too.
  EXPECT_FALSE(raw_member(R"({"sig":"1"} x)", "sig"));
}

}  // namespace
