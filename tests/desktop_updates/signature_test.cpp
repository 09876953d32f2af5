// Minisign signatures of update packages: the verifier's table of accepted
// and rejected signatures, and interoperation with Debian's minisign tool
// in both directions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_updates/signing.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "updates/minisign.h"
#include "updates/minisign_format.h"

namespace {

using namespace updates_test;
namespace ms = app_lib::updates::minisign;

// Each entry takes a 512-byte header and one padded content block. The text "new binary" sits at
// offsets 512 to 521, zero padding follows up to 1023, and the second header starts at 1024.
const std::string kPackage = tar({{"fennelstow", '0', "new binary", 0755}, {"share/readme.txt", '0', "hello"}});

// Takes the verifier's full path from text to verdict and stops at the first step that fails. The
// prefixes "key: " and "signature: " tell a parse failure from a refusal by verify(), whose error
// is passed on unchanged.
std::expected<void, std::string> check(const TestKey& key, const std::string& signature_file, const std::string& data) {
  auto pub = ms::parse_public_key_base64(key.public_key_base64());
  if (!pub) return std::unexpected("key: " + pub.error());
  auto sig = ms::parse_signature_file(signature_file);
  if (!sig) return std::unexpected("signature: " + sig.error());
  return ms::verify(*pub, *sig, std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  // The file has to end in a newline, as the output of TestKey::sign() does, because the loop
  // steps from one newline to the next.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    const std::size_t end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    start = end + 1;
  }
  // at() throws on an index past the last line, so a wrong index cannot pass unnoticed.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(UpdateSignatureTest, LegacyAndPrehashedSignaturesOfTheRightKeyVerify) {
  const TestKey key;
  EXPECT_TRUE(check(key, key.sign(kPackage, true), kPackage).has_value());
  EXPECT_TRUE(check(key, key.sign(kPackage, false), kPackage).has_value());
  // The manifest's form: base64 of the whole signature file.
  auto pub = ms::parse_public_key_base64(key.public_key_base64());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(ms::verify_base64(*pub, key.sign_base64(kPackage), to_bytes(kPackage)).has_value());
  // The key line encodes 2 + 8 + 32 = 42 bytes as 56 characters. With the 55-character comment
  // line and two newlines the file has 113 bytes, and base64 turns these into 38 * 4 = 152
  // characters.
  EXPECT_EQ(key.public_key_base64().size(), 152u);
}

TEST(UpdateSignatureTest, EveryAlteredPartIsRefused) {
  const TestKey key;
  const TestKey other;
  std::string flipped = kPackage;
  // Offset 600 is padding behind "new binary", so no file content changes. The signature covers
  // the archive's bytes, not just the files in it, and must fail all the same.
  flipped[600] ^= 0x01;
  const std::string good = key.sign(kPackage);

  // A signature whose key id names another key, made with the right secret.
  TestKey renamed;
  // Signed before the id changes, so the signature carries the old id while the public key given
  // to check() carries the new one. The key pair is the same, which leaves the id as the only
  // reason to refuse.
  const std::string by_renamed = renamed.sign(kPackage);
  auto renamed_id = renamed.key_id();
  renamed_id[0] ^= 0xff;
  renamed.set_key_id(renamed_id);

  // The trusted comment changed after signing.
  const std::string altered_comment = with_line(good, 2, "trusted comment: timestamp:1800000000\tfile:update.tar");
  // A signature line cut short.
  std::string line = good.substr(good.find('\n') + 1);
  line = line.substr(0, line.find('\n'));
  // The full line is 74 bytes in 100 base64 characters. Dropping 8 characters leaves 92, still
  // whole groups of four, which decode to 69 bytes: the line stays valid base64 but is five bytes
  // short.
  const std::string truncated = with_line(good, 1, line.substr(0, line.size() - 8));

  struct Case {
    std::string what;
    // Points at the keys declared above, which outlive the table.
    const TestKey* key;
    std::string signature;
    std::string data;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"one flipped byte", &key, good, flipped, "does not match"},
      {"another key", &key, other.sign(kPackage), kPackage, "another key"},
      {"wrong key id", &renamed, by_renamed, kPackage, "another key"},
      {"altered trusted comment", &key, altered_comment, kPackage, "trusted comment"},
      {"truncated signature", &key, truncated, kPackage, "signature"},
      {"legacy form claimed for a prehashed signature", &key,
       with_line(good, 1, [&] {
         // Only the second algorithm letter changes, so "ED" becomes "Ed" and the verifier checks
         // the signature against the package itself, not its digest. The trusted comment's
         // signature does not cover these letters and cannot catch the change.
         auto raw = app_lib::common::base64_decode(line).value();
         raw[1] = 'd';
         return app_lib::common::base64_encode(std::string(raw.begin(), raw.end()));
       }()),
       kPackage, "does not match"},
  };
  for (const auto& c : cases) {
    auto verified = check(*c.key, c.signature, c.data);
    ASSERT_FALSE(verified.has_value()) << c.what;
    EXPECT_NE(verified.error().find(c.error_part), std::string::npos) << c.what << ": " << verified.error();
  }
}

