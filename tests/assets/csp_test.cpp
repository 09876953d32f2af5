// The page policy: the fixed directive map and its completion per page.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "shell/csp.h"

namespace {

using app_lib::shell::csp::Directive;
using app_lib::shell::csp::Policy;

// Directives in map order, joined by "; " with nothing after the last one. Tests can therefore
// append "; script-src ..." directly to get the full expected policy.
constexpr std::string_view kBase =
    "default-src 'self'; "
    "connect-src 'self'; "
    "img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; "
    "base-uri 'none'; "
    "form-action 'none'; "
    "object-src 'none'";

// With no hashes to list, script-src is left out altogether rather than written empty. Browsers
// then apply default-src to scripts, which is 'self' here.
TEST(ContentSecurityPolicy, TheMapHasAFixedOrderAndNoScriptSource) {
  const Policy policy;
  std::vector<std::string> names;
  for (const auto& d : policy.directives()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "connect-src", "img-src", "style-src", "base-uri",
                                             "form-action", "object-src"}));
  EXPECT_EQ(policy.for_page({}), kBase);
}

// The hashes are passed as b before a and must come out that way, so the order given by the caller
// is kept and not sorted. The new directive goes after object-src, at the end of the map.
TEST(ContentSecurityPolicy, ScriptHashesCreateScriptSourceWithSelfFirst) {
  const Policy policy;
  const std::vector<std::string_view> hashes{"'sha256-b'", "'sha256-a'"};
  EXPECT_EQ(policy.for_page(hashes), std::string(kBase) + "; script-src 'self' 'sha256-b' 'sha256-a'");
  // The map itself is untouched: every page starts from it.
  EXPECT_EQ(policy.for_page({}), kBase);
}

// The two lists are treated differently: style hashes are appended inside the style-src that the
// map already has, which keeps its place, while script hashes need a new directive at the end.
// Browsers that support hashes ignore 'unsafe-inline' in a directive that contains one, so passing
// style hashes changes which inline styles apply.
TEST(ContentSecurityPolicy, StyleHashesJoinTheExistingStyleSource) {
  const Policy policy;
  const std::vector<std::string_view> scripts{"'sha256-s'"};
  const std::vector<std::string_view> styles{"'sha256-c'"};
  EXPECT_EQ(policy.for_page(scripts, styles),
            "default-src 'self'; "
            "connect-src 'self'; "
            "img-src 'self' data:; "
            "style-src 'self' 'unsafe-inline' 'sha256-c'; "
            "base-uri 'none'; "
            "form-action 'none'; "
            "object-src 'none'; "
            "script-src 'self' 'sha256-s'");
}

TEST(ContentSecurityPolicy, TheHostedModelApiOriginIsASetting) {
  const auto policy = Policy::create("HTTPS://Models.Example.NET:8443");
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->directives()[1],
            (Directive{"connect-src",
                       {"'self'", "https://models.example.net:8443"}}));
}

// Input that is more than an origin is refused outright instead of being trimmed to fit. The text
// ends up inside a policy string, where a semicolon would end connect-src and a space would start
// another source. Ports must lie between 1 and 65535 without a leading zero: 0, 080 and 65536
// fail.
TEST(ContentSecurityPolicy, OnlyABareHttpsOriginIsAccepted) {
  const char* refused[] = {
      "",
      "http://ollama.com",
      "https://",
      "https://ollama.com/",
      "https://ollama.com/api",
      "https://ollama.com; script-src *",
      "https://ollama.com 'unsafe-eval'",
      "https://user@ollama.com",
      "https://ollama.com:",
      "https://ollama.com:0",
      "https://ollama.com:080",
      "https://ollama.com:65536",
      "https://-ollama.com",
      "https://ollama..com",
      "https://ollama.com.",
      "https://[::1]",
      "https://ollama.com?x",
      "https://*.ollama.com",
  };
  for (const char* origin : refused) {
    SCOPED_TRACE(origin);
    EXPECT_FALSE(Policy::create(origin).has_value());
  }
  // Accepted edges: a hyphen inside a label, the default port written out, a host of a single
  // label, and the highest port, 65535.
  for (const char* origin : {"https://ollama.com", "https://a-b.c9.example:443", "https://localhost:65535"}) {
    SCOPED_TRACE(origin);
    EXPECT_TRUE(Policy::create(origin).has_value());
  }
}

}  // namespace
