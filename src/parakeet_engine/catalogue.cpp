/*
 * Builds the list of downloadable models from host settings, describes a model's state as JSON or
 * text, and checks a model directory against the listed file sizes. Host settings flow through
 * make_catalogue into each model's base_url, and catalogue() keeps one list built from the build's
 * settings. The artifact sizes there serve two purposes: exact_bytes sums them for progress
 * figures, and validate_model_directory compares them with the files on disk. A size that differs
 * from the served file by one byte therefore makes the finished model invalid.
 */
#include "parakeet_engine/catalogue.h"

#include <format>
#include <system_error>

#include "common/debug_text.h"

// Download hosts are build settings (cmake/parakeet.cmake); only the paths
// below are fixed.
#ifndef FENNELSTOW_PARAKEET_V3_HOST
#define FENNELSTOW_PARAKEET_V3_HOST ""
#endif
#ifndef FENNELSTOW_PARAKEET_HUB
#define FENNELSTOW_PARAKEET_HUB "https://huggingface.co"
#endif
#ifndef FENNELSTOW_PARAKEET_HUB_ACCOUNT
#define FENNELSTOW_PARAKEET_HUB_ACCOUNT "istupakov"
#endif
#ifndef FENNELSTOW_PARAKEET_V3_REVISION
// A branch name, where the second model is tied to a fixed commit. The sizes in make_catalogue
// must match whatever this revision serves.
#define FENNELSTOW_PARAKEET_V3_REVISION "main"
#endif

