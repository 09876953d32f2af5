// The compiled-in capability and updater settings.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/app_config_tables.h"

namespace {

namespace cfg = app_lib::shell::app_config;

// Permissions are addressed by position, so the list order is part of what is pinned. Inserting or
// removing an entry moves the ones behind it and breaks the count as well as the sampled indices.
TEST(AppConfig, TheMainCapabilityListsItsPermissionsInOrder) {
  const auto& cap = cfg::main_capability();
  EXPECT_EQ(cap.identifier, "main");
  EXPECT_EQ(cap.description, "Main window capability with file system and media access");
  // A fatal check, because the next line indexes the list and reading element 0 of an empty one
  // would be undefined.
  ASSERT_EQ(cap.windows.size(), 1u);
  EXPECT_EQ(cap.windows[0], "main");
  EXPECT_TRUE(cap.local);
  ASSERT_EQ(cap.permissions.size(), 22u);
  EXPECT_EQ(cap.permissions[0].identifier, "fs:default");
  EXPECT_EQ(cap.permissions[9].identifier, "core:path:default");
  EXPECT_EQ(cap.permissions[16].identifier, "core:window:allow-set-title");
  EXPECT_EQ(cap.permissions[20].identifier, "process:default");
  EXPECT_EQ(cap.permissions[21].identifier, "fs:scope");
  ASSERT_EQ(cap.permissions[21].allow_paths.size(), 1u);
  EXPECT_EQ(cap.permissions[21].allow_paths[0], "$APPDATA/*");
  // Runs over indices 0 to 20 and leaves out 21, the fs:scope entry that does carry a path.
  // Writing the bound as i + 1 < size keeps an empty list from wrapping the unsigned size.
  for (std::size_t i = 0; i + 1 < cap.permissions.size(); ++i) {
    EXPECT_TRUE(cap.permissions[i].allow_paths.empty()) << cap.permissions[i].identifier;
  }
}

TEST(AppConfig, TheAssetScopeIsTheDataDirectory) {
  ASSERT_EQ(std::size(cfg::kAssetScopeAllow), 1u);
  EXPECT_EQ(cfg::kAssetScopeAllow[0], "$APPDATA/**");
  EXPECT_TRUE(cfg::kAssetScopeDeny.empty());
  EXPECT_TRUE(cfg::kMainWindow.create);
  EXPECT_FALSE(cfg::kMainWindow.center);
}

TEST(AppConfig, TheBuiltUpdaterSettingsHaveTheirForm) {
  const auto settings = cfg::updater_settings();
  EXPECT_TRUE(settings.endpoint.starts_with("https://"));
  EXPECT_EQ(settings.pubkey.size(), 152u);
  const auto ok = cfg::check_updater_settings(settings);
  // The streamed error() is evaluated only when the expectation fails, which is the only time the
  // result holds an error.
  EXPECT_TRUE(ok.has_value()) << ok.error();
}

// Each entry spoils one half of an otherwise accepted pair: the first four vary the endpoint
// (scheme, file ending, empty host, no path) and keep the good key, the last three vary the key
// and keep a good endpoint.
TEST(AppConfig, MalformedUpdaterSettingsAreRefused) {
  const auto good = cfg::updater_settings();
  const std::string key(good.pubkey);
  const std::string short_key = key.substr(0, 151);
  // This key and the padded one (150 + 2) both have the accepted 152 characters, so a length check
  // alone would let them through.
  const std::string not_a_file(152, 'A');
  const std::string padded = std::string(150, 'A') + "==";
  const cfg::UpdaterSettings refused[] = {
      {"http://releases.example.com/latest.json", key, false},
      {"https://releases.example.com/latest.yaml", key, false},
      {"https:///latest.json", key, false},
      {"https://releases.example.com", key, false},
      {"https://releases.example.com/latest.json", short_key, false},
      {"https://releases.example.com/latest.json", not_a_file, false},
      {"https://releases.example.com/latest.json", padded, false},
  };
  for (const auto& s : refused) {
    SCOPED_TRACE(std::string(s.endpoint) + " " + std::string(s.pubkey));
    EXPECT_FALSE(cfg::check_updater_settings(s).has_value());
  }
  // The counterpart to the refusals: the same key with a well-formed endpoint passes, and an
  // explicit port is allowed.
  EXPECT_TRUE(cfg::check_updater_settings({"https://releases.example.com:8443/latest.json", key, false}).has_value());
}

}  // namespace
