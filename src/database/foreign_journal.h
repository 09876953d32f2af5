#pragma once
// Before the notebook is opened for real: whether the write-ahead log
// ("-wal") beside it is its own. SQLite replays whatever "-wal" lies beside a
// database, whichever database wrote it, and checkpoints it into the file;
// the application itself never writes one, so a log there comes from outside
// (a restored or synced folder, a database tool), and one written for another
// notebook would ruin this one.
//
// The judgement: the notebook and its log are copied into a private folder
// beside it, and that copy is opened with the key, checkpointed (so every
// page the log would bring lands in the copy's file) and checked: every
// page's authentication code under this notebook's key and salt
// (cipher_integrity_check) and the structure (quick_check). A copy that
// checks clean means the log is the notebook's own; one that is worse than
// the notebook alone means it is not.
#include <expected>
#include <filesystem>
#include <span>

#include "database/manager.h"

namespace app_lib::database {

// Success: no log there, an empty one, the notebook's own (left in place to
// be replayed), or a foreign one, now kept as "<name>.corrupt-<time>" with
// the "-shm" index beside it, so the notebook opens as its own file has it.
// A failure leaves every file as it was: a wrong key (SQLite's code 26) when
// neither the notebook nor its copy with the log opens under `key`; a refusal
// naming the log when it could not be judged or kept aside.
std::expected<void, OpenError> keep_foreign_wal_aside(const std::filesystem::path& notebook,
                                                      std::span<const std::byte> key);

}  // namespace app_lib::database
