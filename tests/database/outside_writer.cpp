// An outside SQLCipher client, as a database tool would be: keys the
// notebook at argv[1] with the passphrase argv[2], runs the statements
// argv[3], prints "written" and waits to be killed, so that what it wrote
// stays in a journal beside the notebook. With argv[4] "wal" (the default)
// the notebook goes into write-ahead-log mode without automatic checkpoints
// and the log stays unmerged; with "rollback" the statements run inside a
// transaction left open, with a page cache so small that changed pages are
// written into the file and their old content waits in the rollback journal.
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const std::string_view mode = argc == 5 ? argv[4] : "wal";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 3;
  if (sqlite3_key(db, argv[2], static_cast<int>(std::strlen(argv[2]))) != SQLITE_OK) return 4;
  std::vector<const char*> statements;
  if (mode == "wal") {
    statements = {"PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=0"};
  } else if (mode == "rollback") {
    statements = {"PRAGMA cache_size=2", "BEGIN"};
  } else {
    return 2;
  }
  statements.push_back(argv[3]);
  char* error = nullptr;
  for (const char* sql : statements) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, error != nullptr ? error : "failed");
      return 5;
    }
  }
  std::printf("written\n");
  std::fflush(stdout);
  // Never closed: a close would merge the log into the file, or roll the
  // transaction back.
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  _exit(0);
}
