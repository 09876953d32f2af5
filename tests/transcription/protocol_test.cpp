// The worker's line codec on its own: exact output, strict reading, and
// samples that survive the trip bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

#include "audio/transcription/protocol.h"

namespace {

namespace protocol = app_lib::audio::transcription::protocol;

// The expected strings fix the exact bytes: no spaces, audio before language, and the fewest
// digits that still name the same float, so 0.6f is written 0.6 and not as its longer double
// value. NaN and infinity have no JSON form and are written as 0, which keeps the sample count
// unchanged.
TEST(WorkerCodec, RequestIsWrittenCompactlyInShortestForm) {
  const std::vector<float> audio{0.6f, -1.0f, 1e-5f, 0.0f, std::nanf(""), std::numeric_limits<float>::infinity()};
  EXPECT_EQ(protocol::encode_request(audio, std::string("en")),
            R"({"audio":[0.6,-1,1e-05,0,0,0],"language":"en"})");
  // A missing language is written as an explicit null; the key is not left out.
  EXPECT_EQ(protocol::encode_request({}, std::nullopt), R"({"audio":[],"language":null})");
  EXPECT_EQ(protocol::encode_request({}, std::string("a\"b")), R"({"audio":[],"language":"a\"b"})");
}

// Bits are compared instead of values, because 0.0f == -0.0f would hide a lost sign.
TEST(WorkerCodec, EveryFiniteFloatSurvivesTheTripBitForBit) {
  // Some literals round before the codec sees them: 16777217 is 2^24 + 1 and becomes 16777216.0f,
  // 1e-45f becomes the smallest subnormal and 3.4028234e38f becomes FLT_MAX.
  std::vector<float> audio{0.0f,     -0.0f,   FLT_MAX, -FLT_MAX, FLT_MIN, std::numeric_limits<float>::denorm_min(),
                           1e-45f,   -1e-45f, 0.1f,    1.0f / 3, 16777217.0f, 3.4028234e38f};
  std::mt19937 random(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  // Random bit patterns reach the whole exponent range, subnormals included. NaN and infinities
  // are dropped because the encoder turns them into 0, so they could not come back unchanged.
  while (audio.size() < 200'000) {
    const float value = std::bit_cast<float>(bits(random));
    if (std::isfinite(value)) audio.push_back(value);
  }
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int k = 0; k < 100'000; ++k) audio.push_back(unit(random));

  const auto decoded = protocol::decode_request(protocol::encode_request(audio, std::nullopt));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->audio.size(), audio.size());
  for (std::size_t k = 0; k < audio.size(); ++k) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(decoded->audio[k]), std::bit_cast<std::uint32_t>(audio[k])) << k;
  }
  EXPECT_FALSE(decoded->language);
}

// 1.00000005960464477550 is slightly above 1 + 2^-24, the midpoint between 1 and the next float.
// As a double it collapses onto that midpoint, and the tie would then go to 1.0f instead of
// 1.0000001f. Near zero the boundary is half the smallest subnormal, about 7.006e-46, so 7e-46
// becomes 0 and 8e-46 becomes the subnormal. Underflow is accepted and keeps its sign.
TEST(WorkerCodec, NumbersAreReadStraightToTheNearestFloat) {
  struct Case {
    const char* text;
    float expected;
  };
  // Each decimal lies just past the midpoint between two floats, where
  // reading through double first would round the wrong way.
  const Case cases[] = {
      {R"({"audio":[1e-5]})", 1e-5f},
      {R"({"audio":[1E-05]})", 1e-5f},
      {R"({"audio":[-0.0]})", -0.0f},
      {R"({"audio":[1.00000005960464477550]})", 1.0000001f},
      {R"({"audio":[1e-50]})", 0.0f},
      {R"({"audio":[-1e-50]})", -0.0f},
      {R"({"audio":[7e-46]})", 0.0f},
      {R"({"audio":[8e-46]})", std::numeric_limits<float>::denorm_min()},
  };
  for (const auto& c : cases) {
    const auto request = protocol::decode_request(c.text);
    ASSERT_TRUE(request) << c.text;
    ASSERT_EQ(request->audio.size(), 1u) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(request->audio[0]), std::bit_cast<std::uint32_t>(c.expected)) << c.text;
  }
}

