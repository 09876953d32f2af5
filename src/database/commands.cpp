/*
 * Answers small front-end requests about the notebook's folder, its file and its default settings,
 * turning failures into text for the caller. The folder requests resolve the data directory afresh
 * on each call and keep no state. Only the initialization needs an unlocked notebook: it takes the
 * state from the slot, writes the defaults through its pool, then announces them. Paths become
 * text through lossy_utf8, which walks the bytes with utf8_sequence.
 */
#include "database/commands.h"

#include <sys/stat.h>

#include <format>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/private_files.h"
#include "database/manager.h"
#include "database/sqlite.h"

namespace app_lib::database {

namespace {

std::string io_error_text(const std::error_code& ec) { return std::format("{} (os error {})", ec.message(), ec.value()); }

// Length of the valid UTF-8 sequence at the start of `s`, or of the maximal
// invalid prefix (at least 1) negated.
int utf8_sequence(std::string_view s) {
  // Indexes without a bounds check, so s must not be empty; the loop in lossy_utf8 ensures that,
  // and the size test below covers the later bytes.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(0);
  if (b < 0x80) return 1;
  int len = 0;
  // Bounds of the second byte, narrowed for four lead bytes: E0 and F0 would otherwise admit
  // overlong forms, ED the surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    // Minus k covers just the bytes accepted so far: E2 82 41 stops at k = 2 and gives -2, so 41
    // is read afresh as "A"; E0 80 gives -1.
    if (static_cast<std::size_t>(k) >= s.size()) return -k;
    const unsigned char c = at(k);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return -k;
  }
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      // At least one byte is consumed per replacement, so the loop ends. One bad byte becomes
      // three, so the text can outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

std::expected<std::string, std::string> get_database_directory(const AppDataDir& app_data_dir) {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected("Failed to get app data dir: " + dir.error());
  return lossy_utf8(dir->native());
}

std::expected<void, std::string> open_database_folder(const AppDataDir& app_data_dir, const OpenFolder& open) {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected("Failed to get app data dir: " + dir.error());
  std::error_code ec;
  // A failed existence test also answers false; creation is then tried, and its error is the one
  // reported.
  if (!std::filesystem::exists(*dir, ec)) {
    ec = common::private_files::create_directories(*dir);
    if (ec) return std::unexpected("Failed to create directory: " + io_error_text(ec));
  }
  const std::string path = lossy_utf8(dir->native());
  if (auto opened = open(path); !opened) return std::unexpected("Failed to open folder: " + opened.error());
  common::log::info(kCommandsTarget, "Opened database folder: {}", path);
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> initialize_fresh_database(const AppStateSlot& app_state,
                                                                                   RecommendNotesModel recommend,
                                                                                   EmitNullEvent emit) {
  common::log::info(kCommandsTarget, "Initializing fresh database");
  // Held by the coroutine, so the state outlives the wait below.
  std::shared_ptr<AppState> state = app_state.try_get();
  if (!state) {
    const std::string error = protocol_error(kUnlockFirst);
    common::log::error(kCommandsTarget, "Failed to initialize fresh database: {}", error);
    co_return std::unexpected("Failed to initialize database: " + error);
  }
  auto defaults = co_await initialize_vault_defaults(state->db_manager.pool(), std::move(recommend));
  if (!defaults) co_return std::unexpected(std::move(defaults.error()));
  common::log::info(kCommandsTarget, "Fresh database initialized successfully with default models");
  // Sent only once both rows are there. If sending fails they stay, and a repeated call writes
  // nothing new and just sends again.
  if (auto sent = emit(kDatabaseInitializedEvent); !sent) {
    co_return std::unexpected("Failed to emit database-initialized event: " + sent.error());
  }
  co_return std::expected<void, std::string>{};
}

std::expected<bool, std::string> check_first_launch(const AppDataDir& app_data_dir) {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(std::string("failed to get app data dir"));
  const std::filesystem::path path = *dir / kNotebookFileName;
  // Any failure of stat counts as a first launch, a dangling link included.
  struct stat info{};
  // Metadata follows symbolic links, as a plain metadata query does.
  return ::stat(path.c_str(), &info) != 0;
}

}  // namespace app_lib::database
