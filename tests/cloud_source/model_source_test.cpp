// Compose files are taken only when their digest is the measured one, and
// kept by digest; services serving the model must agree on one source.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "common/codecs.h"
#include "runtime/runtime.h"
#include "summary/nearai/model_source.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace app_lib::summary::nearai {
namespace {

using evidence::Deployment;
using evidence::ModelService;
using remote::ComposeError;
using test_support::ScriptedServer;
using test_support::TestAuthority;

constexpr std::string_view kHost = "raw.test";
const std::string kCommit = "0123456789abcdef0123456789ABCDEF01234567";

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return common::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

class ComposeFetch : public ::testing::Test {
 protected:
  ComposeFetch() : server(ca.leaf_for(std::string(kHost))) {
    ca.write_root(dir / "root.pem");
    source.raw_file_base = "https://" + std::string(kHost) + ":" + std::to_string(server.port());
    source.fetch.client = {.resolve = {{.host = std::string(kHost), .port = server.port(), .address = "127.0.0.1"}},
                           .ca_file = (dir / "root.pem").string()};
    source.cache = &cache;
  }

  // Serves `text` as `file` at kCommit and names it with its digest.
  Deployment serve(const std::string& file, const std::string& text) {
    server.reply("/nearai/cvm-compose-files/" + kCommit + "/" + file, 200, text);
    return Deployment{.commit = kCommit, .file = file, .file_sha256 = sha256_hex(text)};
  }
  std::expected<std::string, ComposeError> fetch(const Deployment& deployment) {
    return runtime.block_on(remote::fetch_compose(deployment, source));
  }

  fennelstow_test::TempDir dir;
  TestAuthority ca;
  ScriptedServer server;
  remote::ComposeCache cache;
  remote::ComposeSource source;
  runtime::Runtime runtime = runtime::Runtime::current_thread();
};

TEST_F(ComposeFetch, AFileIsTakenByItsDigestAndKeptUnderIt) {
  Deployment deployment = serve("deploy/model.yaml", "services: {}\n");
  auto text = fetch(deployment);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "services: {}\n");
  EXPECT_EQ(server.request_count(), 1u);

  // The same digest in upper case finds the kept text, even for a name
  // that would not pass the checks, and asks nothing of the network.
  Deployment other{.commit = "not a commit", .file = "/etc/passwd", .file_sha256 = deployment.file_sha256};
  for (char& c : other.file_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(fetch(other).value(), "services: {}\n");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ComposeFetch, UnusableNamesAreRefusedBeforeAnyRequest) {
  const std::string digest(64, 'a');
  struct Case {
    std::string commit;
    std::string file;
    std::string digest;
    std::string error;
  };
  const std::string bad_commit = "The deploy log names an unusable commit: ";
  const std::string bad_file = "The deploy log names an unusable compose file: ";
  const Case cases[] = {
      {kCommit.substr(1), "a.yml", digest, bad_commit + kCommit.substr(1)},
      {kCommit + "0", "a.yml", digest, bad_commit + kCommit + "0"},
      {"g" + kCommit.substr(1), "a.yml", digest, bad_commit + "g" + kCommit.substr(1)},
      {kCommit, "compose/../x.yml", digest, bad_file + "compose/../x.yml"},
      {kCommit, "/x.yml", digest, bad_file + "/x.yml"},
      {kCommit, "a//x.yml", digest, bad_file + "a//x.yml"},
      {kCommit, "./x.yml", digest, bad_file + "./x.yml"},
      {kCommit, "x.json", digest, bad_file + "x.json"},
      {kCommit, "a b.yml", digest, bad_file + "a b.yml"},
      {kCommit, std::string(197, 'a') + ".yml", digest, bad_file + std::string(197, 'a') + ".yml"},
      {kCommit, "x.yml", digest.substr(1), bad_file + "x.yml"},
      {kCommit, "x.yml", std::string(63, 'a') + "g", bad_file + "x.yml"},
  };
  for (const Case& c : cases) {
    auto result = fetch({.commit = c.commit, .file = c.file, .file_sha256 = c.digest});
    ASSERT_FALSE(result) << c.file;
    EXPECT_EQ(result.error().kind, ComposeError::Kind::Invalid) << c.file;
    EXPECT_EQ(result.error().message, c.error);
  }
  EXPECT_EQ(server.request_count(), 0u);
  // 200 bytes and a bare ".yml" pass the name checks (and then are not found).
  for (const std::string& file : {std::string(196, 'a') + ".yml", std::string(".yml")}) {
    auto result = fetch({.commit = kCommit, .file = file, .file_sha256 = digest});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ComposeError::Kind::Unreachable) << result.error().message;
  }
}

