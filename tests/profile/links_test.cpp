// Which links may leave the application, and in what form.
#include "api/links.h"

#include <gtest/gtest.h>

#include "profile/fake_opener.h"

namespace app_lib::api {
namespace {

using profile_testing::RecordingOpener;

struct LinkCase {
  std::string input;
  std::string expected;  // the normalised link, or the error text
  bool accepted;
};

const LinkCase kCases[] = {
    // Accepted, in normalised form.
    {"https://example.com", "https://example.com/", true},
    {"https://EXAMPLE.com/Path?q=1#frag", "https://example.com/Path?q=1#frag", true},
    {"HTTPS://example.com:443/a", "https://example.com/a", true},
    {"  https://example.com/  ", "https://example.com/", true},
    {"https://example.com/a b", "https://example.com/a%20b", true},
    {"https://example.com\n/pa\tth", "https://example.com/path", true},
    {"https://bücher.example/", "https://xn--bcher-kva.example/", true},
    {"https://BÜCHER.example", "https://xn--bcher-kva.example/", true},
    {"https://\xEF\xBC\xA5\xEF\xBC\xB8.com", "https://ex.com/", true},  // full-width letters
    {"https://☃.net", "https://xn--n3h.net/", true},
    {"https://127.1:8443", "https://127.0.0.1:8443/", true},
    {"https://[::1]/", "https://[::1]/", true},
    {"https:example.com", "https://example.com/", true},
    {"https://@example.com", "https://example.com/", true},  // an empty user is no user
    // Other schemes.
    {"http://example.com", std::string(kOnlyHttps), false},
    {"javascript:alert(1)", std::string(kOnlyHttps), false},
    {"JavaScript://example.com/%0Aalert(1)", std::string(kOnlyHttps), false},
    {"data:text/html,<script>alert(1)</script>", std::string(kOnlyHttps), false},
    {"mailto:someone@example.com", std::string(kOnlyHttps), false},
    {"file:///etc/passwd", std::string(kOnlyHttps), false},
    {"ftp://example.com/", std::string(kOnlyHttps), false},
    {"blob:https://example.com/uuid", std::string(kOnlyHttps), false},
    // Credentials.
    {"https://user@example.com/", std::string(kNoCredentials), false},
    {"https://:secret@example.com/", std::string(kNoCredentials), false},
    {"https://user:secret@example.com/", std::string(kNoCredentials), false},
    // Not URLs, or https without a usable host.
    {"https://", std::string(kInvalidUrl), false},
    {"https:///", std::string(kInvalidUrl), false},
    {"https://exa mple.com", std::string(kInvalidUrl), false},
    {"https://exa%20mple.com", std::string(kInvalidUrl), false},
    {"https://xn--a.com", std::string(kInvalidUrl), false},  // invalid punycode
    // A host whose ASCII form the parser itself refuses.
    {"hTtps:xn-\xC3\xBC/////*//////////\xC3", std::string(kInvalidUrl), false},
    {"https://xn-\xC3\xBC.example/", std::string(kInvalidUrl), false},
    {"https://a\xE2\x80\x8D" "b.com", std::string(kInvalidUrl), false},  // joiner outside its context
    {"https://1.2.3.256/", std::string(kInvalidUrl), false},
    {"https://[v1.x]/", std::string(kInvalidUrl), false},
    {"//example.com", std::string(kInvalidUrl), false},
    {"example.com", std::string(kInvalidUrl), false},
    {"not a url", std::string(kInvalidUrl), false},
    {"", std::string(kInvalidUrl), false},
};

TEST(ExternalLinks, OnlyHttpsLinksWithAHostAndNoCredentialsPass) {
  for (const auto& c : kCases) {
    auto result = validate_external_url(c.input);
    if (c.accepted) {
      ASSERT_TRUE(result) << c.input << " -> " << result.error();
      EXPECT_EQ(*result, c.expected) << c.input;
    } else {
      ASSERT_FALSE(result) << c.input << " -> " << *result;
      EXPECT_EQ(result.error(), c.expected) << c.input;
    }
  }
}

TEST(ExternalLinks, TheOpenerReceivesTheNormalisedLinkOrNothing) {
  RecordingOpener opener;
  std::vector<std::string> expected;
  for (const auto& c : kCases) {
    auto opened = open_external_url(c.input, opener);
    if (c.accepted) {
      ASSERT_TRUE(opened) << c.input << ": " << opened.error();
      expected.push_back(c.expected);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.expected) << c.input;
    }
  }
  EXPECT_EQ(opener.urls, expected);
  EXPECT_TRUE(opener.folders.empty());
}

TEST(ExternalLinks, AnOpenerThatCannotStartIsReported) {
  RecordingOpener opener;
  opener.failure = "No such file or directory (os error 2)";
  auto opened = open_external_url("https://example.com", opener);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Failed to open URL: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace app_lib::api
