/*
 * Opens or creates the notebook database from a passphrase, as one coroutine that holds
 * VAULT_OPERATION from its first await to its end. Control passes through checks that each return
 * early with a text, then a blocking open, then the filling in of defaults. The opened manager is
 * published in the application state only as the last step, so other code does not see a
 * half-prepared vault through that slot. The passphrase moves from the string argument into locked
 * memory on the way, and the string is wiped.
 */
#include "database/unlock.h"

#include <format>
#include <optional>
#include <system_error>
#include <utility>

#include "common/data_file.h"
#include "common/private_files.h"
#include "confidential_security/dump_protection.h"
#include "confidential_security/locked_bytes.h"
#include "database/manager.h"
#include "runtime/blocking.h"

namespace app_lib::database {

runtime::AsyncMutex VAULT_OPERATION;

namespace {

// Holds a reference, so the string must outlive this object. Copying is deleted to keep one owner
// for the wipe.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { now(); }
  void now() noexcept {
    // Wiping comes before clear(), which sets the size to zero and would leave nothing to
    // overwrite. A second call, as from the destructor after an explicit now(), finds an empty
    // string and does no harm.
    confidential_security::wipe(text_.data(), text_.size());
    text_.clear();
    text_.shrink_to_fit();
  }

 private:
  std::string& text_;
};

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> confidential_unlock_vault(UnlockContext context,
                                                                                    std::string passphrase) {
  WipeOnExit wipe_argument(passphrase);
  runtime::MutexGuard vault_guard = co_await VAULT_OPERATION.lock();

  // Tested under the lock: of two unlocks started together, the second waits and then finds the
  // first one's state. It succeeds without its passphrase being compared.
  if (context.app_state != nullptr && context.app_state->try_get()) co_return std::expected<void, std::string>{};

  auto dumps_off = context.disable_dumps ? context.disable_dumps() : confidential_security::disable_process_dumps();
  if (!dumps_off) co_return std::unexpected(std::move(dumps_off.error()));

  auto dir = context.app_data_dir ? context.app_data_dir()
                                  : std::expected<std::filesystem::path, std::string>(std::unexpect, "");
  if (!dir) co_return failure(kCannotLocateNotebook);
  // Private to this user: the notebook, its journals and the models live here.
  if (common::private_files::create_directories(*dir)) co_return failure(kCannotCreateNotebookDir);
  const std::filesystem::path path = *dir / kNotebookFileName;

  if (passphrase.empty()) co_return failure(kEnterPassphrase);
  if (passphrase.size() > kMaxPassphraseBytes) co_return failure(kInvalidPassphraseLength);

  // Declared after the guard, so released before it on every path.
  auto locked = confidential_security::LockedBytes::create(std::string_view(passphrase));
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  wipe_argument.now();

  // Never through a link (a dangling one would make SQLite create the
  // notebook wherever it points) and never a pipe (SQLite would wait on it
  // for ever): refused before SQLite sees the path.
  if (auto checked = common::data_file::check_regular_or_absent(path); !checked) {
    co_return std::unexpected(std::format("{}: {}", kNotebookNotAFile, checked.error()));
  }

  PoolOptions pool_options = context.pool_options;
  // The lambda captures by reference. That holds because the coroutine stays suspended, with these
  // locals alive in its frame, until the blocking call is over.
  auto opened = co_await runtime::spawn_blocking([&path, &locked, &pool_options] {
    return DatabaseManager::open_encrypted(path, locked->bytes(), pool_options);
  });
  // Two layers of failure: the outer one is the blocking call itself, the inner one the result of
  // opening. Only the inner one can mean a wrong key.
  if (!opened) co_return failure(kCouldNotOpenNotebook);
  if (!*opened) co_return failure(opened->error().is_wrong_key() ? kWrongPassphrase : kCouldNotOpenNotebook);
  DatabaseManager manager = std::move(**opened);

  auto defaults = co_await initialize_vault_defaults(manager.pool(), context.recommend_notes_model);
  if (!defaults) {
    auto pool = manager.pool();
    (void)co_await runtime::spawn_blocking([pool] { pool->close(); });
    co_return std::unexpected(std::move(defaults.error()));
  }

  if (context.app_state != nullptr) context.app_state->manage(std::make_shared<AppState>(AppState{std::move(manager)}));
  co_return std::expected<void, std::string>{};
}

}  // namespace app_lib::database
