/*
 * Turns a compact token into its decoded parts, builds an OpenSSL key from a JWK and checks the
 * one against the other. A caller first uses decode_header to learn which key is needed, gets it
 * from p384_key, then passes the result of decode to verify_es384. Decoding proves nothing about
 * origin: header and claims are unverified until verify_es384 succeeds. The functions share no
 * state, and failures come back as texts, not exceptions.
 */
#include "summary/nearai/jwt.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cmath>
#include <format>
#include <vector>

#include "common/codecs.h"
#include "common/json.h"

namespace app_lib::summary::nearai::jwt {

namespace {

// 384 bits are 48 bytes; a signature holds two such numbers, hence 96 bytes.
constexpr std::size_t kCoordinateBytes = 48;  // P-384

std::string as_text(const common::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// `what` leads the error text, so a caller can tell a broken header from broken claims. Nesting is
// capped at 32 levels and the decoded text at 1 MiB, since this runs before the signature has been
// checked.
std::expected<nlohmann::ordered_json, std::string> json_part(std::string_view part, std::string_view what) {
  auto bytes = common::base64url_decode(part);
  if (!bytes) return std::unexpected(std::format("{}: {}", what, bytes.error()));
  auto value = common::parse_strict(as_text(*bytes), {.max_depth = 32, .max_bytes = 1u << 20});
  if (!value) return std::unexpected(std::format("{}: {}", what, value.error()));
  if (!value->is_object()) return std::unexpected(std::format("{} is not a JSON object", what));
  return value;
}

// The length must be exactly 48, leading zero bytes included, because p384_key joins x and y
// without separators. A 47-byte value is refused, not padded.
std::expected<std::string, std::string> coordinate(const nlohmann::ordered_json& jwk, const char* name) {
  const auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return std::unexpected(common::missing_field(name));
  auto bytes = common::base64url_decode(it->get_ref<const std::string&>());
  if (!bytes) return std::unexpected(std::format("`{}`: {}", name, bytes.error()));
  if (bytes->size() != kCoordinateBytes) {
    return std::unexpected(std::format("`{}` holds {} bytes, expected {}", name, bytes->size(), kCoordinateBytes));
  }
  return as_text(*bytes);
}

struct SigDeleter {
  void operator()(ECDSA_SIG* sig) const noexcept { ECDSA_SIG_free(sig); }
};
struct MdDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void KeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

std::expected<nlohmann::ordered_json, std::string> decode_header(std::string_view token) {
  const auto first = token.find('.');
  // When there is no first dot, npos is carried over, so one test of `second` covers both cases.
  // "a.b" fails for want of a second dot and "a.b.c.d" fails on the third.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(std::string("not a compact token of three parts"));
  }
  return json_part(token.substr(0, first), "header");
}

std::expected<Token, std::string> decode(std::string_view token) {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(std::string("not a compact token of three parts"));
  }
  Token out;
  auto header = json_part(token.substr(0, first), "header");
  if (!header) return std::unexpected(std::move(header.error()));
  // In "aa.bb.cc" the dots are at 2 and 5, so the claims start at 3 and are 5 - 2 - 1 = 2
  // characters long.
  auto claims = json_part(token.substr(first + 1, second - first - 1), "claims");
  if (!claims) return std::unexpected(std::move(claims.error()));
  auto signature = common::base64url_decode(token.substr(second + 1));
  if (!signature) return std::unexpected(std::format("signature: {}", signature.error()));
  out.header = std::move(*header);
  out.claims = std::move(*claims);
  // Kept as the encoded text up to the second dot, because the signature covers those exact
  // characters; JSON written out again could differ in spacing or escapes and would not verify.
  out.signing_input = std::string(token.substr(0, second));
  out.signature = as_text(*signature);
  return out;
}

std::expected<PublicKey, std::string> p384_key(const nlohmann::ordered_json& jwk) {
  if (!jwk.is_object()) return std::unexpected(std::string("the key is not a JSON object"));
  const auto kty = jwk.find("kty");
  if (kty == jwk.end() || *kty != "EC") return std::unexpected(std::string("not an elliptic-curve key"));
  const auto crv = jwk.find("crv");
  if (crv == jwk.end() || *crv != "P-384") return std::unexpected(std::string("not a P-384 key"));
  auto x = coordinate(jwk, "x");
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = coordinate(jwk, "y");
  if (!y) return std::unexpected(std::move(y.error()));
  // The uncompressed point form: the byte 04, then x, then y, 1 + 48 + 48 = 97 bytes in all.
  std::string point = "\x04" + *x + *y;

  // The parameters hold a pointer to `point` and do not copy it, so `point` must stay alive and
  // unchanged until EVP_PKEY_fromdata has run.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("secp384r1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  const bool made = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Freed on success and failure alike; OpenSSL accepts null here.
  EVP_PKEY_CTX_free(ctx);
  if (!made) return std::unexpected(std::string("the point is not on P-384"));
  // Ownership is taken before the curve check, so the early return below frees the key.
  PublicKey owned(key);
  // fromdata accepts any encoding; make sure the point is really on the curve.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  const bool on_curve = check != nullptr && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!on_curve) return std::unexpected(std::string("the point is not on P-384"));
  return owned;
}

// The order matters: algorithm and length first, then the signature, and the claims are looked at
// only once the signature holds.
std::expected<void, std::string> verify_es384(const Token& token, EVP_PKEY* key, const Expectations& expected) {
  const auto alg = token.header.find("alg");
  if (alg == token.header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "ES384") {
    return std::unexpected(std::string("the token is not signed with ES384"));
  }
  if (token.signature.size() != 2 * kCoordinateBytes) {
    return std::unexpected(std::string("the signature is not 96 bytes"));
  }
  std::unique_ptr<ECDSA_SIG, SigDeleter> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(token.signature.data()), kCoordinateBytes, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(token.signature.data()) + kCoordinateBytes,
                        kCoordinateBytes, nullptr);
  // On success ECDSA_SIG_set0 hands r and s over to `sig`, so they are freed by hand only when it
  // was not reached or failed. Freeing them after success would free them twice.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::unexpected(std::string("the signature could not be read"));
  }
  // Tokens carry r and s as plain bytes, while OpenSSL's verify call expects them DER-encoded.
  // With `der` null, i2d_ECDSA_SIG allocates the buffer, which is then ours to free.
  unsigned char* der = nullptr;
  const int der_length = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_length <= 0) return std::unexpected(std::string("the signature could not be read"));
  std::unique_ptr<EVP_MD_CTX, MdDeleter> md(EVP_MD_CTX_new());
  // The OpenSSL calls are compared with 1 because they can also return negative values on errors,
  // which would count as true in a plain test.
  const bool good = md && EVP_PKEY_get_bits(key) == 384 &&
                    EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha384(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_length),
                                     reinterpret_cast<const unsigned char*>(token.signing_input.data()),
                                     token.signing_input.size()) == 1;
  // Released before the result is looked at, so neither outcome leaks it.
  OPENSSL_free(der);
  if (!good) return std::unexpected(std::string("the signature does not verify"));

  const auto exp = token.claims.find("exp");
  if (exp == token.claims.end() || !exp->is_number()) return std::unexpected(std::string("the token has no expiry"));
  const double expires = exp->get<double>();
  const double now = std::chrono::duration<double>(expected.now.time_since_epoch()).count();
  // With `exp` 1000 and a leeway of 60 s, the token passes at 1060 and is refused at 1060.5;
  // fractions count because both sides are doubles.
  if (!std::isfinite(expires) || expires + static_cast<double>(expected.leeway.count()) < now) {
    return std::unexpected(std::string("the token has expired"));
  }
  const auto iss = token.claims.find("iss");
  if (iss == token.claims.end() || !iss->is_string() || iss->get_ref<const std::string&>() != expected.issuer) {
    return std::unexpected(std::string("the token was issued by someone else"));
  }
  return {};
}

}  // namespace app_lib::summary::nearai::jwt
