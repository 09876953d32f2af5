#pragma once
// From the table to the shell's command registry: argument decoding by the
// table's parameter lists, the decoded arguments as bodies see them, and
// registration in table order.
#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/profile.h"
#include "catalogue/config.h"
#include "feedback/feedback.h"
#include "commands/table.h"
#include "shell/commands.h"
#include "shell/opener.h"
#include "summary/nearai/attest.h"
#include "summary/nearai/models.h"

namespace app_lib::console_utils {
class Console;
class Launcher;
}  // namespace app_lib::console_utils

namespace app_lib::commands {

// What bodies use beyond their call. Holds nothing that refers back to the
// application (the registry that holds it lives in the application).
struct Context {
  std::shared_ptr<console_utils::Launcher> launcher;
  std::shared_ptr<console_utils::Console> console;
  // Where links and folders are handed to the desktop; empty: the
  // desktop's portal on the session bus.
  std::shared_ptr<shell::opener::Opener> link_opener;
  // This machine's total memory in bytes (a new notebook's notes model
  // follows it); empty: read from the system.
  std::function<std::uint64_t()> total_memory_bytes;
  // Where the profile commands and the connection checks send requests.
  api::ServiceTarget profile_service;
  // Where the model catalogues ask; empty: the compiled-in defaults.
  std::shared_ptr<const catalogue::CatalogueConfig> catalogue;
  // Where the private cloud's model list is read.
  summary::nearai::ModelListConfig nearai_model_list;
  // Where send_feedback posts.
  feedback::Options feedback;
  // The private cloud's TEE hosts, Intel, NVIDIA and compose sources (its
  // model list is the one above).
  summary::nearai::NearAiConfig nearai;
};

// The decoded parameters of one call, by key. Asking for a key the entry
// does not have, or for the wrong type, throws (a fault in the body, which
// the shell answers as a failed command).
class Args {
 public:
  Args(std::span<const Param> params, std::vector<std::any> values);

  template <class T>
  const T& get(std::string_view key) const {
    return std::any_cast<const T&>(values_.at(index(key)));
  }
  template <class T>
  T take(std::string_view key) {
    return std::any_cast<T&&>(std::move(values_.at(index(key))));
  }
  // nullopt when the optional argument was absent or null.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const std::any& value = values_.at(index(key));
    if (!value.has_value()) return std::nullopt;
    return std::any_cast<const T&>(value);
  }
  template <class T>
  std::shared_ptr<T> state(std::string_view key) const {
    return std::any_cast<const std::shared_ptr<T>&>(values_.at(index(key)));
  }

 private:
  std::size_t index(std::string_view key) const;

  std::span<const Param> params_;
  std::vector<std::any> values_;
};

// The context's opener, else the desktop portal.
shell::opener::Opener& desktop_opener(const Context& context);

// Decodes every parameter in order; the first failure is the shell's
// argument or state error text.
std::expected<Args, std::string> decode(const shell::Call& call, std::span<const Param> params);

// Adds every table entry, in table order.
void register_commands(shell::CommandRegistry& registry, std::shared_ptr<const Context> context);

}  // namespace app_lib::commands
