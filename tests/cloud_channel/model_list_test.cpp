// The private cloud's model list: which catalogue models are offered, at
// what price, in what order, and how the two fetches fail, race and stop at
// their size cap, against loopback catalogue and directory servers.
#include <gtest/gtest.h>

#include <format>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_channel/run_async.h"
#include "summary/nearai/chunk_tokens.h"
#include "summary/nearai/models.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace app_lib::summary::nearai {
namespace {

using nlohmann::json;
using test_support::ScriptedServer;
using test_support::TestAuthority;

// These names exist only in this test. The fixture issues its certificates for them and maps them
// to loopback.
constexpr std::string_view kCatalogueName = "catalogue.test";
constexpr std::string_view kDirectoryName = "directory.test";

// A catalogue model that qualifies unless a test changes it.
json model(std::string id, std::string display = "") {
  // The context length of 131072 is twice the 65536 minimum, so a test can change one other
  // property without the length deciding the result.
  json metadata = {{"attestationSupported", true},
                   {"contextLength", 131072},
                   {"architecture", {{"inputModalities", {"text"}}, {"outputModalities", {"text"}}}}};
  // An empty display name leaves the member out altogether, which is how tests reach the fallback
  // to the model id.
  if (!display.empty()) metadata["modelDisplayName"] = display;
  return {{"modelId", std::move(id)}, {"metadata", std::move(metadata)}};
}

std::string catalogue(const std::vector<json>& models) { return json{{"models", models}}.dump(); }

// One host serving every given model.
TeeHosts hosts_for(const std::vector<json>& models, std::string host = "tee-1.directory.test") {
  // Pairs keep the order of the models, and a model given twice yields two pairs. The id is read
  // from the JSON, so a test that renames a model still gets a host for it.
  TeeHosts pairs;
  for (const json& m : models) pairs.emplace_back(m["modelId"].get<std::string>(), host);
  return pairs;
}

std::vector<NearAiModel> build(const std::vector<json>& models) {
  // The models go through their text form, so the reader takes part in each filter and ordering
  // test instead of being bypassed.
  auto read = read_catalogue(catalogue(models));
  EXPECT_TRUE(read) << read.error();
  return build_model_list(hosts_for(models), *read);
}

std::vector<std::string> ids(const std::vector<NearAiModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// Each case makes one change to a qualifying model. Since build() pairs whatever id results with a
// host, a model that disappears was dropped by the filter and not for want of a host.
TEST(NearAiModelFilter, KeepsOnlyAttestedLongContextTextChatModels) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    bool kept;
  };
  // Text may stand anywhere among the input kinds but must be the only output kind, and kinds are
  // matched by exact case. The excluded words in an id match in any case, while fragments such as
  // Flu or Whisp do not count. The length limit is inclusive: 65536 is kept and 65535 dropped. A
  // missing or null property is treated as not qualifying.
  const std::vector<Case> cases = {
      {"unchanged", [](json&) {}, true},
      {"no architecture", [](json& m) { m["metadata"].erase("architecture"); }, false},
      {"null architecture", [](json& m) { m["metadata"]["architecture"] = nullptr; }, false},
      {"text and image out",
       [](json& m) { m["metadata"]["architecture"]["outputModalities"] = {"text", "image"}; }, false},
      {"image before text in",
       [](json& m) { m["metadata"]["architecture"]["inputModalities"] = {"image", "text"}; }, true},
      {"capital Text in", [](json& m) { m["metadata"]["architecture"]["inputModalities"] = {"Text"}; }, false},
      {"no input kinds", [](json& m) { m["metadata"]["architecture"]["inputModalities"] = json::array(); }, false},
      {"context 65536", [](json& m) { m["metadata"]["contextLength"] = 65536; }, true},
      {"context 65535", [](json& m) { m["metadata"]["contextLength"] = 65535; }, false},
      {"context null", [](json& m) { m["metadata"]["contextLength"] = nullptr; }, false},
      {"context missing", [](json& m) { m["metadata"].erase("contextLength"); }, false},
      {"attestation false", [](json& m) { m["metadata"]["attestationSupported"] = false; }, false},
      {"attestation missing", [](json& m) { m["metadata"].erase("attestationSupported"); }, false},
      {"metadata missing", [](json& m) { m.erase("metadata"); }, false},
      {"ReRanker in the id", [](json& m) { m["modelId"] = "acme/Big-ReRanker-2"; }, false},
      {"FLUX in the id", [](json& m) { m["modelId"] = "acme/FLUX.1"; }, false},
      {"embedding in the id", [](json& m) { m["modelId"] = "acme/text-Embedding-3"; }, false},
      {"whisper in the id", [](json& m) { m["modelId"] = "acme/WHISPER-large"; }, false},
      {"privacy-filter in the id", [](json& m) { m["modelId"] = "acme/Privacy-Filter"; }, false},
      {"none of the words", [](json& m) { m["modelId"] = "acme/Flu-X-Whisp"; }, true},
  };
  for (const Case& c : cases) {
    json m = model("acme/chat-1");
    c.change(m);
    EXPECT_EQ(build({m}).size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST(NearAiModelList, PricesNamesAndHostsFollowTheCatalogueAndDirectory) {
  // Prices are amount / 10^scale per token, shown per million tokens. 15 at scale 8 gives 0.15,
  // and 1 at scale 9 gives 0.001.
  json priced = model("acme/priced");
  priced["inputCostPerToken"] = {{"amount", 15}, {"scale", 8}};
  priced["outputCostPerToken"] = {{"amount", 1}, {"scale", 9}};
  priced["metadata"]["maxOutputLength"] = 8192;
  priced["metadata"]["modelDescription"] = "A model.";
  // This model has no input cost at all and a null output cost. Both must read as no price, not as
  // an error or as zero.
  json unnamed = model("acme/unnamed");
  unnamed["outputCostPerToken"] = nullptr;

  auto read = read_catalogue(catalogue({priced, unnamed}));
  ASSERT_TRUE(read) << read.error();
  // acme/priced is served by two hosts, and the first pair in directory order must win, so tee-3
  // never shows up in the result.
  const TeeHosts pairs = {{"acme/priced", "tee-1.directory.test"},
                          {"acme/unnamed", "tee-2.directory.test"},
                          {"acme/priced", "tee-3.directory.test"}};
  const auto list = build_model_list(pairs, *read);
  ASSERT_EQ(list.size(), 2u);
  const auto first = to_json(list[0]);
  // Comparing the dumped text fixes the member order and the rounding of the prices along with the
  // values.
  EXPECT_EQ(first.dump(),
            R"({"id":"acme/priced","host":"tee-1.directory.test","displayName":"acme/priced","description":"A model.",)"
            R"("contextLength":131072,"maxOutputTokens":8192,"inputPrice":0.15,"outputPrice":0.001,"suggestion":null})");
  EXPECT_EQ(list[1].host, "tee-2.directory.test");
  EXPECT_EQ(list[1].display_name, "acme/unnamed");
  EXPECT_FALSE(list[1].input_price);
  EXPECT_FALSE(list[1].output_price);
}

TEST(NearAiModelList, CuratedModelsLeadInTheirOrderThenNamesByBytes) {
  // The display names are chosen to mislead: zzz and yyy would put the two leading models near the
  // end if names decided, and "A lightweight" would come before "B thorough". x/lower is given
  // twice and must be listed once, so nine entries become eight.
  const std::vector<json> models = {
      model("x/zeta", "zeta"),
      model("Qwen/Qwen3.6-35B-A3B-FP8", "A lightweight"),
      model("x/upper", "Zebra"),
      model("z-ai/glm-5.3-flash", "zzz"),
      model("x/lower", "apple"),
      model("Qwen/Qwen3.8-27B", "B thorough"),
      model("deepseek-ai/DeepSeek-V4-Flash", "yyy"),
      model("x/unnamed"),
      model("x/lower", "apple"),
  };
  const auto list = build(models);
  // After the curated models, names are compared by byte value: Z (0x5A) sorts before a (0x61), so
  // Zebra precedes apple. The unnamed model sorts under its id, x/unnamed, which falls between
  // apple and zeta.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"z-ai/glm-5.3-flash", "deepseek-ai/DeepSeek-V4-Flash",
                                                 "Qwen/Qwen3.8-27B", "Qwen/Qwen3.6-35B-A3B-FP8", "x/upper", "x/lower",
                                                 "x/unnamed", "x/zeta"}));
  ASSERT_TRUE(list[0].suggestion);
  EXPECT_EQ(list[0].suggestion->label, "Recommended");
  // The suggestion belongs to the model id, so it appears although the catalogue entry says
  // nothing about it.
  EXPECT_EQ(to_json(list[1])["suggestion"].dump(),
            R"({"label":"Fastest and cheapest","reason":"Quick, low-cost notes, even for very long meetings."})");
}