TEST(UpdateSignatureTest, MalformedFilesAreRefusedWithAReason) {
  // In turn: no text, a file that stops after its first line, a wrong first line, a second line
  // that is not base64, and 5000 characters without a line break.
  const std::vector<std::string> bad = {
      "",
      "untrusted comment: x\n",
      "no comment\nAAAA\ntrusted comment: x\nAAAA\n",
      "untrusted comment: x\n!!!!\ntrusted comment: x\nAAAA\n",
      std::string(5000, 'a'),
  };
  for (const auto& text : bad) {
    auto parsed = ms::parse_signature_file(text);
    EXPECT_FALSE(parsed.has_value()) << text.substr(0, 40);
  }
  EXPECT_FALSE(ms::parse_public_key_base64("not base64!").has_value());
  // Four base64 characters hold at most three bytes, while a key line needs 42.
  EXPECT_FALSE(ms::parse_public_key_file("untrusted comment: x\nRWQ=\n").has_value());
}

// --- Debian's minisign ------------------------------------------------------------

TEST(UpdateSignatureTest, APackageSignedByMinisignVerifies) {
  fennelstow_test::TempDir dir("minisign-interop");
  const auto pub = dir / "t.pub";
  const auto secret = dir / "t.key";
  const auto package = dir / "update.tar";
  write_file(package, kPackage);
  // -W creates the secret key without a password, so neither this call nor the signing below stops
  // at a prompt.
  ASSERT_EQ(fennelstow_test::run_program({"minisign", "-G", "-W", "-p", pub.string(), "-s", secret.string()}), 0);
  ASSERT_EQ(fennelstow_test::run_program({"minisign", "-S", "-s", secret.string(), "-m", package.string(), "-t",
                                          "made by the test"}),
            0);
  auto key = ms::parse_public_key_file(read_file(pub));
  ASSERT_TRUE(key) << key.error();
  // minisign names the signature after the signed file and adds .minisig, since no output path was
  // given.
  auto sig = ms::parse_signature_file(read_file(dir / "update.tar.minisig"));
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->trusted_comment, "made by the test");
  auto bytes = to_bytes(kPackage);
  EXPECT_TRUE(ms::verify(*key, *sig, bytes).has_value());
  // The manifest's form of the same signature.
  EXPECT_TRUE(ms::verify_base64(*key, app_lib::common::base64_encode(read_file(dir / "update.tar.minisig")), bytes));
  // Again a padding byte, now against a signature that has just verified, so the changed byte
  // alone explains the refusal.
  bytes[700] ^= 0x20;
  EXPECT_FALSE(ms::verify(*key, *sig, bytes).has_value());
}

TEST(UpdateSignatureTest, OurSignatureVerifiesWithMinisign) {
  fennelstow_test::TempDir dir("minisign-interop");
  const TestKey key;
  const auto package = dir / "update.tar";
  write_file(package, kPackage);
  write_file(dir / "ours.pub", key.public_key_file());
  // The name matters: minisign looks for the signature beside the package under this name, as the
  // command below gives no signature path.
  write_file(dir / "update.tar.minisig", key.sign(kPackage));
  EXPECT_EQ(fennelstow_test::run_program(
                {"minisign", "-V", "-q", "-p", (dir / "ours.pub").string(), "-m", package.string()}),
            0);
  std::string flipped = kPackage;
  flipped[0] ^= 0x01;
  // Overwrites the package but leaves the signature and key files alone. The first run has shown
  // that this setup verifies, so a failure now comes from the flipped byte.
  write_file(package, flipped);
  EXPECT_NE(fennelstow_test::run_program(
                {"minisign", "-V", "-q", "-p", (dir / "ours.pub").string(), "-m", package.string()}),
            0);
}

}  // namespace
