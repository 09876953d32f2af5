#pragma once
// Which running services of a deployed compose file serve a model, from
// which pinned image, weights and revision. Pure functions.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::summary::nearai::evidence {

// One service that serves the requested model.
struct ModelService {
  std::string service;
  std::string image;                    // pinned by a SHA-256 digest
  std::string weights;                  // "owner/name"
  std::optional<std::string> revision;  // 40 or 64 hex digits when pinned

  bool operator==(const ModelService&) const = default;
};

// The services of a compose file that run: with `exclude` clear only those
// in `names`, with it set every service but those.
struct ServiceSelection {
  std::vector<std::string> names;
  bool exclude = false;
};

struct FoundServices {
  std::vector<ModelService> found;         // in file order
  std::optional<std::string> unreadable;   // the last running service that may
                                           // serve the model but cannot be read
};

// Errors: those of parse_compose under the label "A deployed compose file",
// "A deployed compose file lists no services", and for the first offending
// service that serves the model "Service {name} serves {model} from an image
// built on the host instead of a pinned one", "... but names no image",
// "... from an unpinned image: {image}", "... from {location}, which the host
// can repoint", "... from {weights}, which does not name a fixed model".
std::expected<FoundServices, std::string> find_model_services(std::string_view compose_text,
                                                              const ServiceSelection& selection,
                                                              std::string_view model);

// An image reference ending in "@sha256:" and 64 hex digits, with no
// variable in it except a "${NAME:-default}" around the whole reference
// whose NAME the host cannot set.
bool digest_pinned(std::string_view image, std::span<const std::string> host_settable);

// The text when it is exactly 40 or 64 hex digits, else nothing.
std::optional<std::string> pinned_revision(std::optional<std::string_view> text);

}  // namespace app_lib::summary::nearai::evidence
