// The database step of the bare servers beside which the daemon benchmarks
// measure Fetch.Caves: the daemon's own query on the daemon's own database
// file, prepared once per thread, stepped to its last row.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace daemon_peer {

// Set from the command line before serving; no query while db_path is null.
inline const char* db_path = nullptr;
inline const char* db_query = nullptr;

inline void RunQuery() {
  if (db_path == nullptr) return;
  thread_local sqlite3* db = nullptr;
  thread_local sqlite3_stmt* stmt = nullptr;
  if (db == nullptr) {
    // As the daemon sets the library up (orvane::SetUpLibrary).
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;
    if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db, db_query, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", db_path, sqlite3_errmsg(db));
      std::exit(1);
    }
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
  }
  sqlite3_reset(stmt);
}

}  // namespace daemon_peer
