// Addresses as log lines show them: scheme, host and port, never the user
// part, path, query or fragment that may carry a password or a token.
#include <gtest/gtest.h>

#include "common/address_text.h"

namespace app_lib::common {
namespace {

TEST(AddressForLog, KeepsSchemeHostAndPortOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:PW-1@llm.example.com:8443/v1?key=PW-2#PW-3", "https://llm.example.com:8443"},
      {"http://:PW-4@127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"http://localhost:11434", "http://localhost:11434"},
      {"https://Example.COM:443/x", "https://example.com"},
      {"http://[::1]:8080/api", "http://[::1]:8080"},
      {"http://user%40x:p%3Aw@h/", "http://h"},
      {"file:///etc/PW-5", "file://"},
      {"mailto:PW-6@example.com", "mailto:"},
      {"localhost:11434", "localhost:"},
      {"", kUnreadableAddress},
      {"not a url PW-7", kUnreadableAddress},
      {"http://", kUnreadableAddress},
  };
  for (const auto& [url, shown] : cases) {
    EXPECT_EQ(address_for_log(url), shown) << url;
    EXPECT_EQ(address_for_log(url).find("PW-"), std::string::npos) << url;
  }
}

}  // namespace
}  // namespace app_lib::common
