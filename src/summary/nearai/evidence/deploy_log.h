#pragma once
// The deploy manager's log: its one canonical byte form, the check of its
// hash, nonce, quote binding and manager image, and its replay into the
// deployments still running at its end. Pure functions.
#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace app_lib::summary::nearai::evidence {

inline constexpr std::string_view kManagerImagePrefix = "nearaidev/compose-manager@sha256:";

// Appends the canonical form: no white space, object members sorted by the
// bytes of their keys, integers within 64 bits in plain decimal, other
// numbers in their shortest round-trip form with a fraction or exponent
// (2.0, 100.0, 1e16), strings with only '"', '\\' and control characters
// escaped (\b \t \n \f \r, else \u00xx in lower case).
void canonical_json(const nlohmann::ordered_json& value, std::string& out);
void canonical_json(const nlohmann::json& value, std::string& out);

// One compose file at one revision. Ordered by commit, file, then digest,
// byte by byte.
struct Deployment {
  std::string commit;
  std::string file;
  std::string file_sha256;

  auto operator<=>(const Deployment&) const = default;
  bool operator==(const Deployment&) const = default;
};

// A deployment that started every service of its file; `stopped` names the
// services later entries stopped one by one.
struct WholeFile {
  Deployment deployment;
  std::size_t index = 0;  // position of its "compose_up" in the log
  std::set<std::string> stopped;

  bool operator==(const WholeFile&) const = default;
};

struct Running {
  std::map<std::string, std::pair<std::size_t, Deployment>> by_service;
  std::map<std::string, WholeFile> by_file;

  bool operator==(const Running&) const = default;
};

struct DeployLogCheck {
  std::size_t actions = 0;
  bool measured_manager = false;  // the last manager that started is a measured one
};

// The distinct "nearaidev/compose-manager@sha256:" + 64 hex digit images
// named in the application compose text, sorted by bytes.
std::vector<std::string> measured_manager_images(std::string_view app_compose);

// Errors, in order: "Attestation actions hash is not valid hex" / "... has
// the wrong length", "The deploy log does not match its hash", the same two
// for "deploy log nonce", "The deploy log was not produced for this
// request", "The deploy log is not bound to its quote", "The deploy log does
// not record the deploy manager starting", "An unexpected deploy manager
// ran: {image}".
std::expected<DeployLogCheck, std::string> check_compose_manager(std::span<const nlohmann::ordered_json> actions,
                                                                 std::string_view actions_hash,
                                                                 std::string_view log_nonce,
                                                                 std::span<const std::uint8_t> manager_report_data,
                                                                 std::span<const std::uint8_t> nonce,
                                                                 std::span<const std::string> measured_images);

// The same over a deploy-log record with `actions` (a JSON array or a list
// of JSON values), `actions_hash` and `nonce` members.
template <class Attestation>
  requires requires(const Attestation& a) {
    a.actions;
    a.actions_hash;
    a.nonce;
  }
std::expected<DeployLogCheck, std::string> check_compose_manager(const Attestation& attestation,
                                                                 std::span<const std::uint8_t> manager_report_data,
                                                                 std::span<const std::uint8_t> nonce,
                                                                 std::span<const std::string> measured_images) {
  std::span<const nlohmann::ordered_json> actions;
  if constexpr (std::same_as<std::remove_cvref_t<decltype(attestation.actions)>, nlohmann::ordered_json>) {
    if (attestation.actions.is_array()) {
      actions = attestation.actions.template get_ref<const nlohmann::ordered_json::array_t&>();
    }
  } else {
    actions = attestation.actions;
  }
  return check_compose_manager(actions, attestation.actions_hash, attestation.nonce, manager_report_data, nonce,
                               measured_images);
}

// Replays a whole deploy log; entries it cannot use are passed over.
Running running_services(std::span<const nlohmann::ordered_json> actions);

// What "compose_down" takes down: the named services (also marked stopped
// in every whole file), or with no names the whole `file` and every service
// started from it.
void forget(Running& running, std::span<const std::string> services, std::optional<std::string_view> file);

// Appends the services started one by one after `whole_file` was started,
// in name order.
void redeployed_after(const Running& running, const WholeFile& whole_file, std::vector<std::string>& names);

}  // namespace app_lib::summary::nearai::evidence
