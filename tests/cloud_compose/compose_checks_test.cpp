/*
 * Builds a deployment manifest together with matching measurements and a boot event log, breaks
 * one thing at a time, and checks the exact text of the resulting error. An Evidence object
 * derives its configuration id and events from the manifest text, so a change made before it is
 * built stays consistent, while a change made afterwards creates a mismatch. check() turns the
 * outcome into one string that the table-driven test compares. The remaining tests cover other
 * event containers, the lookup of a single event, and the image rules for compose services.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "summary/nearai/evidence/compose_checks.h"

namespace ev = app_lib::summary::nearai::evidence;
using Bytes = std::vector<std::uint8_t>;

namespace {

// An image counts as pinned when it is named by digest: sha256 followed by 64 hexadecimal digits,
// here all the letter a.
const std::string kImage = "registry/app@sha256:" + std::string(64, 'a');

struct Event {
  std::string name;
  Bytes payload;
};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// SHA256 writes 32 bytes through the pointer, so the vector must have its full size before the
// call.
Bytes sha256(std::string_view text) {
  Bytes digest(32);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// An enclave that measured `manifest` and keeps its keys with the key service.
struct Evidence {
  // The configuration id is 48 bytes: the lead byte 0x01, the 32-byte hash of the manifest, and 15
  // zero bytes.
  std::string manifest;
  Bytes mr_config_id;
  std::vector<Event> events;

  explicit Evidence(std::string text) : manifest(std::move(text)) {
    // The hash is taken from the member, because the constructor's argument has already been moved
    // from at this point.
    const Bytes hash = sha256(manifest);
    mr_config_id.push_back(0x01);
    mr_config_id.insert(mr_config_id.end(), hash.begin(), hash.end());
    mr_config_id.resize(48, 0);
    // Tests reach these events by position: index 1 is the compose hash and index 2 the key
    // provider. Adding or reordering events here would make those cases tamper with the wrong one.
    events = {{"system-ready", bytes_of("")}, {"compose-hash", hash}, {"key-provider", bytes_of(R"({"name":"kms","id":"x"})")}};
  }
};

nlohmann::ordered_json good_manifest() {
  // These values pass every check, so each case has to change only the setting it is about. The
  // ordered type keeps the members in this order when dumped, and the hash depends on that text.
  return {{"manifest_version", 2},
          {"docker_compose_file", "services:\n  app:\n    image: " + kImage + "\n"},
          {"public_logs", false},
          {"kms_enabled", true},
          {"local_key_provider_enabled", false}};
}

// Returns the error text, or a bracketed word on success, so a single comparison covers both
// outcomes. A success also has to return the hash of the manifest, otherwise the result is "(wrong
// hash)".
std::string check(const Evidence& evidence) {
  const auto result = ev::check_app_compose(evidence.manifest, evidence.mr_config_id, evidence.events);
  if (!result) return result.error();
  return Bytes(result->begin(), result->end()) == sha256(evidence.manifest) ? "(verified)" : "(wrong hash)";
}

}  // namespace

TEST(AppCompose, ChecksTheMeasuredManifestAndItsSettings) {
  // A case has two hooks. The first edits the manifest before it is hashed, which reaches the
  // checks on its settings; the second edits the finished evidence, which reaches the checks on
  // measurements and events.
  struct Case {
    std::string name;
    std::function<void(nlohmann::ordered_json&)> manifest;
    std::function<void(Evidence&)> tamper;
    std::string expected;
  };
  // The generic parameter lets this one lambda fill either hook, although the two take different
  // types.
  const auto none = [](auto&) {};
  // The inner lambda captures by copy because it runs long after this call has returned, and a
  // reference to value would dangle by then.
  const auto set = [](const char* key, nlohmann::ordered_json value) {
    return [=](nlohmann::ordered_json& m) { m[key] = value; };
  };
  const auto erase = [](const char* key) { return [=](nlohmann::ordered_json& m) { m.erase(key); }; };
  const auto compose = [](std::string text) {
    return [=](nlohmann::ordered_json& m) { m["docker_compose_file"] = text; };
  };
  const auto provider = [](std::string payload) {
    return [=](Evidence& e) { e.events[2].payload = bytes_of(payload); };
  };
  // The manifest is compared by its bytes: dumping it again with indentation keeps the meaning but
  // changes the hash. Cases with broken JSON assign a whole new Evidence, so the hashes agree and
  // the parser is actually reached. Settings must be present and of the right type: a missing
  // public_logs or the text "false" is refused just like true. The 600,000 # characters form one
  // YAML comment and are refused for size alone.
  const std::vector<Case> cases{
      {"verified", none, none, "(verified)"},
      {"re-serialised manifest", none,
       [](Evidence& e) { e.manifest = nlohmann::ordered_json::parse(e.manifest).dump(1); },
       "The deployment manifest does not match the measured configuration"},
      {"non-zero tail", none, [](Evidence& e) { e.mr_config_id[47] = 1; },
       "The deployment manifest does not match the measured configuration"},
      {"wrong lead byte", none, [](Evidence& e) { e.mr_config_id[0] = 0; },
       "The deployment manifest does not match the measured configuration"},
      {"short configuration", none, [](Evidence& e) { e.mr_config_id.resize(33); },
       "The deployment manifest does not match the measured configuration"},
      {"two compose-hash events", none, [](Evidence& e) { e.events.push_back(e.events[1]); },
       "The event log must contain exactly one compose-hash event"},
      {"no compose-hash event", none, [](Evidence& e) { e.events.erase(e.events.begin() + 1); },
       "The event log must contain exactly one compose-hash event"},
      {"compose-hash differs", none, [](Evidence& e) { e.events[1].payload[5] ^= 1; },
       "The deployment manifest does not match the boot event log"},
      {"compose-hash longer", none, [](Evidence& e) { e.events[1].payload.push_back(0); },
       "The deployment manifest does not match the boot event log"},
      {"no key-provider", none, [](Evidence& e) { e.events.pop_back(); },
       "The event log must contain exactly one key-provider event"},
      {"key-provider not JSON", none, provider("kms"), "The key-provider event is not valid JSON"},
      {"key-provider repeats a member", none, provider(R"({"name":"local","name":"kms"})"),
       "The key-provider event is not valid JSON"},
      {"key-provider upper case", none, provider(R"({"name":"KMS"})"),
       "The enclave does not get its keys from the attested key service"},
      {"key-provider not an object", none, provider(R"(["kms"])"),
       "The enclave does not get its keys from the attested key service"},
      {"manifest not JSON", none, [](Evidence& e) { e = Evidence(e.manifest + ","); },
       "The deployment manifest is not valid JSON"},
      {"manifest repeats a member", none,
       [](Evidence& e) { e = Evidence(e.manifest.substr(0, e.manifest.size() - 1) + R"(,"public_logs":true})"); },
       "The deployment manifest is not valid JSON"},
      {"public logs missing", erase("public_logs"), none, "The enclave publishes its container logs"},
      {"public logs on", set("public_logs", true), none, "The enclave publishes its container logs"},
      {"public logs as text", set("public_logs", "false"), none, "The enclave publishes its container logs"},
      {"kms off", set("kms_enabled", false), none, "The enclave does not use the attested key service"},
      {"local key provider missing", erase("local_key_provider_enabled"), none,
       "The enclave does not use the attested key service"},
      {"local key provider on", set("local_key_provider_enabled", true), none,
       "The enclave does not use the attested key service"},
      {"no compose file", erase("docker_compose_file"), none, "The deployment manifest has no compose file"},
      {"compose file not text", set("docker_compose_file", 1), none, "The deployment manifest has no compose file"},
      {"compose file not YAML", compose("services: [\n"), none,
       "The deployment manifest's compose file is not valid YAML"},
      {"compose file too large", compose(std::string(600'000, '#')), none,
       "The deployment manifest's compose file would expand to far more than a compose file"},
      {"unpinned image", compose("services:\n  app:\n    image: nginx:latest\n"), none,
       "Service app uses an unpinned image: nginx:latest"},
      {"variable image, no allowed envs", compose("services:\n  app:\n    image: ${A:-" + kImage + "}\n"), none,
       "(verified)"},
      {"variable image the host may set",
       [&](nlohmann::ordered_json& m) {
         // The default after :- is pinned, but that is not enough here: A is among the allowed
         // variables, so the host could put another image in its place.
         m["docker_compose_file"] = "services:\n  app:\n    image: ${A:-" + kImage + "}\n";
         // Entries that are not text are passed over without spoiling the list, so A still counts
         // although it stands between a number and a null.
         m["allowed_envs"] = nlohmann::ordered_json::parse(R"([1, "A", null, "B"])");
       },
       none, "Service app uses an unpinned image: ${A:-" + kImage + "}"},
      {"variable image the host may not set",
       [&](nlohmann::ordered_json& m) {
         // C is not in the list below, so the host cannot set it and the pinned default is what
         // runs.
         m["docker_compose_file"] = "services:\n  app:\n    image: ${C:-" + kImage + "}\n";
         m["allowed_envs"] = nlohmann::ordered_json::parse(R"([1, "A", null, "B"])");
       },
       none, "(verified)"},
      {"allowed envs not a list",
       [&](nlohmann::ordered_json& m) {
         m["docker_compose_file"] = "services:\n  app:\n    image: ${A:-" + kImage + "}\n";
         m["allowed_envs"] = "A";
       },
       none, "(verified)"},
  };
  for (const auto& c : cases) {
    // The order matters: edit a fresh manifest, dump it, build the evidence from that text, and
    // only then tamper. Building the evidence earlier would make each manifest edit look like a
    // hash mismatch.
    auto manifest = good_manifest();
    c.manifest(manifest);
    Evidence evidence(manifest.dump());
    c.tamper(evidence);
    EXPECT_EQ(check(evidence), c.expected) << c.name;
  }
}

TEST(AppCompose, EventsHeldAsPairsOfTextAreRead) {
  auto manifest = good_manifest();
  const Evidence evidence(manifest.dump());
  std::vector<std::pair<std::string, std::string>> events;
  // The strings are built from iterators and so carry the raw digest in full, including any zero
  // byte that would cut short a C string.
  for (const auto& event : evidence.events) events.emplace_back(event.name, std::string(event.payload.begin(), event.payload.end()));
  const auto checked = ev::check_app_compose(evidence.manifest, evidence.mr_config_id, events);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(Bytes(checked->begin(), checked->end()), sha256(evidence.manifest));
}

TEST(AppCompose, SingleEventNeedsExactlyOne) {
  const Bytes a{1}, b{2};
  // Names are compared by exact case, so X does not count as a second x. The name y occurs twice
  // and z not at all, and both get the same error, as does an empty log.
  const std::vector<ev::EventView> events{{"x", a}, {"y", b}, {"y", a}, {"X", b}};
  const auto x = ev::single_event(events, "x");
  ASSERT_TRUE(x);
  EXPECT_EQ(Bytes(x->begin(), x->end()), a);
  EXPECT_EQ(ev::single_event(events, "y").error(), "The event log must contain exactly one y event");
  EXPECT_EQ(ev::single_event(events, "z").error(), "The event log must contain exactly one z event");
  EXPECT_EQ(ev::single_event({}, "x").error(), "The event log must contain exactly one x event");
}

TEST(AppCompose, EveryServiceRunsAPinnedImage) {
  struct Case {
    std::string compose;
    std::string expected;
  };
  // The four leading spaces place this line inside a service whose name is indented by two, so the
  // cases can append it directly.
  const std::string pinned = "    image: " + kImage + "\n";
  // An empty expected text means the file is accepted. A build entry is refused even when it is
  // empty and a pinned image stands beside it. A service key that is not text is reported as ?,
  // while a tag on a key or image does not change how it is read. The first failing service is the
  // one named: b is reported although c is wrong too. In the last case a gets its image through
  // the merge key, and the image b sets itself overrides the merged one.
  const std::vector<Case> cases{
      {"services:\n  a:\n" + pinned + "  b:\n" + pinned, ""},
      {"services: {}\n", "The compose file lists no services"},
      {"services: [a]\n", "The compose file lists no services"},
      {"volumes: {}\n", "The compose file lists no services"},
      {"services:\n", "The compose file lists no services"},
      {"services:\n  web:\n", "Service web has no image"},
      {"services:\n  web: nginx\n", "Service web has no image"},
      {"services:\n  web:\n    image: [x]\n", "Service web has no image"},
      {"services:\n  web:\n    build: .\n" + pinned, "Service web is built on the host instead of using a pinned image"},
      {"services:\n  web:\n    build:\n" + pinned, "Service web is built on the host instead of using a pinned image"},
      {"services:\n  42:\n    command: x\n", "Service ? has no image"},
      {"services:\n  !t web:\n    command: x\n", "Service web has no image"},
      {"services:\n  web:\n    image: !t " + kImage + "\n", ""},
      {"services:\n  a:\n" + pinned + "  b:\n    image: b:1\n  c:\n    build: .\n", "Service b uses an unpinned image: b:1"},
      {"x: &img {image: " + kImage + "}\nservices:\n  a:\n    <<: *img\n  b:\n    <<: *img\n    image: b:2\n",
       "Service b uses an unpinned image: b:2"},
  };
  for (const auto& c : cases) {
    // The empty second argument means that the host may set no variables.
    const auto result = ev::check_compose_images(c.compose, {});
    EXPECT_EQ(result ? "" : result.error(), c.expected) << c.compose;
  }
}
