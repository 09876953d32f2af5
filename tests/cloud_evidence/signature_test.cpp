// Keccak-256 and the response signature check, with signatures made here by
// libsecp256k1 over the EIP-191 message.
#include "summary/nearai/evidence/signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
#include <format>
#include <functional>
#include <string>
#include <vector>

#include "summary/nearai/evidence/hex.h"
#include "summary/nearai/evidence/keccak.h"

namespace app_lib::summary::nearai::evidence {
namespace {

// Checks two Keccak-256 implementations against published digests and each other, then checks an
// acceptance test for signed chat responses. Signer makes real recoverable signatures from fixed
// secrets, and Exchange holds one request and response with the signature record made for them.
// The order of use matters: an Exchange is filled in, signed, then edited, and check() compares
// the record with the current fields, so whatever changed after signing counts as tampering. The
// expected error texts also fix which fault is reported first when one edit breaks several things.
std::string hex_of(const Keccak256Digest& digest) { return to_hex(digest); }

// Gives a non-owning view of the characters, since keccak256_builtin takes bytes where keccak256
// takes text. The text must outlive the returned span.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Keccak256, StandardVectors) {
  struct Vector {
    std::string input;
    const char* digest;
  };
  const Vector vectors[] = {
      {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {"The quick brown fox jumps over the lazy dog",
       "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.input);
    // keccak256 may hand the work to OpenSSL while keccak256_builtin never depends on it, so both
    // are held to the same digest.
    EXPECT_EQ(hex_of(keccak256(v.input)), v.digest);
    EXPECT_EQ(hex_of(keccak256_builtin(bytes(v.input))), v.digest);
  }
  // Not SHA3-256, whose padding differs: SHA3-256("") is a7ffc6f8...
  EXPECT_NE(hex_of(keccak256("")), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

// Keccak-256 absorbs 136 bytes per block, and its padding needs at least one byte more. At 135
// bytes the first and last padding bits share a single byte, and at 136 the padding fills a block
// of its own. Lengths 0 to 410 cross the edges at 136, 272 and 408 from both sides.
TEST(Keccak256, OwnSpongeAgreesWithOpenSslAcrossBlockEdges) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "KECCAK-256", nullptr);
  // The skip leaves the test here, so the comparison below runs just where OpenSSL can act as an
  // independent reference. The fixed vectors still cover the built-in code elsewhere.
  if (md == nullptr) GTEST_SKIP() << "this OpenSSL offers no KECCAK-256";
  EXPECT_TRUE(keccak256_from_openssl());
  std::string input;
  for (std::size_t length = 0; length <= 3 * 136 + 2; ++length) {
    SCOPED_TRACE(length);
    Keccak256Digest reference{};
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), reference.data(), &size, md, nullptr), 1);
    EXPECT_EQ(keccak256_builtin(bytes(input)), reference);
    EXPECT_EQ(keccak256(input), reference);
    // Appending after the checks keeps the input size equal to length at the top of the loop. The
    // bytes run 7, 38, 69 and so on modulo 256. Bytes 136 apart differ by 120 modulo 256, so
    // neighbouring blocks are never equal and a block absorbed twice or in the wrong order would
    // show.
    input.push_back(static_cast<char>(length * 31 + 7));
  }
  EVP_MD_free(md);
}

class Signer {
 public:
  // Builds a 32-byte big-endian secret. Seeds 1 and 2 give the scalars 1 and 2, whose addresses
  // are widely known. Any other seed also sets the top byte to 0x42, giving a large scalar that is
  // still below the group order, which starts with 0xff. A secret of zero, or one at or above the
  // order, would make key creation return 0.
  explicit Signer(std::uint8_t seed) {
    secret_.fill(0);
    secret_[31] = seed;
    secret_[0] = seed == 1 || seed == 2 ? 0 : 0x42;
    EXPECT_EQ(secp256k1_ec_pubkey_create(context_, &public_key_, secret_.data()), 1);
  }
  ~Signer() { secp256k1_context_destroy(context_); }
  // The destructor destroys the context, so a copy would lead to the same context being destroyed
  // twice.
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  const secp256k1_pubkey& public_key() const { return public_key_; }
  // Yields lower-case hex after the 0x, without the mixed-case checksum form of an address.
  std::string address() const { return "0x" + to_hex(eth_address(public_key_)); }

