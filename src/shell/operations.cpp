/*
 * Registers the built-in commands a page can call for its window's focus and title, its one stored
 * preference and the platform name. Handlers that take arguments decode them first, then find the
 * window or store, and stop at the first error. The window commands act on the window the call
 * came from, since no label is read from the arguments. The store commands share one check that
 * runs before the store is looked up.
 */
#include "shell/operations.h"

#include <format>

#include "shell/backend.h"
#include "shell/store.h"

namespace app_lib::shell {

namespace {

// The page may name only the one store file and key it uses.
std::expected<std::shared_ptr<Store>, std::string> page_store(const Call& call, const std::string& path,
                                                              const std::string* key) {
  // A null key means the command names no key, as with save, so just the path is checked. With a
  // key both must match: the right path with another key is refused.
  if (path != kPageStoreFile || (key != nullptr && *key != kPageStoreKey)) {
    return std::unexpected(std::format("command `{}` may not access this store entry", call.command()));
  }
  return call.app().store(path);
}

}  // namespace

void add_shell_operations(CommandRegistry& registry) {
  registry.add_inline("plugin:window|is_focused", [](Call& call) -> CommandResult {
    auto window = call.app().get_window(call.window_label());
    if (!window) return std::unexpected(window_not_found(call.window_label()));
    auto focused = window->is_focused();
    if (!focused) return std::unexpected(focused.error());
    return *focused;
  });

  registry.add_inline("plugin:window|set_title", [](Call& call) -> CommandResult {
    auto title = call.arg<std::string>("title");
    if (!title) return std::unexpected(title.error());
    auto window = call.app().get_window(call.window_label());
    if (!window) return std::unexpected(window_not_found(call.window_label()));
    if (auto done = window->set_title(*title); !done) return std::unexpected(done.error());
    return nullptr;
  });

  registry.add_inline("plugin:store|get", [](Call& call) -> CommandResult {
    auto args = call.decode(Arg<std::string>{"path"}, Arg<std::string>{"key"});
    if (!args) return std::unexpected(args.error());
    auto& [path, key] = *args;
    auto store = page_store(call, path, &key);
    if (!store) return std::unexpected(store.error());
    // An absent key gives JSON null, so the page sees the same result as for a stored null.
    return (*store)->get(key).value_or(nullptr);
  });

  registry.add_inline("plugin:store|set", [](Call& call) -> CommandResult {
    auto args = call.decode(Arg<std::string>{"path"}, Arg<std::string>{"key"}, Arg<nlohmann::ordered_json>{"value"});
    if (!args) return std::unexpected(args.error());
    auto& [path, key, value] = *args;
    auto store = page_store(call, path, &key);
    if (!store) return std::unexpected(store.error());
    (*store)->set(key, std::move(value));
    // The new value is already in the store when saving starts, so an error here reports the
    // write, not a rejected value.
    if (auto saved = (*store)->save(); !saved) return std::unexpected(saved.error());
    return nullptr;
  });

  registry.add_inline("plugin:store|save", [](Call& call) -> CommandResult {
    auto path = call.arg<std::string>("path");
    if (!path) return std::unexpected(path.error());
    auto store = page_store(call, *path, nullptr);
    if (!store) return std::unexpected(store.error());
    if (auto saved = (*store)->save(); !saved) return std::unexpected(saved.error());
    return nullptr;
  });

  registry.add_inline("plugin:os|platform", [](Call&) -> CommandResult { return "linux"; });
}

}  // namespace app_lib::shell
