/*
 * Supplies the update tests with signed packages and with the means to compare folders. A TestKey
 * holds a fresh key pair and a random key id, and writes the same id into its public key file and
 * its signatures, which is how a verifier pairs the two. tar() builds an archive in memory from a
 * list of entries and takes names and types as given, so refused forms can be made as easily as
 * good ones. Its bytes go to sign(), to the installer or through write_file() to disk, and tree()
 * turns a folder into a map that tests compare with ==.
 */
#pragma once
// Test signing kit: an Ed25519 key made in the test, written in the
// minisign formats (public-key file, signature file in the legacy "Ed" and
// the prehashed "ED" form), a ustar archive writer and a tree digest for
// "byte-identical" checks.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/codecs.h"

namespace updates_test {

namespace fs = std::filesystem;

inline std::string to_text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }
// Copies the text, so the result may be altered without touching the source.
inline std::vector<unsigned char> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

class TestKey {
 public:
  // Generates a new key pair for each object, so two TestKeys stand for two different signers. It
  // throws when key generation fails, and a test never goes on without a key.
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
      throw std::runtime_error("keygen");
    }
    EVP_PKEY_CTX_free(ctx);
    // From here key_ owns the key and frees it; the plain pointer is only borrowed below.
    key_.reset(key);
    // Passed in as the size of the buffer and set by the call to the bytes written, 32 for
    // Ed25519.
    std::size_t length = public_key_.size();
    EVP_PKEY_get_raw_public_key(key, public_key_.data(), &length);
    RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size()));
  }

  const std::array<unsigned char, 8>& key_id() const { return key_id_; }
  // Changes only the label, not the key pair. Signatures made earlier keep the old id, and later
  // ones carry the new id.
  void set_key_id(const std::array<unsigned char, 8>& id) { key_id_ = id; }

  // Prints the id from its last byte to its first, as a little-endian number is written: the bytes
  // 01 02 03 04 05 06 07 08 give "0807060504030201".
  std::string id_text() const {
    std::string out;
    for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) out += std::format("{:02X}", *it);
    return out;
  }

  std::string public_key_file() const {
    // The key line starts with "Ed" for both signature forms; only the signature line tells them
    // apart.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    return "untrusted comment: minisign public key " + id_text() + "\n" + app_lib::common::base64_encode(raw) + "\n";
  }
  // Encodes the whole file, comment line included, so the key itself is base64 inside base64.
  std::string public_key_base64() const { return app_lib::common::base64_encode(public_key_file()); }

  // Signs the bytes exactly as given; whether they are the data or a digest is decided in sign().
  std::array<unsigned char, 64> raw_sign(std::string_view message) const {
    std::array<unsigned char, 64> sig{};
    std::size_t length = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
    // message goes through the one-shot EVP_DigestSign and not through update calls.
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      throw std::runtime_error("sign");
    }
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  // The signature file text.
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string trusted_comment = "timestamp:1700000000\tfile:update.tar") const {
    // The legacy form signs the data itself, the prehashed form its 64-byte BLAKE2b-512 digest.
    std::string message(data);
    if (prehashed) {
      std::array<unsigned char, 64> digest{};
      unsigned int length = 0;
      EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    const auto sig = raw_sign(message);
    // These two letters tell the verifier which message to rebuild. With the 8-byte id and the
    // 64-byte signature the line comes to 74 bytes before base64.
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    // The second signature covers the 64 bytes of the first followed by the comment text without
    // its "trusted comment: " prefix. This binds the comment to this one signature, while the
    // letters and the key id stay outside it.
    std::string global_message(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_message += trusted_comment;
    const auto global = raw_sign(global_message);
    return "untrusted comment: signature from minisign secret key\n" + app_lib::common::base64_encode(line) +
           "\ntrusted comment: " + trusted_comment + "\n" +
           app_lib::common::base64_encode(std::string(reinterpret_cast<const char*>(global.data()), global.size())) +
           "\n";
  }
  std::string sign_base64(std::string_view data, bool prehashed = true) const {
    return app_lib::common::base64_encode(sign(data, prehashed));
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  // The unique_ptr makes a TestKey movable but not copyable, so the key is freed once.
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::array<unsigned char, 32> public_key_{};
  std::array<unsigned char, 8> key_id_{};
};

// The signature file with the key id of its signature line replaced.
inline std::string with_key_id(const std::string& signature_file, const std::array<unsigned char, 8>& id) {
  const std::size_t start = signature_file.find('\n') + 1;
  const std::size_t end = signature_file.find('\n', start);
  auto raw = app_lib::common::base64_decode(signature_file.substr(start, end - start)).value();
  // Bytes 0 and 1 are the algorithm letters, so the id goes into bytes 2 to 9. The 64 signature
  // bytes behind it stay as they were.
  std::copy(id.begin(), id.end(), raw.begin() + 2);
  return signature_file.substr(0, start) + app_lib::common::base64_encode(std::string(raw.begin(), raw.end())) +
         signature_file.substr(end);
}

// --- ustar writer --------------------------------------------------------------

struct TarEntry {
  TarEntry(std::string name_, char type_ = '0', std::string content_ = {}, unsigned mode_ = 0644,
           std::string link_ = {})
      : name(std::move(name_)), type(type_), content(std::move(content_)), mode(mode_), link(std::move(link_)) {}
  std::string name;
  // The tar type flag: '0' is a regular file, '1' a hard link, '2' a symbolic link, '3' and '4'
  // are devices, '5' is a folder, '6' a FIFO and 'x' a pax header.
  char type = '0';
  std::string content;
  unsigned mode = 0644;
  std::string link;
};

// `width` octal digits and a NUL at `at`.
inline void put_octal(char* at, std::size_t width, unsigned long long value) {
  // Pads with leading zeros: 0755 at width 7 becomes "0000755". The value must fit in `width`
  // digits, because only that many are copied, and the field needs one more byte for the NUL.
  const std::string digits = std::format("{:0{}o}", value, width);
  std::memcpy(at, digits.data(), width);
  at[width] = '\0';
}

inline std::string tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    std::array<char, 512> h{};
    // A name beyond 100 bytes is cut, since this writer has no long-name form. Shorter names end
    // in the zeros the header was filled with.
    std::memcpy(h.data(), e.name.data(), std::min<std::size_t>(e.name.size(), 100));
    put_octal(h.data() + 100, 7, e.mode);
    put_octal(h.data() + 108, 7, 0);
    put_octal(h.data() + 116, 7, 0);
    put_octal(h.data() + 124, 11, e.content.size());
    // Owner, group and time are zero, so equal entries give byte-identical archives.
    put_octal(h.data() + 136, 11, 0);
    h[156] = e.type;
    std::memcpy(h.data() + 157, e.link.data(), std::min<std::size_t>(e.link.size(), 100));
    std::memcpy(h.data() + 257, "ustar", 6);
    std::memcpy(h.data() + 263, "00", 2);
    // The checksum is defined over the header with its own field read as eight spaces, so they
    // must be in place before the sum is taken and all other fields must be final.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    // The cast keeps bytes above 127 from being added as negative numbers where char is signed.
    for (char c : h) sum += static_cast<unsigned char>(c);
    // The finished field is six digits, a NUL at offset 154 and a space at 155.
    put_octal(h.data() + 148, 6, sum);
    h[155] = ' ';
    out.append(h.data(), h.size());
    out += e.content;
    // Fills the last block: 10 bytes of content get 502 zeros. The outer remainder turns 512 into
    // 0, so empty content and exact multiples of 512 get no extra block.
    out.append((512 - e.content.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of the archive; an empty list yields just these.
  out.append(1024, '\0');
  return out;
}

// --- Trees -----------------------------------------------------------------------

inline std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, so a missing file and an empty one look
  // alike here.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so a child process started next sees
  // the full content.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every entry below `root`: kind, mode, content or link target.
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing folder gives the same empty map as an empty one.
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    const auto status = fs::symlink_status(it->path());
    const auto mode = std::format("{:o}", static_cast<unsigned>(status.permissions()));
    if (fs::is_symlink(status)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      out[rel] = "dir " + mode;
    } else {
      // The value holds the mode and the full content, as in "file 755 new binary", so a single
      // changed byte or permission bit makes two maps differ. Times and owners are left out.
      out[rel] = "file " + mode + " " + read_file(it->path());
    }
  }
  return out;
}

}  // namespace updates_test