  // r ‖ s ‖ recovery id over the EIP-191 message of `text`, built here.
  std::array<std::uint8_t, 65> sign(std::string_view text) const {
    // The literal is split after \x19 because a hex escape takes in every hex digit that follows
    // it, and the E of Ethereum is one. The length is the decimal count of bytes, not of
    // characters.
    const std::string message = std::format(
        "\x19"
        "Ethereum Signed Message:\n{}{}",
        text.size(), text);
    const Keccak256Digest digest = keccak256(message);
    secp256k1_ecdsa_recoverable_signature signature;
    // With no nonce function given, libsecp256k1 derives the nonce from the key and the digest, so
    // the same text and key give the same signature on every run. It also produces s in the lower
    // half of the range, which the upper-half row below relies on.
    EXPECT_EQ(secp256k1_ecdsa_sign_recoverable(context_, &signature, digest.data(), secret_.data(), nullptr, nullptr),
              1);
    std::array<std::uint8_t, 65> out{};
    int recovery_id = 0;
    // Compact form is exactly 64 bytes, r then s, both big-endian. The recovery id comes back
    // separately and has to be appended as byte 64.
    secp256k1_ecdsa_recoverable_signature_serialize_compact(context_, out.data(), &recovery_id, &signature);
    out[64] = static_cast<std::uint8_t>(recovery_id);
    return out;
  }

 private:
  secp256k1_context* context_ = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<std::uint8_t, 32> secret_{};
  secp256k1_pubkey public_key_{};
};

TEST(EthAddress, KnownKeys) {
  Signer one(1);
  EXPECT_EQ(one.address(), "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf");
  Signer two(2);
  EXPECT_EQ(two.address(), "0x2b5ad5c4795c026514f8317c7a215e218dccd6cf");
}

// The expected message is spelled out rather than built with the code under test. Length 150 has
// to appear as three digits without padding, and an empty text still carries the digit 0.
TEST(PersonalMessage, LengthIsTheDecimalByteCount) {
  const std::string text(150, 'x');
  EXPECT_EQ(personal_message_digest(text), keccak256("\x19"
                                                     "Ethereum Signed Message:\n150" +
                                                     text));
  EXPECT_EQ(personal_message_digest(""), keccak256("\x19"
                                                   "Ethereum Signed Message:\n0"));
}

// The digest is written in lower-case hex. That matters because the result goes into the signed
// text, where an upper-case hash is refused.
std::string sha256_hex(std::string_view body) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(body.data(), body.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  return to_hex(digest);
}

// One signed exchange, as the chat completion would hold it.
struct Exchange {
  std::string model = "org/model-70b";
  std::string request = R"({"model":"org/model-70b","messages":[{"role":"user","content":"hi"}]})";
  std::string response = R"({"id":"chat-1","choices":[{"message":{"content":"hello"}}]})";
  std::string attested;  // the report's signing_address
  ChatSignature record;

  // Joins model, request hash and response hash with colons. With the default model this is 13 + 1
  // + 64 + 1 + 64 = 143 bytes. The model may hold colons itself, while the two hashes have a fixed
  // length and hold none.
  std::string text() const { return model + ":" + sha256_hex(request) + ":" + sha256_hex(response); }

  // Signs the fields as they stand now and overwrites the whole record along with the attested
  // address. An offset of 27 turns recovery id 0 or 1 into 27 or 28, the other common form of the
  // byte.
  void sign(const Signer& signer, std::uint8_t v_offset = 0) {
    record.text = text();
    auto signature = signer.sign(record.text);
    signature[64] = static_cast<std::uint8_t>(signature[64] + v_offset);
    record.signature = "0x" + to_hex(signature);
    attested = signer.address();
    record.signing_address = attested;
    record.signature_kind = "provider_tee";
  }

  // Passes the current model, request and response, not those in use when the record was signed. A
  // later edit to any of them therefore no longer agrees with the record.
  std::expected<void, std::string> check() const {
    return check_chat_signature(record, model, request, response, attested);
  }
};

// Exchanges whose signatures carry recovery id 0 and 1.
std::array<Exchange, 2> one_of_each_recovery_id(const Signer& signer) {
  // The id follows the parity of the signature's curve point and cannot be chosen directly. Adding
  // n spaces to the response changes its hash, and so the signature, which gives either id about
  // half the time. Two hundred tries make missing one practically impossible.
  std::array<Exchange, 2> found;
  std::array<bool, 2> have{};
  for (int n = 0; n < 200 && !(have[0] && have[1]); ++n) {
    Exchange exchange;
    exchange.response += std::string(static_cast<std::size_t>(n), ' ');
    exchange.sign(signer);
    // The byte serves as an array index here, which works because sign() was called without an
    // offset. With 27 added it would run past both arrays.
    const int id = decode_hex("test", exchange.record.signature)->at(64);
    if (!have[id]) {
      have[id] = true;
      found[id] = exchange;
    }
  }
  EXPECT_TRUE(have[0] && have[1]);
  return found;
}

