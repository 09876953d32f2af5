/*
 * Fetches the compose file a deployment names and decides whether the services found serving a
 * model agree on one source. fetch_compose looks in the shared cache by digest, then checks the
 * commit and path, downloads, and stores the text once its digest and encoding pass.
 * agree_on_source works on already parsed pairs and has three outcomes: a source, an error, or an
 * empty optional when no firm answer can be given. The cache is the only state shared between
 * calls, and its mutex guards it.
 */
#include "summary/nearai/model_source.h"

#include <openssl/evp.h>

#include <algorithm>
#include <format>

#include "common/codecs.h"
#include "common/log.h"

namespace app_lib::summary::nearai {

namespace {

constexpr std::string_view kLogTarget = "app_lib::summary::nearai";

bool is_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return common::hex_digit(c) >= 0; });
}

// Accepts a relative path that can be placed in a URL without escaping. The split on slashes
// refuses empty and dot pieces, so "a/b.yml" passes while "a//b.yml" and "a/../b.yml" do not.
bool usable_path(std::string_view file) {
  if (file.empty() || file.size() > 200) return false;
  if (!file.ends_with(".yaml") && !file.ends_with(".yml")) return false;
  if (file.front() == '/') return false;
  for (char c : file) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/';
    if (!ok) return false;
  }
  std::size_t start = 0;
  while (start <= file.size()) {
    // Without a further slash, find gives npos and min turns it into the end of the string. The
    // next start is then one past the size, which ends the loop.
    const std::size_t end = std::min(file.find('/', start), file.size());
    const std::string_view piece = file.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    start = end + 1;
  }
  return true;
}

// The 32 digest bytes become 64 hex digits, the length fetch_compose demands of the expected
// digest.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return common::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string weights_at(const evidence::ModelService& service) {
  return service.revision ? std::format("{} at {}", service.weights, *service.revision)
                          : std::format("{} at no fixed version", service.weights);
}

}  // namespace

nlohmann::ordered_json ModelSource::to_json() const {
  nlohmann::ordered_json out;
  out["service"] = service;
  out["images"] = images;
  out["weights"] = weights;
  // The key stays present as null when no revision is fixed, so readers find the same six keys
  // either way.
  out["revision"] = revision ? nlohmann::ordered_json(*revision) : nlohmann::ordered_json(nullptr);
  out["composeFile"] = compose_file;
  out["commit"] = commit;
  return out;
}

std::expected<std::optional<ModelSource>, std::string> agree_on_source(
    std::vector<std::pair<evidence::Deployment, evidence::ModelService>> pairs, std::optional<std::string> unread,
    std::string_view model) {
  // This must come first, since front() below needs at least one pair. An unread deployment might
  // be the one serving the model, so that case gives no source instead of an error.
  if (pairs.empty()) {
    if (!unread) return std::unexpected(std::format("Nothing running in this enclave serves {}", model));
    common::log::info(kLogTarget, "Could not read every deployment on this host: {}", *unread);
    return std::optional<ModelSource>{};
  }
  // Sorting makes the result independent of input order: the first pair supplies the service name,
  // file and commit, and is named first in a disagreement.
  std::ranges::stable_sort(pairs, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.service < b.second.service;
  });
  // Runs before the weights are compared, so a repeated name gives no source even when its two
  // entries differ in weights.
  if (pairs.size() >= 2) {
    std::vector<std::string_view> names;
    for (const auto& [deployment, service] : pairs) names.push_back(service.service);
    std::ranges::sort(names);
    if (std::ranges::adjacent_find(names) != names.end()) return std::optional<ModelSource>{};
  }
  const auto& [reference_deployment, reference] = pairs.front();
  for (const auto& [deployment, service] : pairs) {
    // Two missing revisions count as equal, but a missing one against a fixed one is a
    // disagreement.
    if (service.weights != reference.weights || service.revision != reference.revision) {
      return std::unexpected(std::format("Two services are serving {} from different weights: {} and {}", model,
                                         weights_at(reference), weights_at(service)));
    }
  }
  // Tested after the comparison on purpose: a conflict among the pairs that were read stands as an
  // error whatever the unread deployment holds.
  if (unread) return std::optional<ModelSource>{};
  ModelSource source{.service = reference.service,
                     .images = {},
                     .weights = reference.weights,
                     .revision = reference.revision,
                     .compose_file = reference_deployment.file,
                     .commit = reference_deployment.commit};
  for (const auto& [deployment, service] : pairs) source.images.push_back(service.image);
  // unique drops only neighbouring repeats, so the sort has to precede it: b, a, b becomes a, b, b
  // and then a, b.
  std::ranges::sort(source.images);
  source.images.erase(std::unique(source.images.begin(), source.images.end()), source.images.end());
  return std::optional<ModelSource>(std::move(source));
}