TEST(WorkerCodec, RequestReaderAcceptsOnlyWellFormedRequests) {
  // Whitespace between tokens, either key order, a missing language and unknown keys with nested
  // values must all be accepted.
  const char* accepted[] = {
      R"({"audio":[]})",
      R"({"audio":[],"language":null})",
      " { \"audio\" : [ 1 , -2.5e+3 ] , \"language\" : \"de\" }\n",
      R"({"language":"en","audio":[0.5]})",
      R"({"audio":[],"extra":{"a":[1,{"b":null}],"c":"\u00e9"}})",
      R"({"audio":[],"language":"\ud83d\ude00"})",
  };
  for (const char* text : accepted) EXPECT_TRUE(protocol::decode_request(text)) << text;

  // A repeated key is refused even when the key is unknown. 1e39 exceeds FLT_MAX, about 3.4e38,
  // and is refused instead of becoming infinity, unlike underflow, which reads as zero.
  const char* refused[] = {
      "",
      "\n",
      "{}",
      "[]",
      "null",
      R"({"audio":[],"audio":[]})",
      R"({"audio":[],"x":1,"x":2})",
      R"({"audio":[1,"x"]})",
      R"({"audio":"1"})",
      R"({"audio":null})",
      R"({"audio":[],"language":5})",
      R"({"audio":[],"language":"\ud800"})",
      R"({"audio":[],"language":"\udc00x"})",
      R"({"audio":[]} x)",
      R"({"audio":[]}{})",
      R"({"audio":[01]})",
      R"({"audio":[NaN]})",
      R"({"audio":[Infinity]})",
      R"({"audio":[.5]})",
      R"({"audio":[1.]})",
      R"({"audio":[+1]})",
      R"({"audio":[1e]})",
      R"({"audio":[1e39]})",
      R"({"audio":[-1e39]})",
      R"({"audio":[1,]})",
      R"({"audio":[],})",
      "{\"audio\":[],\"language\":\"a\x01\"}",
      "{\"audio\":[],\"language\":\"\xC3\"}",
      R"({'audio':[]})",
  };
  for (const char* text : refused) EXPECT_FALSE(protocol::decode_request(text)) << text;

  // The brackets balance, so this is valid JSON, and the refusal has to come from a limit on
  // nesting that also holds inside unknown keys.
  std::string deep = R"({"audio":[],"x":)";
  for (int k = 0; k < 100; ++k) deep += "[";
  for (int k = 0; k < 100; ++k) deep += "]";
  deep += "}";
  EXPECT_FALSE(protocol::decode_request(deep));
}

TEST(WorkerCodec, ResponsesAreExact) {
  EXPECT_EQ(protocol::encode_response({"", std::nullopt, false, std::string("Invalid speech input")}),
            R"({"text":"","confidence":null,"is_partial":false,"error":"Invalid speech input"})");
  EXPECT_EQ(protocol::encode_response({"hello", 0.6f, true, std::nullopt}),
            R"({"text":"hello","confidence":0.6,"is_partial":true,"error":null})");
  EXPECT_EQ(protocol::encode_response({"a\"b\\c\nd\x01\t\xC3\xA9\xE2\x9C\x93", std::nullopt, false, std::nullopt}),
            "{\"text\":\"a\\\"b\\\\c\\nd\\u0001\\t\xC3\xA9\xE2\x9C\x93\",\"confidence\":null,\"is_partial\":false,"
            "\"error\":null}");
  // A byte that starts no character never leaves as invalid UTF-8.
  EXPECT_EQ(protocol::encode_response({"a\xFF", std::nullopt, false, std::nullopt}),
            "{\"text\":\"a\xEF\xBF\xBD\",\"confidence\":null,\"is_partial\":false,\"error\":null}");
}

TEST(WorkerCodec, ResponseReader) {
  auto full = protocol::decode_response(R"({"text":"x \u00e9\ud83d\ude00","confidence":0.25,"is_partial":true,"error":null})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->text, "x \xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(full->confidence, 0.25f);
  EXPECT_TRUE(full->is_partial);
  EXPECT_FALSE(full->error);

  // Confidence and error may be absent, and an empty text still counts as present. The refused
  // list below shows that text and is_partial are required.
  auto minimal = protocol::decode_response(R"({"is_partial":false,"unknown":[{}],"text":""})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->confidence);
  EXPECT_FALSE(minimal->error);

  auto failed = protocol::decode_response(R"({"text":"kept","confidence":1,"is_partial":false,"error":"E"})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "E");

  const char* refused[] = {
      R"({"confidence":null,"is_partial":false,"error":null})",
      R"({"text":"","confidence":null,"error":null})",
      R"({"text":1,"is_partial":false})",
      R"({"text":"","is_partial":"false"})",
      R"({"text":"","is_partial":false,"text":""})",
      R"({"text":"","is_partial":false,"confidence":"1"})",
      R"({"text":"","is_partial":false,"error":7})",
      R"({"text":"\ud800","is_partial":false})",
      R"({"text":"","is_partial":false} )" "x",
      "",
      "[]",
  };
  for (const char* text : refused) EXPECT_FALSE(protocol::decode_response(text)) << text;
}

}  // namespace