// Replaces the last byte alone, leaving r and s as signed. The result has no 0x prefix, a form the
// checker also accepts.
std::string with_v(const std::string& signature, std::uint8_t v) {
  auto raw = *decode_hex("test", signature);
  raw[64] = v;
  return to_hex(raw.data(), raw.size());
}

TEST(ChatSignatureCheck, RecoveryByteTable) {
  Signer signer(7);
  const auto exchanges = one_of_each_recovery_id(signer);
  for (int id = 0; id < 2; ++id) {
    for (const std::uint8_t v : {0, 1, 27, 28}) {
      SCOPED_TRACE(std::format("recovery id {}, v {}", id, v));
      Exchange exchange = exchanges[id];
      exchange.record.signature = with_v(exchange.record.signature, v);
      const auto result = exchange.check();
      // v % 27 maps 0 and 27 to id 0, and 1 and 28 to id 1. For an exchange with id 1, the values
      // 1 and 28 must pass while 0 and 27 must fail.
      if (v % 27 == id) {
        // error() may be called only on a failed result. The streamed part of the macro is
        // evaluated just when the expectation fails, so this stays valid.
        EXPECT_TRUE(result.has_value()) << result.error();
      } else {
        // The other recovery id finds another key, or none.
        ASSERT_FALSE(result.has_value());
        EXPECT_THAT(result.error(), ::testing::AnyOf("The response was not signed by the attested enclave",
                                                     "The response signature did not verify"));
      }
    }
    // These sit right beside the accepted values, plus the largest byte. libsecp256k1 itself knows
    // recovery ids 2 and 3, but here 2 is refused.
    for (const std::uint8_t v : {2, 26, 29, 255}) {
      Exchange exchange = exchanges[id];
      exchange.record.signature = with_v(exchange.record.signature, v);
      EXPECT_EQ(exchange.check().error(), "The response signature has an invalid recovery id") << int(v);
    }
  }
}

// The order n of the secp256k1 group.
constexpr const char* kGroupOrderHex = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// n - s, big-endian.
std::array<std::uint8_t, 32> negate_scalar(std::span<const std::uint8_t> s) {
  // Subtracts byte by byte from the low end. For example, 0x41 - 0x50 gives -15, so 241 is stored
  // and 1 is borrowed from the next byte. The input must be 32 bytes and no larger than n, or the
  // final borrow would be lost.
  const Bytes n = *decode_hex("n", kGroupOrderHex);
  std::array<std::uint8_t, 32> out{};
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    const int digit = n[i] - s[i] - borrow;
    borrow = digit < 0;
    out[i] = static_cast<std::uint8_t>(digit + (borrow ? 256 : 0));
  }
  return out;
}