TEST(NearAiModelList, OnlyStrictSubDomainsOfTheDirectoryAreTeeHosts) {
  // The first three domains cover the near misses: the directory itself, a name that ends in the
  // same letters without a dot before them, and one that has the directory name at its front.
  const Endpoints endpoints{{
      {"directory.test", {"a"}},
      {"evil-directory.test", {"b"}},
      {"directory.test.evil", {"c"}},
      {"tee-1.directory.test", {"d", "e", "d"}},
      {"tee-2.directory.test", {"d"}},
  }};
  // Repeats are kept at this stage, both within one endpoint and across two. build_model_list is
  // what reduces them to a single entry per model.
  const TeeHosts expected = {{"d", "tee-1.directory.test"},
                             {"e", "tee-1.directory.test"},
                             {"d", "tee-1.directory.test"},
                             {"d", "tee-2.directory.test"}};
  EXPECT_EQ(tee_host_pairs(endpoints, "directory.test"), expected);
  // A port on the configured directory host is left out of the comparison, because endpoint
  // domains carry none.
  EXPECT_EQ(tee_host_pairs(endpoints, "directory.test:8443"), expected);

  // A catalogue model served only by a dropped endpoint is not offered.
  auto read = read_catalogue(catalogue({model("a"), model("b"), model("d")}));
  ASSERT_TRUE(read);
  EXPECT_EQ(ids(build_model_list(tee_host_pairs(endpoints, "directory.test"), *read)),
            (std::vector<std::string>{"d"}));
}

