// An outside SQLCipher client, as a database tool would be: keys the
// notebook at argv[1] with the passphrase argv[2], puts it in
// write-ahead-log mode without automatic checkpoints, runs the statements
// argv[3], prints "written" and waits to be killed, so that its log stays
// beside the notebook unmerged.
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 3;
  if (sqlite3_key(db, argv[2], static_cast<int>(std::strlen(argv[2]))) != SQLITE_OK) return 4;
  char* error = nullptr;
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=0", static_cast<const char*>(argv[3])}) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, error != nullptr ? error : "failed");
      return 5;
    }
  }
  std::printf("written\n");
  std::fflush(stdout);
  // Never closed: a close would merge the log into the file.
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  _exit(0);
}
