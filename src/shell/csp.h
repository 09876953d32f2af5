#pragma once
// The content-security policy of the packaged front end: a fixed map of
// directives, completed for each served page with that page's script hashes.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::shell::csp {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
  bool operator==(const Directive&) const = default;
};

class Policy {
 public:
  // The page may connect to its own origin only.
  Policy();
  // The same, with a hosted API origin the page may also reach, which must be a bare
  // https origin ("https://host" or "https://host:port"): anything else could
  // smuggle sources or directives into the policy.
  static std::expected<Policy, std::string> create(std::string_view hosted_model_api_origin);

  // In their fixed order: default-src, connect-src, img-src, style-src, base-uri,
  // form-action, object-src.
  const std::vector<Directive>& directives() const { return directives_; }

  // The policy text of one page: "<name> <source> ...", joined by "; ".
  // With script hashes, script-src gets 'self' (the directive is created at
  // the end when missing) followed by the hashes in the order given; style
  // hashes complete style-src the same way.
  std::string for_page(std::span<const std::string_view> script_hashes,
                       std::span<const std::string_view> style_hashes = {}) const;

 private:
  explicit Policy(std::string hosted_origin);
  std::vector<Directive> directives_;
};

// hosted_model_api_origin's check, lower-casing scheme and host.
std::expected<std::string, std::string> https_origin(std::string_view text);

}  // namespace app_lib::shell::csp
