// The packed tables against the folders they were packed from: the
// application's (the front end's build output or the placeholder page) and
// the test fixture's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "assets/support.h"
#include "shell/assets.h"

namespace {

using app_lib::shell::assets::Catalog;
using app_lib::shell::assets::Table;

// Pairs a packed table with the folder it was packed from; the tests compare the two, so the
// fields must belong together. The table is held as a function pointer, which means it is fetched
// when a test asks for it and not when the suite is registered.
struct Site {
  const char* name;
  const Table& (*table)();
  const char* dir;
};

const Table& packaged() { return app_lib::shell::assets::packaged_table(); }

// Runs each TEST_P below once per Site. The helpers build their result anew on each call, so no
// state passes from one check to the next.
class PackedSite : public testing::TestWithParam<Site> {
 protected:
  const Table& table() const { return GetParam().table(); }
  Catalog catalog() const { return Catalog(table()); }
  std::map<std::string, std::filesystem::path> files() const { return assets_test::site_files(GetParam().dir); }
};

TEST_P(PackedSite, EveryFileRoundTripsByteForByte) {
  // The this-> is required: the new local already hides the member function of the same name
  // within its own initialiser.
  const auto files = this->files();
  ASSERT_FALSE(files.empty());
  const auto keys = catalog().keys();
  // Equal counts together with a hit for each file also rule out surplus entries, given that keys
  // are unique, which the next test checks.
  ASSERT_EQ(keys.size(), files.size());
  for (const auto& [key, path] : files) {
    SCOPED_TRACE(key);
    const auto bytes = catalog().get(key);
    ASSERT_TRUE(bytes.has_value());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both files in full.
    EXPECT_TRUE(*bytes == assets_test::read_bytes(path));
  }
}

TEST_P(PackedSite, KeysAreSortedAndUniqueForExactLookup) {
  const auto keys = catalog().keys();
  // Looks for a neighbour pair whose left key is greater than or equal to the right one. Finding
  // none proves strictly rising order, so a duplicate such as "/a", "/a" fails just like a wrong
  // order.
  EXPECT_TRUE(std::ranges::adjacent_find(keys, std::ranges::greater_equal{}) == keys.end());
  EXPECT_TRUE(std::ranges::find(keys, std::string_view("/index.html")) != keys.end());
  const auto pages = table().page_script_hashes;
  EXPECT_TRUE(std::ranges::adjacent_find(pages, std::ranges::greater_equal{}, &app_lib::shell::assets::PageScriptHashes::key) ==
              pages.end());
}

// The vectors are compared in order. files() returns a std::map, so the expected hashes follow key
// order and the packed list has to do the same.
TEST_P(PackedSite, GlobalHashesAreThoseOfThePackagedScripts) {
  std::vector<std::string> expected;
  for (const auto& [key, path] : files()) {
    if (assets_test::is_script_key(key)) expected.push_back(assets_test::csp_hash(assets_test::read_bytes(path)));
  }
  const std::vector<std::string> actual(table().global_script_hashes.begin(), table().global_script_hashes.end());
  EXPECT_EQ(actual, expected);
  for (const auto& h : actual) {
    // A SHA-256 digest of 32 bytes takes 44 base64 characters, the last being one '='. With the 8
    // of "'sha256-" and the closing quote that makes 53.
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
  }
}

// Recomputes the size of each page's script-src from the folder and the table, then checks the
// order. For a page with 2 packaged scripts and 2 inline ones, the directive has 1 + 2 + 2 = 5
// sources.
TEST_P(PackedSite, PagesListSelfAndEveryHashAndOtherFilesNoPolicy) {
  std::size_t scripts = 0;
  for (const auto& [key, path] : files()) scripts += assets_test::is_script_key(key) ? 1 : 0;
  for (const auto key : catalog().keys()) {
    SCOPED_TRACE(std::string(key));
    const auto response = catalog().resolve(key);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->key, key);
    if (response->mime != "text/html") {
      EXPECT_FALSE(response->csp.has_value());
      continue;
    }
    ASSERT_TRUE(response->csp.has_value());
    // Stays 0 when the table has no entry for the page, so a page without inline scripts need not
    // be listed.
    std::size_t inline_scripts = 0;
    for (const auto& page : table().page_script_hashes) {
      if (page.key == key) inline_scripts = page.hashes.size();
    }
    const auto script_src = assets_test::directive(*response->csp, "script-src");
    if (scripts + inline_scripts == 0) {
      EXPECT_TRUE(script_src.empty());
      continue;
    }
    ASSERT_EQ(script_src.size(), 1 + scripts + inline_scripts);
    EXPECT_EQ(script_src.front(), "'self'");
    const auto hashes = catalog().script_hashes(key);
    // Skips 'self' and compares the rest. Passing both end iterators makes a difference in length
    // count as a mismatch.
    EXPECT_TRUE(std::equal(hashes.begin(), hashes.end(), script_src.begin() + 1, script_src.end()));
  }
}

// The lambda supplies the test name suffix. GoogleTest accepts only letters, digits and
// underscores there and needs the names to be unique, so a new Site must follow that.
INSTANTIATE_TEST_SUITE_P(Sites, PackedSite,
                         testing::Values(Site{"application", &packaged, PACKAGED_SITE_DIR},
                                         Site{"fixture", &fennelstow_test_assets::fixture_table, FIXTURE_SITE_DIR}),
                         [](const testing::TestParamInfo<Site>& info) { return std::string(info.param.name); });

// Checks that the free functions give the same answers as the packaged catalog. The unknown path
// with a query goes through the fallback, so the home page must come back with its policy.
TEST(PackagedAssets, TheFreeFunctionsServeThePackagedTable) {
  const auto files = assets_test::site_files(PACKAGED_SITE_DIR);
  const auto response = app_lib::shell::assets::resolve("/does-not-exist?x=1");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->key, "/index.html");
  EXPECT_EQ(response->bytes, assets_test::read_bytes(files.at("/index.html")));
  ASSERT_TRUE(response->csp.has_value());
  EXPECT_EQ(app_lib::shell::assets::get("/index.html"), response->bytes);
  EXPECT_EQ(app_lib::shell::assets::script_hashes("/index.html"),
            app_lib::shell::assets::packaged().script_hashes("/index.html"));
}

}  // namespace
