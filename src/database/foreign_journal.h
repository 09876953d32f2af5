#pragma once
// Before the notebook is opened for real: whether a journal beside it is its
// own. SQLite plays back whatever rollback journal ("-journal") or
// write-ahead log ("-wal") it finds beside a database, whichever database
// wrote it; the pages of another notebook's journal would ruin this one.
// The application itself never uses a write-ahead log, so a "-wal" comes
// only from outside (a restored or synced folder, a database tool); its own
// rollback journal is what a crash in a write leaves.
//
// The judgement: the notebook and the journal are copied into a private
// folder beside it, and that copy is opened with the key (which plays a
// rollback journal back), checkpointed (so every page a log would bring lands
// in the copy's file) and checked: every page's authentication code under
// this notebook's key and salt (cipher_integrity_check) and the structure
// (quick_check). A copy that checks clean means the journal is the notebook's
// own; one that is worse than the notebook alone means it is not.
#include <expected>
#include <filesystem>
#include <span>

#include "database/manager.h"

namespace app_lib::database {

// Success: no journal there, empty ones, the notebook's own (left in place to
// be played back), or a foreign one, now kept as "<name>.corrupt-<time>"
// (a log with its "-shm" index), so the notebook opens as its own file has
// it. A journal SQLite would only delete unread (no journal header) counts as
// foreign, and is kept too. A failure leaves every file as it was: a wrong
// key (SQLite's code 26) when neither the notebook nor its copy with the
// journal opens under `key`; a refusal naming the journal when it could not
// be judged or kept aside. Scratch folders a check cut short by a crash left
// beside the notebook are removed first.
std::expected<void, OpenError> keep_foreign_journals_aside(const std::filesystem::path& notebook,
                                                           std::span<const std::byte> key);

}  // namespace app_lib::database