TEST(NearAiModelReaders, RefuseMalformedDocuments) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // A repeated member is an error here, although an ordinary nlohmann parse accepts one. Wrong
  // kinds and wrong ranges get different texts: an amount of 1.5 is an invalid type, while a scale
  // of -2 is an invalid value. Metadata may be left out, as the lenient case below shows, but may
  // not be null.
  const std::vector<Case> catalogues = {
      {R"({"models":[{"modelId":"a","modelId":"b"}]})", "duplicate field `modelId`"},
      {R"({"models":[{}]})", "missing field `modelId`"},
      {R"({"models":null})", "invalid type"},
      {R"({})", "missing field `models`"},
      {R"({"models":[{"modelId":"a","metadata":null}]})", "invalid type"},
      {R"({"models":[{"modelId":"a","inputCostPerToken":{"amount":1.5,"scale":2}}]})", "invalid type"},
      {R"({"models":[{"modelId":"a","inputCostPerToken":{"amount":1,"scale":-2}}]})", "invalid value"},
      {R"({"models":[{"modelId":"a","inputCostPerToken":{"scale":2}}]})", "missing field `amount`"},
      {R"({"models":[{"modelId":"a","metadata":{"contextLength":-1}}]})", "invalid value"},
      {R"({"models":[{"modelId":"a","metadata":{"architecture":{"inputModalities":null}}}]})", "invalid type"},
      {R"({"models":[]} x)", "line 1"},
      {R"([])", "invalid type"},
  };
  for (const Case& c : catalogues) {
    auto read = read_catalogue(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.text << " -> " << read.error();
  }
  // The directory reader keeps the same strictness: an endpoint without models is refused rather
  // than read as serving none, and a repeated domain is refused even when other members stand
  // between.
  const std::vector<Case> directories = {
      {R"({"endpoints":null})", "invalid type"},
      {R"({"endpoints":[{"domain":"a.b"}]})", "missing field `models`"},
      {R"({"endpoints":[{"domain":"a.b","models":[],"domain":"c.d"}]})", "duplicate field `domain`"},
  };
  for (const Case& c : directories) {
    auto read = read_endpoints(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.text << " -> " << read.error();
  }
  // Unknown members are ignored, absent optional ones are none.
  auto lenient = read_catalogue(R"({"models":[{"modelId":"a","extra":[1,{"x":2}]}],"next":null})");
  ASSERT_TRUE(lenient) << lenient.error();
  // A missing architecture is recorded by this flag and is not a read error, so one incomplete
  // model cannot make the whole catalogue unreadable. The filter drops such a model later.
  EXPECT_FALSE(lenient->models[0].has_architecture);
}

// --- Against loopback servers ------------------------------------------------------------------

class NearAiFetch : public ::testing::Test {
 protected:
  // The servers are built first because their ports go into both the host names and the resolve
  // entries. The names in the certificates must equal the names in the configuration, or the TLS
  // check would fail before a reply is read.
  NearAiFetch()
      : catalogue_server_(authority_.leaf_for(std::string(kCatalogueName))),
        directory_server_(authority_.leaf_for(std::string(kDirectoryName))) {
    config_.catalogue_host = std::format("{}:{}", kCatalogueName, catalogue_server_.port());
    config_.directory_host = std::format("{}:{}", kDirectoryName, directory_server_.port());
    // An entry applies to one name and port together, so a test that points the configuration at
    // another host must add an entry of its own.
    config_.client.resolve = {
        {std::string(kCatalogueName), catalogue_server_.port(), "127.0.0.1"},
        {std::string(kDirectoryName), directory_server_.port(), "127.0.0.1"},
    };
    config_.client.ca_file = authority_.write_root(dir_ / "root.pem").string();
    config_.direct = true;
  }

  // The configuration is read anew on each call, so a test can change config_ or the scripted
  // replies and call again. Each call also gets a fresh io_context from run_async.
  std::expected<std::vector<NearAiModel>, std::string> list() { return cloud_test::run_async(list_models(config_)); }

  // Members are constructed in this order: the authority has to exist before the servers, whose
  // certificates it issues in the constructor's initialiser list.
  fennelstow_test::TempDir dir_{"cloud-list"};
  TestAuthority authority_;
  ScriptedServer catalogue_server_;
  ScriptedServer directory_server_;
  ModelListConfig config_;
};

TEST_F(NearAiFetch, ListsTheModelsServedByTeeHosts) {
  // Beta is sent before Alpha to show that the result is sorted. acme/elsewhere qualifies as a
  // model but is served only by the bare directory domain, so it must be missing from the result.
  catalogue_server_.reply("/v1/model/list", 200,
                          catalogue({model("acme/b", "Beta"), model("acme/a", "Alpha"), model("acme/elsewhere")}),
                          "application/json");
  directory_server_.reply(
      "/endpoints", 200,
      R"({"endpoints":[{"domain":"tee-1.directory.test","models":["acme/a","acme/b"]},)"
      R"({"domain":"directory.test","models":["acme/elsewhere"]}]})",
      "application/json");
  auto models = list();
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(ids(*models), (std::vector<std::string>{"acme/a", "acme/b"}));
  EXPECT_EQ((*models)[0].host, "tee-1.directory.test");
  // No credentials travel with either request.
  for (const auto& request : catalogue_server_.requests()) EXPECT_FALSE(request.has_header("Authorization"));
  for (const auto& request : directory_server_.requests()) EXPECT_FALSE(request.has_header("Authorization"));

  // The note job reads the context length from the same list.
  // floor((131072 - 20000) * 4 / 5)
  EXPECT_EQ(cloud_test::run_async(chunk_tokens_for("acme/a", job_model_list(config_))), 88857u);
}

TEST_F(NearAiFetch, NothingQualifyingIsAnEmptyList) {
  // The model would pass the filter, but no endpoint serves it. That is a successful answer with
  // nothing in it, not a failure.
  catalogue_server_.reply("/v1/model/list", 200, catalogue({model("acme/unlisted")}), "application/json");
  directory_server_.reply("/endpoints", 200, R"({"endpoints":[]})", "application/json");
  auto models = list();
  ASSERT_TRUE(models) << models.error();
  EXPECT_TRUE(models->empty());
  // The empty list must still be a JSON array. A default-constructed nlohmann value would print
  // null instead.
  EXPECT_EQ(to_json(*models).dump(), "[]");
}

TEST_F(NearAiFetch, FailuresSayWhichStepFailed) {
  // In each step one side is kept healthy, so the error can only come from the side under test. A
  // later reply for the same path takes the place of the earlier one.
  directory_server_.reply("/endpoints", 200, R"({"endpoints":[]})", "application/json");

  catalogue_server_.reply("/v1/model/list", 503, "down");
  auto failed = list();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("NEAR AI model list failed: ")) << failed.error();
  EXPECT_NE(failed.error().find("503 Service Unavailable"), std::string::npos) << failed.error();

  // The request succeeds with status 200 but the id is a number, so the fault lies in the document
  // and the text starts with "Unexpected" instead of "failed".
  catalogue_server_.reply("/v1/model/list", 200, R"({"models":[{"modelId":1}]})", "application/json");
  auto unexpected = list();
  ASSERT_FALSE(unexpected);
  EXPECT_TRUE(unexpected.error().starts_with("Unexpected NEAR AI model list: invalid type")) << unexpected.error();

  // The directory's failures use the same texts.
  catalogue_server_.reply("/v1/model/list", 200, catalogue({}), "application/json");
  directory_server_.reply("/endpoints", 500, "broken");
  auto directory = list();
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().starts_with("NEAR AI model list failed: ")) << directory.error();
  // The opening words are the same for both fetches, so the path in the message is what tells a
  // directory failure from a catalogue failure.
  EXPECT_NE(directory.error().find("/endpoints"), std::string::npos) << directory.error();

  // A host that does not answer at all.
  config_.catalogue_host = "unreachable.test:1";
  // The name resolves to loopback, but at a port where no scripted server listens, so the
  // connection itself fails. This gives the third kind of text, for requests that never got a
  // reply.
  config_.client.resolve.push_back({"unreachable.test", 1, "127.0.0.1"});
  directory_server_.reply("/endpoints", 200, R"({"endpoints":[]})", "application/json");
  auto unreachable = list();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Could not reach NEAR AI: ")) << unreachable.error();
}