TEST(ChatSignatureCheck, TamperTable) {
  Signer signer(7);
  Signer stranger(9);
  struct Row {
    const char* name;
    std::function<void(Exchange&)> edit;
    const char* error;  // nullptr: verifies
  };
  // Edits work on the decoded bytes: 0 to 31 are r, 32 to 63 are s and 64 is the recovery byte.
  // The signature is written back without its 0x.
  const auto set_signature = [](Exchange& e, const std::function<void(Bytes&)>& edit) {
    auto raw = *decode_hex("test", e.record.signature);
    edit(raw);
    e.record.signature = to_hex(raw.data(), raw.size());
  };
  const Row rows[] = {
      {"as signed", [](Exchange&) {}, nullptr},
      {"v in the 27/28 form", [&](Exchange& e) { e.sign(signer, 27); }, nullptr},
      {"no signature kind", [](Exchange& e) { e.record.signature_kind.reset(); }, nullptr},
      {"signature without 0x", [](Exchange& e) { e.record.signature = e.record.signature.substr(2); }, nullptr},
      {"signature in upper case",
       [](Exchange& e) {
         std::string& s = e.record.signature;
         // Starting two characters in keeps the x of the prefix in lower case, so the row tests
         // the digits alone.
         std::ranges::transform(s.begin() + 2, s.end(), s.begin() + 2,
                                [](char c) { return static_cast<char>(std::toupper(c)); });
       },
       nullptr},
      {"record address in upper case",
       [](Exchange& e) {
         std::string& a = e.record.signing_address;
         std::ranges::transform(a.begin() + 2, a.end(), a.begin() + 2,
                                [](char c) { return static_cast<char>(std::toupper(c)); });
       },
       nullptr},
      {"attested address in upper case",
       [](Exchange& e) {
         std::ranges::transform(e.attested.begin() + 2, e.attested.end(), e.attested.begin() + 2,
                                [](char c) { return static_cast<char>(std::toupper(c)); });
       },
       nullptr},
      {"model holding a colon",
       [&](Exchange& e) {
         // The signed text becomes org:model:hash:hash. Cutting it at the first colon would take
         // org for the model and refuse a genuine signature.
         e.model = "org:model";
         e.sign(signer);
       },
       nullptr},
      {"s in the upper half",
       [&](Exchange& e) {
         // If (r, s) signs a message, so does (r, n - s), with the curve point mirrored. Mirroring
         // swaps the point's parity, so the recovery id must flip as well or another key would be
         // recovered. The XOR suits ids 0 and 1, but would turn 27 into 26.
         set_signature(e, [](Bytes& raw) {
           const auto high = negate_scalar(std::span(raw).subspan(32, 32));
           std::ranges::copy(high, raw.begin() + 32);
           raw[64] ^= 1;
         });
       },
       nullptr},
      {"another kind of signer", [](Exchange& e) { e.record.signature_kind = "provider"; },
       "The response was not signed by the model enclave"},
      {"kind in upper case", [](Exchange& e) { e.record.signature_kind = "PROVIDER_TEE"; },
       "The response was not signed by the model enclave"},
      {"text without the model", [](Exchange& e) { e.record.text = e.record.text.substr(e.record.text.find(':') + 1); },
       "The response signature does not name the model"},
      {"text without a colon", [](Exchange& e) { e.record.text = "x"; },
       "The response signature does not name the model"},
      {"another model", [](Exchange& e) { e.model = "org/model-8b"; },
       "The response signature is for a different model"},
      {"model differing in case", [](Exchange& e) { e.model = "Org/model-70b"; },
       "The response signature is for a different model"},
      {"only part of a colon model",
       [&](Exchange& e) {
         // Signs for org:model, then asks for model alone. Matching just the end of the signed
         // name would let this through.
         e.model = "org:model";
         e.sign(signer);
         e.model = "model";
       },
       "The response signature is for a different model"},
      {"request changed", [](Exchange& e) { e.request += " "; }, "The signed request does not match what was sent"},
      {"request hash in upper case",
       [&](Exchange& e) {
         const std::string lower = sha256_hex(e.request);
         std::string upper = lower;
         std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
         // Changing the text also spoils the signature over it, yet the expected error is about
         // the request. The hashes are thus compared first, and with regard to letter case.
         e.record.text.replace(e.record.text.find(lower), lower.size(), upper);
       },
       "The signed request does not match what was sent"},
      {"response changed", [](Exchange& e) { e.response[e.response.size() - 4] = 'X'; },
       "The signed response does not match what was received"},
      {"signature not hex", [](Exchange& e) { e.record.signature += "g0"; },
       "Attestation response signature is not valid hex"},
      {"signature of 64 bytes", [&](Exchange& e) { set_signature(e, [](Bytes& raw) { raw.pop_back(); }); },
       "The response signature has the wrong length"},
      {"signature of 66 bytes", [&](Exchange& e) { set_signature(e, [](Bytes& raw) { raw.push_back(0); }); },
       "The response signature has the wrong length"},
      {"r zero", [&](Exchange& e) { set_signature(e, [](Bytes& raw) { std::fill_n(raw.begin(), 32, 0); }); },
       "The response signature is malformed"},
      {"s zero", [&](Exchange& e) { set_signature(e, [](Bytes& raw) { std::fill_n(raw.begin() + 32, 32, 0); }); },
       "The response signature is malformed"},
      {"s equal to the group order",
       [&](Exchange& e) {
         // Valid values of r and s run from 1 to n - 1, so n itself is the smallest one that is
         // too large.
         set_signature(e, [](Bytes& raw) { std::ranges::copy(*decode_hex("n", kGroupOrderHex), raw.begin() + 32); });
       },
       "The response signature is malformed"},
      {"r above the group order, bad v too",
       [&](Exchange& e) {
         // Both r and the recovery byte are bad here. The expected text shows that the range of r
         // is reported ahead of the recovery byte.
         set_signature(e, [](Bytes& raw) {
           std::fill_n(raw.begin(), 32, 0xFF);
           raw[64] = 30;
         });
       },
       "The response signature is malformed"},
      {"flipped bit in s", [&](Exchange& e) { set_signature(e, [](Bytes& raw) { raw[40] ^= 0x10; }); },
       "The response was not signed by the attested enclave"},
      {"signed by another key",
       [&](Exchange& e) {
         // sign() overwrites both addresses with the stranger's. Putting the attested one back in
         // both places leaves the signing key as the sole difference.
         const std::string attested = e.attested;
         e.sign(stranger);
         e.attested = attested;
         e.record.signing_address = attested;
       },
       "The response was not signed by the attested enclave"},
      {"record naming another address", [&](Exchange& e) { e.record.signing_address = stranger.address(); },
       "The response was not signed by the attested enclave"},
      {"record address without its 0x",
       [](Exchange& e) { e.record.signing_address = e.record.signing_address.substr(2); },
       "The response was not signed by the attested enclave"},
      {"attested address not hex", [](Exchange& e) { e.attested = "0X" + e.attested.substr(2); },
       "Attestation signing address is not valid hex"},
      {"attested address of 19 bytes", [](Exchange& e) { e.attested.resize(e.attested.size() - 2); },
       "Attestation signing address has the wrong length"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Exchange exchange;
    // Signing comes before the edit so that a row starts from a valid exchange. Rows that want a
    // different but genuine signature call sign() again themselves.
    exchange.sign(signer);
    row.edit(exchange);
    const auto result = exchange.check();
    if (row.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), row.error);
    }
  }
}

