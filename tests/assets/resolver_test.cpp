// The request-path rules, responses and failure paths of the asset resolver,
// on the fixture site packed at build time.
#include <gtest/gtest.h>

#include <string>

#include "assets/support.h"
#include "common/log_capture.h"
#include "shell/assets.h"

namespace {

using app_lib::shell::assets::Asset;
using app_lib::shell::assets::Catalog;
using app_lib::shell::assets::Table;
namespace log = app_lib::common::log;

// The log target by which captured messages are filtered, so that records from other code do not
// disturb the counts.
constexpr std::string_view kTarget = "app_lib::shell::assets";
// U+FFFD, the Unicode replacement character, encoded as UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Built on first use and then shared by the tests, which is fine as they only read it. Tests that
// need another table or policy construct their own Catalog.
const Catalog& fixture() {
  static const Catalog catalog(fennelstow_test_assets::fixture_table());
  return catalog;
}

// Reads the original file from disk as the expected content. Keys start with a slash, so plain
// concatenation gives a valid path.
std::string fixture_file(std::string_view key) {
  return assets_test::read_bytes(std::string(FIXTURE_SITE_DIR) + std::string(key));
}

struct Route {
  std::string request;
  std::string key;
};

// The query and fragment are cut off, the slashes trimmed and the escapes decoded; then the path
// itself, path.html, path/index.html and finally /index.html are tried.
// "/meeting-details/?id=abc#notes" becomes "/meeting-details", which misses, and the .html form
// hits. "/notes" needs the third attempt. An unknown path gets the home page and not /404.html,
// which is served only when asked for. In "/settings%2F" the slash appears after trimming, so it
// stays and nothing but the home page matches.
TEST(AssetResolver, RequestPathsReachTheirAssets) {
  const Route routes[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/settings.html"},
      {"/settings/", "/settings.html"},
      {"/settings.html", "/settings.html"},
      {"settings", "/settings.html"},
      {"/meeting-details?id=abc", "/meeting-details.html"},
      {"/meeting-details/?id=abc#notes", "/meeting-details.html"},
      {"/meeting%2Ddetails", "/meeting-details.html"},
      {"/meeting%2ddetails", "/meeting-details.html"},
      {"/settings#section", "/settings.html"},
      {"/settings.txt?_rsc=1x2y", "/settings.txt"},
      {"/notes", "/notes/index.html"},
      {"/notes/", "/notes/index.html"},
      {"/notes/first.txt", "/notes/first.txt"},
      {"/404", "/404.html"},
      {"/does-not-exist", "/index.html"},
      {"/chunks/lazy.js", "/chunks/lazy.js"},
      {"/app.js/", "/app.js"},
      {"/r%C3%A9sum%C3%A9.txt", "/résumé.txt"},
      {"/résumé.txt", "/résumé.txt"},
      {"/with%20space.txt", "/with space.txt"},
      {"/with space.txt", "/with space.txt"},
      // One slash is removed at each end, before decoding; the rest stays.
      {"//settings", "/index.html"},
      {"/settings//", "/index.html"},
      {"/settings%2F", "/index.html"},
      {"/%2Fsettings", "/index.html"},
      // Malformed escapes are kept or replaced, never refused.
      {"/%", "/index.html"},
      {"/%zz", "/index.html"},
      {"/%C3", "/index.html"},
      {"/r\xC3sum\xC3\xA9.txt", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.request);
    const auto response = fixture().resolve(route.request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->key, route.key);
    EXPECT_EQ(response->bytes, fixture_file(route.key));
  }
}

// The final '%' has no digits behind it, so the decoder reaches the end of a very long input while
// still looking for an escape.
TEST(AssetResolver, VeryLongPathsFallBackToTheHomePage) {
  const auto response = fixture().resolve("/" + std::string(100'000, 'a') + "%");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->key, "/index.html");
}

// get() applies none of the path rules used by resolve(): no trimming, no query removal, no
// fallback, no case folding. The empty file yields an empty string, which must stay distinct from
// the missing value returned for an unknown key.
TEST(AssetResolver, GetTakesExactKeysOnly) {
  EXPECT_EQ(fixture().get("/settings.html"), fixture_file("/settings.html"));
  EXPECT_EQ(fixture().get("/empty.txt"), std::string());
  for (const char* key : {"/settings", "settings.html", "/settings.html/", "/", "", "/SETTINGS.HTML", "/index.html?x"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(fixture().get(key).has_value());
  }
}

// Uses std::string rather than a C string because one expected output is a single NUL byte.
struct Decoding {
  std::string in;
  std::string out;
};

// Incomplete or non-hex escapes stay as written, while decoded bytes that are not valid UTF-8 are
// replaced.
TEST(AssetResolver, PercentDecodingReplacesInvalidUtf8) {
  const std::string r(kReplacement);
  // The number of replacements depends on how far a sequence was valid. E2 82 is a proper
  // beginning of a three-byte character, so both bytes share one replacement. C0 can never start a
  // character, A0 may not follow ED and 90 may not follow F4, so in those cases each byte gets its
  // own: 2, 3 and 4. A following "A" is not swallowed by the broken sequence before it.
  const Decoding cases[] = {
      {"/a%41b", "/aAb"},
      {"%2d%2D", "--"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%2541", "%41"},  // decoded once only
      {"a+b", "a+b"},
      {"%C3%A9", "é"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%C3", r},
      {"%FF", r},
      {"%C3%41", r + "A"},
      {"%E2%82", r},  // a truncated sequence is one replacement
      {"%E2%82%41", r + "A"},
      {"%C0%AF", r + r},  // overlong
      {"%ED%A0%80", r + r + r},  // surrogate
      {"%F4%90%80%80", r + r + r + r},  // beyond U+10FFFF
      {"\xC3\xA9", "é"},
      {"\xC3", r},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(app_lib::shell::assets::percent_decode(c.in), c.out);
  }
}

// The type comes from what follows the last dot in the last path segment, ignoring case.
// "/f/font-s.p.woff2" is therefore woff2, while the dot in "/dir.js/file" belongs to a folder and
// does not count. No extension, an empty one or an unknown one gives application/octet-stream.
TEST(AssetResolver, MimeTypesFollowTheFileKind) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/PAGE.HTML", "text/html"},
      {"/a/b.js", "text/javascript"},
      {"/x.mjs", "text/javascript"},
      {"/s.css", "text/css"},
      {"/settings.txt", "text/plain"},
      {"/f/font-s.p.woff2", "font/woff2"},
      {"/i.png", "image/png"},
      {"/logo.svg", "image/svg+xml"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/manifest.json", "application/json"},
      {"/file.bin", "application/octet-stream"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
  };
  for (const auto& [key, mime] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(app_lib::shell::assets::mime_type(key), mime);
  }
}

// Builds the expected policies from the fixture's own files. A page's script-src is 'self', then
// the hashes of the packaged script files, then those of its inline scripts in document order.
TEST(AssetResolver, PagesCarryTheirPolicyAndOtherFilesNone) {
  const std::string app = assets_test::csp_hash(fixture_file("/app.js"));
  const std::string lazy = assets_test::csp_hash(fixture_file("/chunks/lazy.js"));
  // Inline scripts are hashed as the browser's parser hands them over: CR LF
  // line ends arrive as LF.
  const std::string home = assets_test::csp_hash("window.fixturePage = 'home';");
  // The line break directly after the opening tag belongs to the script text, so the leading
  // newline is part of what is hashed.
  const std::string crlf = assets_test::csp_hash("\nwindow.lineEnds = 'crlf';\n");
  const std::string notes = assets_test::csp_hash("window.fixturePage = 'notes';");
  // script-src comes last, so a page's own hashes can simply be appended to this string.
  const std::string base =
      "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
      "style-src 'self' 'unsafe-inline'; base-uri 'none'; form-action 'none'; object-src 'none'; "
      "script-src 'self' " +
      app + " " + lazy;

  const auto index = fixture().resolve("/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_EQ(index->csp, base + " " + home + " " + crlf);

  const auto nested = fixture().resolve("/notes");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->csp, base + " " + notes);

  const auto settings = fixture().resolve("/settings");
  ASSERT_TRUE(settings.has_value());
  // A page without inline scripts still lists the packaged script files, and nothing more.
  EXPECT_EQ(settings->csp, base);

  // These paths are exact keys that resolve to themselves, which is why the path can be handed to
  // mime_type() in place of the response's key.
  for (const char* path : {"/app.js", "/chunks/lazy.js", "/settings.txt", "/style.css", "/empty.txt"}) {
    SCOPED_TRACE(path);
    const auto response = fixture().resolve(path);
    ASSERT_TRUE(response.has_value());
    EXPECT_FALSE(response->csp.has_value());
    EXPECT_EQ(response->mime, app_lib::shell::assets::mime_type(path));
  }
}

// Lookup does not fail for an unknown key or a file that is not a page; both get just the global
// hashes. The home page has 2 global and 2 inline ones, 4 in total, with the global ones in front.
TEST(AssetResolver, ScriptHashesAreTheGlobalOnesThenThePagesOwn) {
  const auto globals = fixture().script_hashes("/app.js");
  ASSERT_EQ(globals.size(), 2u);
  EXPECT_EQ(fixture().script_hashes("/settings.html"), globals);
  EXPECT_EQ(fixture().script_hashes("/no-such-key"), globals);
  const auto home = fixture().script_hashes("/index.html");
  ASSERT_EQ(home.size(), 4u);
  // This form of std::equal does not check the second length; the fatal size check above ensures
  // that home is long enough.
  EXPECT_TRUE(std::equal(globals.begin(), globals.end(), home.begin()));
}

// One record is written per failed attempt, naming the path that missed and the next one to try.
// An unknown path misses three times before the home page, "/settings" misses once before its
// .html form, and an exact key logs nothing. The query is already gone from the logged path.
TEST(AssetResolver, EachMissBeforeTheLastFallbackIsLoggedAtDebug) {
  log::CaptureSink sink(log::Level::debug);
  ASSERT_TRUE(fixture().resolve("/does-not-exist?q=1").has_value());
  const auto messages = sink.messages(kTarget);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Asset \"/does-not-exist\" not found; falling back to \"/does-not-exist.html\"");
  EXPECT_EQ(messages[1], "Asset \"/does-not-exist.html\" not found; falling back to \"/does-not-exist/index.html\"");
  EXPECT_EQ(messages[2], "Asset \"/does-not-exist/index.html\" not found; falling back to \"/index.html\"");
  for (const auto& r : sink.records()) EXPECT_EQ(r.level, log::Level::debug);

  // Cleared between requests so that each count covers a single resolve().
  sink.clear();
  ASSERT_TRUE(fixture().resolve("/settings").has_value());
  EXPECT_EQ(sink.messages(kTarget).size(), 1u);
  sink.clear();
  ASSERT_TRUE(fixture().resolve("/settings.html").has_value());
  EXPECT_TRUE(sink.messages(kTarget).empty());
}

// %0A decodes to a real line break, and the misses log the decoded path. Unescaped, one message
// would spread over two lines of the log.
TEST(AssetResolver, LoggedPathsAreEscaped) {
  log::CaptureSink sink(log::Level::debug);
  ASSERT_TRUE(fixture().resolve("/line%0Abreak").has_value());
  for (const auto& m : sink.messages(kTarget)) EXPECT_EQ(m.find('\n'), std::string::npos) << m;
}

// With an empty table even the last fallback misses, so resolve() returns no value and logs an
// error that names the requested path. Two messages are expected for two resolve() calls, which
// also shows that get() reports an unknown key without logging an error.
TEST(AssetResolver, WithoutAHomePageEveryRequestFails) {
  constexpr Table empty{};
  const Catalog catalog(empty);
  log::CaptureSink sink(log::Level::error);
  EXPECT_FALSE(catalog.resolve("/").has_value());
  EXPECT_FALSE(catalog.resolve("/settings").has_value());
  EXPECT_FALSE(catalog.get("/index.html").has_value());
  EXPECT_TRUE(catalog.keys().empty());
  ASSERT_EQ(sink.messages(kTarget).size(), 2u);
  EXPECT_EQ(sink.messages(kTarget)[1], "Asset not found: \"/settings\" (no /index.html to fall back to)");
}

// Covers data that is not Brotli at all, a stream cut in half, and intact streams whose recorded
// size is one too high or one too low. The last two show that the output must match the recorded
// size exactly. Both resolve() and get() must fail instead of returning partial content.
TEST(AssetResolver, DamagedDataFailsTheRequest) {
  const auto& real = fennelstow_test_assets::fixture_table();
  const auto it = std::ranges::find(real.assets, std::string_view("/index.html"), &Asset::key);
  // Guards the dereference below in case the fixture has no home page.
  ASSERT_NE(it, real.assets.end());
  const std::size_t size = it->size;
  const Asset damaged[] = {
      {"/index.html", "not a brotli stream", size},
      {"/index.html", it->compressed, size + 1},  // shorter than recorded
      {"/index.html", it->compressed, size - 1},  // longer than recorded
      {"/index.html", it->compressed.substr(0, it->compressed.size() / 2), size},
  };
  for (const auto& asset : damaged) {
    // A table with this one asset and no hashes. The span does not copy, so it relies on the
    // damaged array outliving the catalog.
    const Table table{std::span(&asset, 1), {}, {}};
    const Catalog catalog(table);
    log::CaptureSink sink(log::Level::error);
    EXPECT_FALSE(catalog.resolve("/").has_value());
    EXPECT_FALSE(catalog.get("/index.html").has_value());
    EXPECT_TRUE(sink.contains(log::Level::error, kTarget, "Asset \"/index.html\" could not be decompressed"));
  }
}

// The policy passed as second argument replaces the default one, whose connect-src is just 'self'.
// The configured origin must reach the finished page policy as the last source of that directive.
TEST(AssetResolver, AConfiguredPolicyIsUsed) {
  const auto policy = app_lib::shell::csp::Policy::create("https://models.example.net");
  ASSERT_TRUE(policy.has_value());
  const Catalog catalog(fennelstow_test_assets::fixture_table(), *policy);
  const auto response = catalog.resolve("/");
  ASSERT_TRUE(response.has_value());
  const auto connect = assets_test::directive(*response->csp, "connect-src");
  ASSERT_FALSE(connect.empty());
  EXPECT_EQ(connect.back(), "https://models.example.net");
}

}  // namespace
