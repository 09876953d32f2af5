/*
 * Ties a deployment manifest to what was measured at boot, then judges its settings and images.
 * check_app_compose hashes the raw text and compares the hash with the configuration id and the
 * boot event before it parses any of that text. The compose file inside the manifest then goes to
 * check_compose_images, which reads it as YAML and looks at one service after another. The first
 * check that fails ends the work with its own message, and nothing is kept between calls.
 */
#include "summary/nearai/evidence/compose_checks.h"

#include <openssl/sha.h>

#include <algorithm>
#include <format>

#include "common/json.h"
#include "summary/nearai/evidence/compose_yaml.h"
#include "summary/nearai/evidence/model_services.h"

namespace app_lib::summary::nearai::evidence {

namespace {

// A view of the same bytes without a copy, usable only while the payload lives.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A member that is present and the given boolean.
bool member_is(const nlohmann::ordered_json& document, const char* name, bool expected) {
  if (!document.is_object()) return false;
  const auto found = document.find(name);
  // A missing member or a string such as "false" matches neither expected value, so a setting has
  // to be stated outright to pass.
  return found != document.end() && found->is_boolean() && found->get<bool>() == expected;
}

}  // namespace

std::expected<std::span<const std::uint8_t>, std::string> single_event(std::span<const EventView> events,
                                                                       std::string_view name) {
  const EventView* hit = nullptr;
  std::size_t hits = 0;
  // Runs to the end even after a hit: stopping there would hide a repeated event, and the order of
  // the log would decide which payload counts.
  for (const auto& event : events) {
    if (event.name == name) {
      hit = &event;
      ++hits;
    }
  }
  if (hits != 1) return std::unexpected(std::format("The event log must contain exactly one {} event", name));
  return hit->payload;
}

std::expected<std::array<std::uint8_t, 32>, std::string> check_app_compose(std::string_view app_compose,
                                                                           std::span<const std::uint8_t> mr_config_id,
                                                                           std::span<const EventView> events) {
  // Hashed before parsing, since JSON written out again could differ in spacing or member order
  // and so in its hash.
  std::array<std::uint8_t, 32> hash{};
  SHA256(reinterpret_cast<const unsigned char*>(app_compose.data()), app_compose.size(), hash.data());

  // The size test comes first and keeps the index and both subspans in range: 1 + 32 + 15 = 48, so
  // the tail covers bytes 33 to 47.
  const bool measured = mr_config_id.size() == 48 && mr_config_id[0] == 0x01 &&
                        std::ranges::equal(mr_config_id.subspan(1, 32), hash) &&
                        std::ranges::all_of(mr_config_id.subspan(33), [](std::uint8_t b) { return b == 0; });
  if (!measured) return std::unexpected("The deployment manifest does not match the measured configuration");

  const auto compose_event = single_event(events, "compose-hash");
  if (!compose_event) return std::unexpected(compose_event.error());
  // The comparison includes the length, so the hash written as 64 hex characters would not match
  // its 32 raw bytes.
  if (!std::ranges::equal(*compose_event, hash)) {
    return std::unexpected("The deployment manifest does not match the boot event log");
  }

  const auto provider_event = single_event(events, "key-provider");
  if (!provider_event) return std::unexpected(provider_event.error());
  const auto provider = common::parse_strict(as_text(*provider_event));
  if (!provider) return std::unexpected("The key-provider event is not valid JSON");
  // The order matters: operator[] on a const object needs the key to exist, and get_ref needs a
  // string.
  const bool kms = provider->is_object() && provider->contains("name") && (*provider)["name"].is_string() &&
                   (*provider)["name"].get_ref<const std::string&>() == "kms";
  if (!kms) return std::unexpected("The enclave does not get its keys from the attested key service");

  // Strict: a repeated member is refused rather than read one way here and
  // perhaps another way by the enclave.
  const auto document = common::parse_strict(app_compose);
  if (!document) return std::unexpected("The deployment manifest is not valid JSON");
  if (!member_is(*document, "public_logs", false)) return std::unexpected("The enclave publishes its container logs");
  if (!member_is(*document, "kms_enabled", true) || !member_is(*document, "local_key_provider_enabled", false)) {
    return std::unexpected("The enclave does not use the attested key service");
  }
  // The document is known to be an object here, because member_is has refused every other kind.
  const auto compose_file = document->find("docker_compose_file");
  if (compose_file == document->end() || !compose_file->is_string()) {
    return std::unexpected("The deployment manifest has no compose file");
  }
  std::vector<std::string> allowed_envs;
  // Without this list no variable counts as settable by the host.
  if (const auto envs = document->find("allowed_envs"); envs != document->end() && envs->is_array()) {
    for (const auto& name : *envs) {
      if (name.is_string()) allowed_envs.push_back(name.get<std::string>());
    }
  }
  if (auto images = check_compose_images(compose_file->get_ref<const std::string&>(), allowed_envs); !images) {
    return std::unexpected(std::move(images.error()));
  }
  return hash;
}

std::expected<void, std::string> check_compose_images(std::string_view compose_file,
                                                      std::span<const std::string> allowed_envs) {
  auto document = parse_compose(compose_file, "The deployment manifest's compose file");
  if (!document) return std::unexpected(std::move(document.error()));
  const YamlValue* services = document->find("services");
  // An empty mapping is refused too, since the loop below would accept it without having checked a
  // single image.
  if (services == nullptr || !untag(*services).is_mapping() || untag(*services).entries.empty()) {
    return std::unexpected("The compose file lists no services");
  }
  for (const auto& [key, definition] : untag(*services).entries) {
    const YamlValue& name_value = untag(key);
    const std::string name = name_value.is_text() ? name_value.text : "?";
    // Refused even when an image is also named, as that image could then come from a local build.
    // On a definition that is no mapping, find returns null both times, so "web: null" ends as
    // "Service web has no image".
    if (definition.find("build") != nullptr) {
      return std::unexpected(std::format("Service {} is built on the host instead of using a pinned image", name));
    }
    const YamlValue* image = definition.find("image");
    if (image == nullptr || !untag(*image).is_text()) return std::unexpected(std::format("Service {} has no image", name));
    if (!digest_pinned(untag(*image).text, allowed_envs)) {
      return std::unexpected(std::format("Service {} uses an unpinned image: {}", name, untag(*image).text));
    }
  }
  return {};
}

}  // namespace app_lib::summary::nearai::evidence