namespace app_lib::parakeet_engine {

namespace fs = std::filesystem;

// Values other than int8 come out as "FP32".
std::string_view to_string(QuantizationType type) noexcept {
  return type == QuantizationType::int8 ? "Int8" : "FP32";
}

// For the first model this gives 652183999 + 18202004 + 139764 + 93939 = 670619706 bytes, of which
// size_mb keeps the whole decimal megabytes, 670. Keep the two in step when a size changes.
std::uint64_t ModelSpec::exact_bytes() const noexcept {
  std::uint64_t total = 0;
  for (const auto& artifact : artifacts) total += artifact.size;
  return total;
}

namespace {

std::string origin(std::string_view host) {
  while (host.ends_with('/')) host.remove_suffix(1);
  return std::string(host);
}

// A repository's files on the hub: origin, account, repository, "/resolve/", revision.
std::string hub_base(const DownloadHosts& hosts, std::string_view repository, std::string_view revision) {
  return std::format("{}/{}/{}/resolve/{}", origin(hosts.hub), hosts.hub_account, repository, revision);
}

}  // namespace

DownloadHosts default_download_hosts() {
  return DownloadHosts{
      .v3_mirror = FENNELSTOW_PARAKEET_V3_HOST,
      .hub = FENNELSTOW_PARAKEET_HUB,
      .hub_account = FENNELSTOW_PARAKEET_HUB_ACCOUNT,
      .v3_revision = FENNELSTOW_PARAKEET_V3_REVISION,
  };
}

// With a mirror, the first model's base is the mirror's origin plus a fixed path, and v3_revision
// is not used. Without one it is a hub address ending in "/resolve/" and the revision. The second
// model comes from the hub in both cases.
std::vector<ModelSpec> make_catalogue(const DownloadHosts& hosts) {
  // The mirror serves the same files as the hub repository of that name.
  const std::string v3_base = hosts.v3_mirror.empty()
                                  ? hub_base(hosts, "parakeet-tdt-0.6b-v3-onnx", hosts.v3_revision)
                                  : origin(hosts.v3_mirror) + "/models/parakeet-tdt-0.6b-v3-onnx";
  // No artifact here sets sha256, so the digest stays unset and the exact size is what identifies
  // a complete file.
  return {
      ModelSpec{
          .name = "parakeet-tdt-0.6b-v3-int8",
          .speed = "Ultra Fast (v3)",
          .description = "Real time on M4 Max, latest version with int8 quantization",
          .base_url = v3_base,
          .artifacts = {{"encoder-model.int8.onnx", 652'183'999},
                        {"decoder_joint-model.int8.onnx", 18'202'004},
                        {"nemo128.onnx", 139'764},
                        {"vocab.txt", 93'939}},
          .size_mb = 670,
          .quantization = QuantizationType::int8,
      },
      ModelSpec{
          .name = "parakeet-tdt-0.6b-v2-int8",
          .speed = "Fast (v2)",
          .description = "Previous version with int8 quantization, good balance of speed and accuracy",
          .base_url = hub_base(hosts, "parakeet-tdt-0.6b-v2-onnx", "0bbb45a3365852604aef28b538a8f066f4ccaa85"),
          .artifacts = {{"encoder-model.int8.onnx", 652'184'014},
                        {"decoder_joint-model.int8.onnx", 8'998'286},
                        {"nemo128.onnx", 139'764},
                        {"vocab.txt", 9'384}},
          .size_mb = 661,
          .quantization = QuantizationType::int8,
      },
  };
}

// Built on the first call; the language makes that initialisation happen once even with concurrent
// callers. The reference stays valid until static objects are destroyed at exit.
const std::vector<ModelSpec>& catalogue() {
  static const std::vector<ModelSpec> CATALOGUE = make_catalogue(default_download_hosts());
  return CATALOGUE;
}

// States without data become a plain string, and states with data become an object with one key
// named after the state, such as {"Downloading":{"progress":42}}. Readers must accept both shapes.
nlohmann::ordered_json ModelStatus::to_json() const {
  using nlohmann::ordered_json;
  switch (kind) {
    case Kind::available: return "Available";
    case Kind::missing: return "Missing";
    case Kind::downloading: {
      ordered_json inner = ordered_json::object();
      inner["progress"] = progress;
      ordered_json out = ordered_json::object();
      out["Downloading"] = std::move(inner);
      return out;
    }
    case Kind::error: {
      ordered_json out = ordered_json::object();
      out["Error"] = error;
      return out;
    }
    case Kind::corrupted: {
      ordered_json inner = ordered_json::object();
      inner["file_size"] = file_size;
      inner["expected_min_size"] = expected_min_size;
      ordered_json out = ordered_json::object();
      out["Corrupted"] = std::move(inner);
      return out;
    }
  }
  // Reached only when kind holds a value outside the enumerators.
  return "Missing";
}

// Doubled braces in the format strings print as single ones. The error text goes through
// debug_text before it is placed between the parentheses.
std::string ModelStatus::debug() const {
  switch (kind) {
    case Kind::available: return "Available";
    case Kind::missing: return "Missing";
    case Kind::downloading: return std::format("Downloading {{ progress: {} }}", progress);
    case Kind::error: return std::format("Error({})", common::debug_text(error));
    case Kind::corrupted:
      return std::format("Corrupted {{ file_size: {}, expected_min_size: {} }}", file_size, expected_min_size);
  }
  return "Missing";
}

nlohmann::ordered_json ModelInfo::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = name;
  out["path"] = path.string();
  out["size_mb"] = size_mb;
  out["quantization"] = to_string(quantization);
  out["speed"] = speed;
  out["status"] = status.to_json();
  out["description"] = description;
  return out;
}

// The initialisers are positional and must follow the field order of ModelInfo. Name, speed and
// description are all strings, so swapping them would still compile.
ModelInfo model_info(const ModelSpec& spec, const fs::path& path, ModelStatus status) {
  return ModelInfo{spec.name, path, spec.size_mb, spec.quantization, spec.speed, std::move(status), spec.description};
}

// Checks in list order and stops at the first failure. The error_code overload reports a missing
// file as an error text instead of throwing. An empty artifact list succeeds.
std::expected<void, std::string> validate_model_directory(const fs::path& directory,
                                                          std::span<const ArtifactSpec> artifacts) {
  for (const auto& artifact : artifacts) {
    std::error_code ec;
    const auto size = fs::file_size(directory / artifact.name, ec);
    if (ec) {
      return std::unexpected(
          std::format("Failed to read {} metadata: {} (os error {})", artifact.name, ec.message(), ec.value()));
    }
    // A longer file fails as well as a shorter one.
    if (size != artifact.size) {
      return std::unexpected(
          std::format("{} has {} bytes, expected exactly {} bytes", artifact.name, size, artifact.size));
    }
  }
  return {};
}

}  // namespace app_lib::parakeet_engine