TEST_F(ComposeFetch, OnlyTheMeasuredTextIsTakenAndKept) {
  // One megabyte passes; one byte more is an unread deployment.
  EXPECT_TRUE(fetch(serve("exact.yml", std::string(1u << 20, 'a'))));
  auto over = fetch(serve("over.yml", std::string((1u << 20) + 1, 'a')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ComposeError::Kind::Unreachable);

  Deployment changed = serve("changed.yml", "a: 1\n");
  server.reply("/nearai/cvm-compose-files/" + kCommit + "/changed.yml", 200, "a: 2\n");
  EXPECT_EQ(fetch(changed).error().message, "changed.yml at " + kCommit + " is not the file the enclave signed for");

  Deployment binary = serve("binary.yml", "a: \xff\n");
  EXPECT_EQ(fetch(binary).error().message, "binary.yml is not text");
  EXPECT_EQ(cache.size(), 1u);  // only exact.yml

  server.reply("/nearai/cvm-compose-files/" + kCommit + "/gone.yml", 404, "");
  auto gone = fetch({.commit = kCommit, .file = "gone.yml", .file_sha256 = std::string(64, 'b')});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ComposeError::Kind::Unreachable);
  EXPECT_TRUE(gone.error().message.ends_with("returned HTTP 404 Not Found")) << gone.error().message;
}

TEST(ComposeCacheBound, TheSixtyFifthFileLeavesOnlyItself) {
  remote::ComposeCache cache;
  for (int i = 0; i < 64; ++i) cache.insert(std::to_string(i), "x");
  EXPECT_EQ(cache.size(), 64u);
  cache.insert("last", "y");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find("last").value(), "y");
}

Deployment deployment(std::string file) { return Deployment{.commit = kCommit, .file = std::move(file), .file_sha256 = "d"}; }
ModelService service(std::string name, std::string image, std::optional<std::string> revision,
                     std::string weights = "org/m") {
  return ModelService{.service = std::move(name), .image = std::move(image), .weights = std::move(weights),
                      .revision = std::move(revision)};
}

TEST(ModelSourceAgreement, TheRulesOfAgreement) {
  const std::string rev(40, 'c');
  // Two deployments, services of other names, one source: agreed, images once each.
  auto agreed = agree_on_source({{deployment("b.yml"), service("vllm-b", "img@2", rev)},
                                 {deployment("a.yml"), service("vllm-a", "img@1", rev)},
                                 {deployment("c.yml"), service("vllm-c", "img@1", rev)}},
                                std::nullopt, "org/m");
  ASSERT_TRUE(agreed && *agreed);
  EXPECT_EQ((*agreed)->to_json().dump(),
            R"({"service":"vllm-a","images":["img@1","img@2"],"weights":"org/m","revision":")" + rev +
                R"(","composeFile":"a.yml","commit":")" + kCommit + R"("})");

  // A revision against none, in the order sorting decides.
  EXPECT_EQ(agree_on_source({{deployment("b.yml"), service("s2", "i", rev)}, {deployment("a.yml"), service("s1", "i", {})}},
                            std::nullopt, "org/m")
                .error(),
            "Two services are serving org/m from different weights: org/m at no fixed version and org/m at " + rev);
  // Disagreement is reported even with a deployment unread.
  EXPECT_FALSE(agree_on_source({{deployment("a.yml"), service("s1", "i", rev)},
                                {deployment("b.yml"), service("s2", "i", rev, "org/other")}},
                               std::string("x could not be read"), "org/m"));
  // The same service name twice: no source, no error, even when weights differ.
  auto twice = agree_on_source({{deployment("a.yml"), service("s", "i", rev)},
                                {deployment("b.yml"), service("s", "i", rev, "org/other")}},
                               std::nullopt, "org/m");
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice);
  // Agreement with a deployment unread: no source.
  auto partial = agree_on_source({{deployment("a.yml"), service("s", "i", rev)}}, std::string("unread"), "org/m");
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  // Nothing found.
  EXPECT_EQ(agree_on_source({}, std::nullopt, "org/m").error(), "Nothing running in this enclave serves org/m");
  auto nothing_read = agree_on_source({}, std::string("unread"), "org/m");
  ASSERT_TRUE(nothing_read);
  EXPECT_FALSE(*nothing_read);
}

}  // namespace
}  // namespace app_lib::summary::nearai
