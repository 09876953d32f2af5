#include "harness/test_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <format>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace app_lib::harness {
namespace {

constexpr std::string_view kPem =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ==\n-----END CERTIFICATE-----\n";

class TestConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "ca.pem") << kPem;
    std::ofstream(dir_ / "key.pem") << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  fennelstow_test::TempDir dir_;
};

TEST_F(TestConfigTest, ReadsEveryMember) {
  const std::string text = std::format(
      R"({{"profile_service":"http://127.0.0.1:8080","summary_model_hub":"https://models.test",)"
      R"("whisper_model_hub":"hub.test:8443","parakeet_model_hub":"http://[::1]:9000",)"
      R"("parakeet_model_mirror":"http://localhost:1","feedback_service":"https://127.0.0.1:9443","ca_file":{:?}}})",
      path("ca.pem"));
  auto config = parse_test_config(text);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->profile_service, "http://127.0.0.1:8080");
  EXPECT_EQ(config->summary_model_hub, "https://models.test");
  EXPECT_EQ(config->whisper_model_hub, "hub.test:8443");
  EXPECT_EQ(config->parakeet_model_hub, "http://[::1]:9000");
  EXPECT_EQ(config->parakeet_model_mirror, "http://localhost:1");
  EXPECT_EQ(config->feedback_service, "https://127.0.0.1:9443");
  EXPECT_EQ(config->ca_file, path("ca.pem"));

  auto empty = parse_test_config(" {} \n");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->profile_service || empty->summary_model_hub || empty->whisper_model_hub ||
               empty->parakeet_model_hub || empty->parakeet_model_mirror || empty->feedback_service ||
               empty->ca_file);
}

