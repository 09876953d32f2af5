#pragma once
// Where the served model's weights come from: the compose file of every
// running deployment, fetched from the public source repository and taken
// only when its digest is the one the enclave measured, and the agreement of
// all services that serve the model on one set of weights at one revision.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "summary/nearai/evidence/deploy_log.h"
#include "summary/nearai/evidence/model_services.h"
#include "summary/nearai/remote.h"

namespace app_lib::summary::nearai {

struct ModelSource {
  std::string service;
  std::vector<std::string> images;  // sorted byte-wise, no repeats
  std::string weights;
  std::optional<std::string> revision;
  std::string compose_file;
  std::string commit;

  bool operator==(const ModelSource&) const = default;
  // {"service","images","weights","revision","composeFile","commit"}
  nlohmann::ordered_json to_json() const;
};

// "Nothing running in this enclave serves {model}", "Two services are
// serving {model} from different weights: {a} and {b}"; no source (and no
// error) when a deployment is unread or one service name appears twice.
std::expected<std::optional<ModelSource>, std::string> agree_on_source(
    std::vector<std::pair<evidence::Deployment, evidence::ModelService>> pairs, std::optional<std::string> unread,
    std::string_view model);

namespace remote {

inline constexpr std::string_view kRawFileBase = "https://raw.githubusercontent.com";
inline constexpr std::string_view kComposeFilesPath = "/nearai/cvm-compose-files";
inline constexpr std::size_t kComposeBodyLimit = 1u << 20;
inline constexpr std::size_t kComposeCacheEntries = 64;

// Verified compose texts by their SHA-256 (lower-case hex).
class ComposeCache {
 public:
  std::optional<std::string> find(const std::string& sha256) const;
  // At kComposeCacheEntries or more, every entry goes before the insert.
  void insert(const std::string& sha256, std::string text);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
};

ComposeCache& COMPOSE_CACHE();

struct ComposeError {
  enum class Kind { Unreachable, Invalid };
  Kind kind;
  std::string message;
};

struct ComposeSource {
  std::string raw_file_base = std::string(kRawFileBase);
  Options fetch{};
  ComposeCache* cache = &COMPOSE_CACHE();
};

// The compose text of one deployment.
boost::asio::awaitable<std::expected<std::string, ComposeError>> fetch_compose(const evidence::Deployment& deployment,
                                                                              const ComposeSource& source = {});

}  // namespace remote

}  // namespace app_lib::summary::nearai