TEST(ChatSignatureCheck, AnRThatIsNoCurvePointDoesNotVerify) {
  // About half of all x values lie on no curve point; recovery then finds no key.
  Signer signer(7);
  int unrecoverable = 0;
  for (std::uint8_t x = 1; x <= 16; ++x) {
    Exchange exchange;
    exchange.sign(signer);
    auto raw = *decode_hex("test", exchange.record.signature);
    // Sets r to the small number x, big-endian, and keeps s and the recovery byte. Where x does
    // lie on the curve, recovery yields some unrelated key, so the other error is accepted too.
    std::fill_n(raw.begin(), 32, 0);
    raw[31] = x;
    exchange.record.signature = to_hex(raw.data(), raw.size());
    const auto result = exchange.check();
    ASSERT_FALSE(result.has_value());
    if (result.error() == "The response signature did not verify")
      ++unrecoverable;
    else
      EXPECT_EQ(result.error(), "The response was not signed by the attested enclave");
  }
  // Without this, the test could pass even if all sixteen values gave a key and the failed
  // recovery was never reached.
  EXPECT_GT(unrecoverable, 0);
}

TEST(ChatSignatureCheck, LongTextUsesItsDecimalLength) {
  // A model name that makes the signed text 150 bytes long.
  Signer signer(7);
  Exchange exchange;
  // 20 + 1 + 64 + 1 + 64 makes 150, the same length that the digest test above spells out by hand.
  exchange.model = std::string(20, 'm');
  exchange.sign(signer);
  ASSERT_EQ(exchange.record.text.size(), 150u);
  EXPECT_TRUE(exchange.check().has_value());
}

TEST(ChatSignatureCheck, ReadFromTheHostsBody) {
  Signer signer(7);
  Exchange exchange;
  exchange.sign(signer, 27);
  // The null kind has to read as absent, since a record without a kind is accepted while one
  // naming another kind is refused.
  const nlohmann::ordered_json body = {{"text", exchange.record.text},
                                       {"signature", exchange.record.signature},
                                       {"signing_address", exchange.record.signing_address},
                                       {"signing_algo", "ecdsa"},
                                       {"signature_kind", nullptr}};
  const auto record = read_chat_signature(body.dump());
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_TRUE(check_chat_signature(*record, exchange.model, exchange.request, exchange.response, exchange.attested));
  std::string tampered = exchange.response;
  // A space before the closing brace leaves the JSON equal in meaning but not in bytes. The hash
  // covers the bytes as received, so even this must be refused.
  tampered.insert(tampered.size() - 1, " ");
  EXPECT_EQ(check_chat_signature(*record, exchange.model, exchange.request, tampered, exchange.attested).error(),
            "The signed response does not match what was received");
}

}  // namespace
}  // namespace app_lib::summary::nearai::evidence