TEST_F(TestConfigTest, ReadsTheCatalogueMembersAndAppliesThem) {
  auto config = parse_test_config(
      R"({"openai_api":"http://127.0.0.1:1","anthropic_api":"https://a.test","groq_api":"http://g.test:2",)"
      R"("openrouter_api":"http://r.test","ollama_server":"http://localhost:3","ollama_cli_path":"/x/bin:/y"})");
  ASSERT_TRUE(config) << config.error();
  const Services services = apply_test_config(*config, default_services());
  EXPECT_EQ(services.catalogue.openai_base, "http://127.0.0.1:1");
  EXPECT_EQ(services.catalogue.anthropic_base, "https://a.test");
  EXPECT_EQ(services.catalogue.groq_base, "http://g.test:2");
  EXPECT_EQ(services.catalogue.openrouter_base, "http://r.test");
  EXPECT_EQ(services.catalogue.ollama_default, "http://localhost:3");
  EXPECT_EQ(services.catalogue.cli_search_path, "/x/bin:/y");
  EXPECT_TRUE(services.catalogue.direct);
  // Without a configuration the application keeps its own defaults.
  EXPECT_EQ(default_services().catalogue.openai_base, "https://api.openai.com");
  EXPECT_FALSE(default_services().catalogue.direct);

  for (const char* bad : {R"({"ollama_server":"localhost:11434"})", R"({"ollama_cli_path":"bin"})",
                          R"({"ollama_cli_path":"/a::/b"})", R"({"openai_api":"https://"})"}) {
    EXPECT_FALSE(parse_test_config(bad)) << bad;
  }
}

TEST_F(TestConfigTest, RefusesBadDocumentsWithTheReason) {
  struct Case {
    std::string text;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"", "..."},
      {"[]", "expected a JSON object"},
      {R"({"profile_service":"http://a", "profile_service":"http://b"})", "duplicate field `profile_service`..."},
      {R"({"profile_servce":"http://a"})", "unknown key `profile_servce`"},
      {R"({"profile_service":null})", "`profile_service` must be a string, not null"},
      {R"({"ca_file":["/a"]})", R"(`ca_file` must be a string, not ["/a"])"},
      {R"({"profile_service":"ftp://a"})",
       R"(`profile_service` must be an http:// or https:// origin (scheme, host and optional port), not "ftp://a")"},
      {R"({"summary_model_hub":"http://"})", "`summary_model_hub` must be an http:// or https:// origin..."},
      {R"({"summary_model_hub":"http://a/path"})", "`summary_model_hub` must be an http:// or https:// origin..."},
      {R"({"summary_model_hub":"http://user@a"})", "`summary_model_hub` must be an http:// or https:// origin..."},
      {R"({"summary_model_hub":"http://a:0"})", "`summary_model_hub` must be an http:// or https:// origin..."},
      {R"({"summary_model_hub":"http://a:65536"})", "`summary_model_hub` must be an http:// or https:// origin..."},
      {R"({"summary_model_hub":"http://a:"})", "`summary_model_hub` must be an http:// or https:// origin..."},
      {R"({"summary_model_hub":"HTTP://a"})", "`summary_model_hub` must be an http:// or https:// origin..."},
      {R"({"parakeet_model_hub":"http://a b"})", "`parakeet_model_hub` must be an http:// or https:// origin..."},
      {R"({"whisper_model_hub":"https://hub.test"})",
       R"(`whisper_model_hub` must be a host name with an optional port, not "https://hub.test")"},
      {R"({"whisper_model_hub":""})", "`whisper_model_hub` must be a host name with an optional port, not \"\""},
      {R"({"ca_file":"ca.pem"})", R"(`ca_file` must be an absolute path, not "ca.pem")"},
      {std::format(R"({{"ca_file":{:?}}})", path("missing.pem")),
       std::format(R"(`ca_file` {:?} is not a readable file)", path("missing.pem"))},
      {std::format(R"({{"ca_file":{:?}}})", dir_.path().string()),
       std::format(R"(`ca_file` {:?} is not a readable file)", dir_.path().string())},
      {std::format(R"({{"ca_file":{:?}}})", path("key.pem")),
       std::format(R"(`ca_file` {:?} holds no PEM certificate)", path("key.pem"))},
  };
  for (const auto& c : cases) {
    auto config = parse_test_config(c.text);
    ASSERT_FALSE(config) << c.text;
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(config.error().starts_with(c.error.substr(0, c.error.size() - 3))) << config.error();
    } else {
      EXPECT_EQ(config.error(), c.error);
    }
  }
}

TEST_F(TestConfigTest, TheOpenerIsAnExecutableFileThatReplacesXdgOpen) {
  const std::string program = path("opener");
  std::ofstream(program) << "#!/bin/sh\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto config = parse_test_config(std::format(R"({{"opener":{:?}}})", program));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->opener, program);
  EXPECT_TRUE(apply_test_config(*config, default_services()).link_opener);
  // The application's own opener stays the desktop portal.
  EXPECT_FALSE(default_services().link_opener);

  for (const std::string& bad : {std::string("opener"), path("missing"), path("ca.pem"), dir_.path().string()}) {
    auto refused = parse_test_config(std::format(R"({{"opener":{:?}}})", bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(),
              std::format("`opener` must be the absolute path of an executable file, not {:?}", bad));
  }
}

TEST_F(TestConfigTest, AFileThatCannotBeReadNamesItself) {
  auto missing = read_test_config(dir_ / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::format("test configuration {}: cannot be read", path("none.json")));

  std::ofstream(dir_ / "bad.json") << R"({"clock":"2026-01-01T00:00:00Z"})";
  auto bad = read_test_config(dir_ / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), std::format("test configuration {}: unknown key `clock`", path("bad.json")));
}

TEST_F(TestConfigTest, ReplacesOnlyWhatItNames) {
  TestConfig config;
  config.profile_service = "http://127.0.0.1:9";
  Services base;
  base.profile_service.timeout = std::chrono::seconds(3);
  const Services applied = apply_test_config(config, base);
  EXPECT_EQ(applied.profile_service.base_address, "http://127.0.0.1:9");
  EXPECT_EQ(applied.profile_service.timeout, std::chrono::seconds(3));
  EXPECT_TRUE(applied.whisper_init && applied.parakeet_init && applied.new_model_manager);

  const Services untouched = apply_test_config(TestConfig{}, Services{});
  EXPECT_EQ(untouched.profile_service.base_address, api::kServerAddress);
}

}  // namespace
}  // namespace app_lib::harness