namespace remote {

// Returns a copy, which stays valid after the lock is released even if another thread clears the
// map.
std::optional<std::string> ComposeCache::find(const std::string& sha256) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(sha256);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ComposeCache::insert(const std::string& sha256, std::string text) {
  std::lock_guard lock(mutex_);
  // With 64 entries held, the next insert leaves one. This also happens when the key is already
  // present, because the size is tested first.
  if (entries_.size() >= kComposeCacheEntries) entries_.clear();
  entries_.insert_or_assign(sha256, std::move(text));
}

std::size_t ComposeCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

ComposeCache& COMPOSE_CACHE() {
  static ComposeCache cache;
  return cache;
}

// Both parameters are references, so they must outlive the awaitable. The default source is a
// temporary that lasts just for the calling expression, so await the call there instead of storing
// it.
boost::asio::awaitable<std::expected<std::string, ComposeError>> fetch_compose(const evidence::Deployment& deployment,
                                                                              const ComposeSource& source) {
  using Kind = ComposeError::Kind;
  // Lower-casing gives one cache key per digest and matches the form compared after the download.
  const std::string expected = common::ascii_lower(deployment.file_sha256);
  if (auto hit = source.cache->find(expected)) co_return std::move(*hit);
  if (deployment.commit.size() != 40 || !is_hex(deployment.commit)) {
    co_return std::unexpected(
        ComposeError{Kind::Invalid, std::format("The deploy log names an unusable commit: {}", deployment.commit)});
  }
  if (!usable_path(deployment.file) || expected.size() != 64 || !is_hex(expected)) {
    co_return std::unexpected(
        ComposeError{Kind::Invalid, std::format("The deploy log names an unusable compose file: {}", deployment.file)});
  }
  auto client = http(source.fetch);
  if (!client) co_return std::unexpected(ComposeError{Kind::Unreachable, std::move(client.error())});
  // kComposeFilesPath begins with a slash, so trailing ones are removed to avoid doubling it.
  std::string base = source.raw_file_base;
  while (base.ends_with('/')) base.pop_back();
  const std::string url = std::format("{}{}/{}/{}", base, kComposeFilesPath, deployment.commit, deployment.file);
  auto response = co_await get(*client, url);
  if (!response) co_return std::unexpected(ComposeError{Kind::Unreachable, std::move(response.error())});
  auto body = body_within(std::move(*response), kComposeBodyLimit);
  if (!body) co_return std::unexpected(ComposeError{Kind::Unreachable, std::move(body.error())});
  // The status is not examined here. An error page that source.fetch lets through fails this
  // comparison and is reported as Invalid.
  if (sha256_hex(*body) != expected) {
    co_return std::unexpected(ComposeError{
        Kind::Invalid,
        std::format("{} at {} is not the file the enclave signed for", deployment.file, deployment.commit)});
  }
  if (!common::is_valid_utf8(*body)) {
    co_return std::unexpected(ComposeError{Kind::Invalid, std::format("{} is not text", deployment.file)});
  }
  // Stores a copy before the body is moved out; swapping these two steps would cache a moved-from
  // string.
  source.cache->insert(expected, *body);
  co_return std::move(*body);
}

}  // namespace remote

}  // namespace app_lib::summary::nearai
