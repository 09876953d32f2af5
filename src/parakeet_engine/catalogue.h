#pragma once
// The Parakeet model catalogue, the status of a model on disk and the exact
// size check of a model directory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::parakeet_engine {

enum class QuantizationType { fp32, int8 };
std::string_view to_string(QuantizationType type) noexcept;  // "FP32", "Int8"

struct ArtifactSpec {
  std::string name;
  std::uint64_t size = 0;
  // Lower-case hex SHA-256 when pinned; checked after the download.
  std::optional<std::string> sha256{};
};

struct ModelSpec {
  std::string name;
  std::string speed;
  std::string description;
  std::string base_url;  // download base, without a trailing "/"
  std::vector<ArtifactSpec> artifacts;
  std::uint32_t size_mb = 0;
  QuantizationType quantization = QuantizationType::int8;

  // The sum of the artifact sizes.
  std::uint64_t exact_bytes() const noexcept;
};

// Where the catalogue's files come from. The first model is fetched from a
// mirror host when the build names one; without one it comes from the
// model hub, like the second, under its own repository and revision.
struct DownloadHosts {
  std::string v3_mirror;    // origin serving /models/parakeet-tdt-0.6b-v3-onnx; empty: none
  std::string hub;          // the public model hub's origin
  std::string hub_account;  // the account that publishes both repositories
  std::string v3_revision;  // hub revision of the first model's files
};
// The build's settings (cmake/parakeet.cmake).
DownloadHosts default_download_hosts();

// The two supported models, in the order of every model list, with their
// download bases formed from `hosts`.
std::vector<ModelSpec> make_catalogue(const DownloadHosts& hosts);
// make_catalogue(default_download_hosts()), built once.
const std::vector<ModelSpec>& catalogue();

struct ModelStatus {
  enum class Kind { available, missing, downloading, error, corrupted };
  Kind kind = Kind::missing;
  std::uint8_t progress = 0;           // downloading
  std::string error;                   // error
  std::uint64_t file_size = 0;         // corrupted
  std::uint64_t expected_min_size = 0; // corrupted

  static ModelStatus available() { return of(Kind::available); }
  static ModelStatus missing() { return of(Kind::missing); }
  static ModelStatus downloading(std::uint8_t progress) {
    ModelStatus status = of(Kind::downloading);
    status.progress = progress;
    return status;
  }
  static ModelStatus corrupted(std::uint64_t file_size, std::uint64_t expected) {
    ModelStatus status = of(Kind::corrupted);
    status.file_size = file_size;
    status.expected_min_size = expected;
    return status;
  }
  static ModelStatus of(Kind kind) {
    ModelStatus status;
    status.kind = kind;
    return status;
  }

  nlohmann::ordered_json to_json() const;
  // "Missing", "Downloading { progress: 42 }", "Corrupted { file_size: 1, expected_min_size: 2 }".
  std::string debug() const;
  bool operator==(const ModelStatus&) const = default;
};

struct ModelInfo {
  std::string name;
  std::filesystem::path path;
  std::uint32_t size_mb = 0;
  QuantizationType quantization = QuantizationType::int8;
  std::string speed;
  ModelStatus status;
  std::string description;

  nlohmann::ordered_json to_json() const;
};

ModelInfo model_info(const ModelSpec& spec, const std::filesystem::path& path, ModelStatus status);

// Every artifact present with exactly its size; the first failure's text.
std::expected<void, std::string> validate_model_directory(const std::filesystem::path& directory,
                                                          std::span<const ArtifactSpec> artifacts);

}  // namespace app_lib::parakeet_engine
