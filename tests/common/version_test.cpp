// The version compiled in, the shell's configuration and the front end's
// package are one version.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/codecs.h"
#include "common/json.h"
#include "common/version.h"
#include "shell/config.h"

namespace {

// Reads the front end's package file as strict JSON and holds its version string against the
// compiled-in constant and the shell's default configuration. Both are compared with the same
// value, so a release that changes one place alone fails here.
TEST(AppVersion, ConfigurationAndFrontEndPackageAgree) {
  std::ifstream file(FRONTEND_PACKAGE_JSON);
  ASSERT_TRUE(file) << FRONTEND_PACKAGE_JSON;
  std::stringstream text;
  text << file.rdbuf();
  auto package = app_lib::common::parse_strict(text.str());
  ASSERT_TRUE(package) << package.error();
  const std::string frontend = package->at("version").get<std::string>();

  EXPECT_EQ(app_lib::common::kAppVersion, frontend);
  EXPECT_EQ(app_lib::shell::default_config().version, frontend);
  // Agreement alone would also pass for three equal but malformed strings, so the shared text must
  // parse as a semantic version too.
  auto parsed = app_lib::common::parse_semantic_version(app_lib::common::kAppVersion);
  EXPECT_TRUE(parsed) << parsed.error();
}

}  // namespace
