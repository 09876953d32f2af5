#pragma once
// Opening the notebook with the user's passphrase: the body of the front-end
// command confidential_unlock_vault. It also creates a new notebook when no
// file exists yet. Answers nothing on success (the command's JSON null) or
// the text the lock screen shows; "wrong-passphrase" exactly for a wrong key.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "database/app_state.h"
#include "database/defaults.h"
#include "database/pool.h"
#include "runtime/async_mutex.h"

namespace app_lib::database {

// Serialises the notebook operations: unlock, new notebook, lock, the
// restart guard and the update install.
extern runtime::AsyncMutex VAULT_OPERATION;

inline constexpr std::size_t kMaxPassphraseBytes = 4096;

inline constexpr std::string_view kCannotLocateNotebook = "Cannot locate your notebook";
inline constexpr std::string_view kCannotCreateNotebookDir = "Cannot create the notebook directory";
inline constexpr std::string_view kEnterPassphrase = "Enter a passphrase.";
inline constexpr std::string_view kInvalidPassphraseLength = "Invalid passphrase length";
inline constexpr std::string_view kWrongPassphrase = "wrong-passphrase";
inline constexpr std::string_view kCouldNotOpenNotebook = "Could not open your notebook. It may be damaged or unavailable.";
// Followed by what is at the notebook's path instead of a file.
inline constexpr std::string_view kNotebookNotAFile = "Could not open your notebook";

struct UnlockContext {
  AppStateSlot* app_state = nullptr;
  // The application data directory, or why it cannot be resolved.
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  // Empty: confidential_security::disable_process_dumps.
  std::function<std::expected<void, std::string>()> disable_dumps;
  RecommendNotesModel recommend_notes_model;
  PoolOptions pool_options;
};

// Takes VAULT_OPERATION for its whole run. `passphrase` is wiped before it is
// released, on every path.
boost::asio::awaitable<std::expected<void, std::string>> confidential_unlock_vault(UnlockContext context,
                                                                                    std::string passphrase);

}  // namespace app_lib::database
