#pragma once
// A certificate authority made at test time: a root and leaf certificates
// for host names and IP addresses, including the broken ones a client must
// refuse (expired, issued for another name, signed by another root).
//
//   TestAuthority ca;
//   auto leaf = ca.issue({.dns = {"service.test"}});
//   ScriptedServer server(leaf);               // serves leaf.cert_pem
//   client trusts ca.write_root(dir / "root.pem")
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace app_lib::test_support {

struct LeafSpec {
  std::vector<std::string> dns{};  // subjectAltName DNS entries
  std::vector<std::string> ip{};   // subjectAltName IP entries ("127.0.0.1", "::1")
  // Validity relative to now.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
};

// A certificate with its own freshly made private key, both PEM.
struct Leaf {
  std::string cert_pem;
  std::string key_pem;
};

class TestAuthority {
 public:
  // A fresh P-256 root key and a self-signed root named `name`.
  explicit TestAuthority(std::string name = "Fennelstow Test Root");
  ~TestAuthority();
  TestAuthority(TestAuthority&&) noexcept;
  TestAuthority& operator=(TestAuthority&&) noexcept;

  const std::string& root_pem() const;
  // Writes the root certificate to `path` (for a client's trust anchors).
  std::filesystem::path write_root(const std::filesystem::path& path) const;

  // Each call makes a new key: two leaves for one name differ in key.
  Leaf issue(const LeafSpec& spec) const;
  Leaf leaf_for(const std::string& host) const { return issue({.dns = {host}}); }
  Leaf expired_leaf_for(const std::string& host) const {
    return issue({.dns = {host}, .not_before = -std::chrono::hours(48), .not_after = -std::chrono::hours(24)});
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A PEM certificate's DER bytes.
std::string certificate_der(const std::string& cert_pem);

// The SHA-256 of a certificate's SubjectPublicKeyInfo, lower-case hex.
std::string spki_sha256_hex(const std::string& cert_pem);

}  // namespace app_lib::test_support