TEST_F(NearAiFetch, TheFirstFailureEndsTheCallAndCancelsTheOtherFetch) {
  // The catalogue never answers; the directory fails at once.
  catalogue_server_.stall("/v1/model/list");
  // Code that waited for both fetches before looking at the results would sit on the stalled
  // catalogue here, and the connection check below would not see an early close.
  directory_server_.reply("/endpoints", 404, "gone");
  auto first = list();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("NEAR AI model list failed: ")) << first.error();
  EXPECT_NE(first.error().find("404 Not Found"), std::string::npos) << first.error();
  // The stalled request was abandoned: its connection closed long before
  // the 20 s limit could have ended it.
  EXPECT_TRUE(catalogue_server_.wait_for_closed(1));

  // The other way round.
  directory_server_.stall("/endpoints");
  // This time the failure comes from reading the document after a good status, so a parse error
  // must cancel the other fetch just as an HTTP error does.
  catalogue_server_.reply("/v1/model/list", 200, "not json", "application/json");
  auto second = list();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().starts_with("Unexpected NEAR AI model list: ")) << second.error();
  EXPECT_TRUE(directory_server_.wait_for_closed(1));
}

TEST_F(NearAiFetch, BodiesStopAtTheirCap) {
  directory_server_.reply("/endpoints", 200, R"({"endpoints":[]})", "application/json");
  // Exactly the cap is read.
  std::string exact = catalogue({});
  // Padding with spaces keeps the document valid, since JSON allows white space after the last
  // bracket. Only the size is put to the test.
  exact.resize(kListBodyLimit, ' ');
  catalogue_server_.reply("/v1/model/list", 200, exact, "application/json");
  auto fits = list();
  ASSERT_TRUE(fits) << fits.error();

  // One byte more, declared or streamed, is refused.
  catalogue_server_.reply("/v1/model/list", 200, exact + " ", "application/json");
  auto declared = list();
  ASSERT_FALSE(declared);
  // The extra byte is also a space, so without the cap this body would parse. The error therefore
  // has to come from the size check.
  EXPECT_EQ(declared.error(), "Unexpected NEAR AI model list: the document is larger than 16 MiB");

  // Chunked transfer announces no total length, so the limit can only be noticed by counting. The
  // two halves add up to exactly the cap, and the last one-byte chunk goes over it.
  directory_server_.chunked("/endpoints", {std::string(kListBodyLimit / 2, ' '), std::string(kListBodyLimit / 2, ' '), " "});
  // The catalogue goes back to a small valid body, so the directory is the only side that can
  // cause the error.
  catalogue_server_.reply("/v1/model/list", 200, catalogue({}), "application/json");
  auto streamed = list();
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), "Unexpected NEAR AI model list: the document is larger than 16 MiB");
}

}  // namespace
}  // namespace app_lib::summary::nearai
