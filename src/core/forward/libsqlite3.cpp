// The SQLite entry points this program calls, bound to libsqlite3.so.0 on
// first use. Linked in, SQLite's tables cost every start some 1,600
// relocations and its system-call table some twenty symbol lookups, while only
// the daemon and the commands that open the database use it. A function
// missing here is a link error; add it with FORWARD.
#include <sqlite3.h>

#include <cstdarg>

#include "core/forward/forward.h"

#define FORWARD(ret, name, params, args) CORE_FORWARD("libsqlite3.so.0", ret, name, params, args)

// Library settings. Variadic, so bound by hand, for the options that take
// one int (the only ones this program sets).
extern "C" int sqlite3_config(int op, ...) {
  using Config = int (*)(int, ...);
  static const auto config = reinterpret_cast<Config>(core::forward::Resolve("libsqlite3.so.0", "sqlite3_config"));
  va_list args;
  va_start(args, op);
  int value = va_arg(args, int);
  va_end(args);
  return config(op, value);
}

// Connections.
FORWARD(int, sqlite3_open, (const char* path, sqlite3** db), (path, db))
FORWARD(int, sqlite3_open_v2, (const char* path, sqlite3** db, int flags, const char* vfs), (path, db, flags, vfs))
FORWARD(int, sqlite3_close, (sqlite3 * db), (db))
FORWARD(int, sqlite3_close_v2, (sqlite3 * db), (db))
FORWARD(int, sqlite3_busy_timeout, (sqlite3 * db, int ms), (db, ms))
FORWARD(int, sqlite3_extended_result_codes, (sqlite3 * db, int on), (db, on))
FORWARD(int, sqlite3_get_autocommit, (sqlite3 * db), (db))
FORWARD(int, sqlite3_db_readonly, (sqlite3 * db, const char* name), (db, name))
FORWARD(sqlite3_filename, sqlite3_db_filename, (sqlite3 * db, const char* name), (db, name))
FORWARD(void, sqlite3_interrupt, (sqlite3 * db), (db))
FORWARD(void, sqlite3_progress_handler, (sqlite3 * db, int steps, int (*callback)(void*), void* arg),
        (db, steps, callback, arg))
FORWARD(int, sqlite3_trace_v2,
        (sqlite3 * db, unsigned mask, int (*callback)(unsigned, void*, void*, void*), void* arg),
        (db, mask, callback, arg))
FORWARD(int, sqlite3_exec,
        (sqlite3 * db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg, char** error),
        (db, sql, callback, arg, error))

// Errors.
FORWARD(const char*, sqlite3_errmsg, (sqlite3 * db), (db))
FORWARD(const char*, sqlite3_errstr, (int code), (code))

// Statements.
FORWARD(int, sqlite3_prepare_v2,
        (sqlite3 * db, const char* sql, int n, sqlite3_stmt** stmt, const char** tail),
        (db, sql, n, stmt, tail))
FORWARD(int, sqlite3_prepare_v3,
        (sqlite3 * db, const char* sql, int n, unsigned int flags, sqlite3_stmt** stmt, const char** tail),
        (db, sql, n, flags, stmt, tail))
FORWARD(int, sqlite3_step, (sqlite3_stmt * stmt), (stmt))
FORWARD(int, sqlite3_reset, (sqlite3_stmt * stmt), (stmt))
FORWARD(int, sqlite3_finalize, (sqlite3_stmt * stmt), (stmt))
FORWARD(int, sqlite3_clear_bindings, (sqlite3_stmt * stmt), (stmt))
FORWARD(int, sqlite3_bind_parameter_count, (sqlite3_stmt * stmt), (stmt))
FORWARD(int, sqlite3_bind_null, (sqlite3_stmt * stmt, int i), (stmt, i))
FORWARD(int, sqlite3_bind_int, (sqlite3_stmt * stmt, int i, int v), (stmt, i, v))
FORWARD(int, sqlite3_bind_int64, (sqlite3_stmt * stmt, int i, sqlite3_int64 v), (stmt, i, v))
FORWARD(int, sqlite3_bind_double, (sqlite3_stmt * stmt, int i, double v), (stmt, i, v))
FORWARD(int, sqlite3_bind_text,
        (sqlite3_stmt * stmt, int i, const char* text, int n, void (*free)(void*)), (stmt, i, text, n, free))
FORWARD(int, sqlite3_bind_text64,
        (sqlite3_stmt * stmt, int i, const char* text, sqlite3_uint64 n, void (*free)(void*), unsigned char encoding),
        (stmt, i, text, n, free, encoding))
FORWARD(int, sqlite3_bind_blob64,
        (sqlite3_stmt * stmt, int i, const void* data, sqlite3_uint64 n, void (*free)(void*)),
        (stmt, i, data, n, free))

// Result columns.
FORWARD(int, sqlite3_column_count, (sqlite3_stmt * stmt), (stmt))
FORWARD(const char*, sqlite3_column_name, (sqlite3_stmt * stmt, int i), (stmt, i))
FORWARD(int, sqlite3_column_type, (sqlite3_stmt * stmt, int i), (stmt, i))
FORWARD(sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt * stmt, int i), (stmt, i))
FORWARD(double, sqlite3_column_double, (sqlite3_stmt * stmt, int i), (stmt, i))
FORWARD(const unsigned char*, sqlite3_column_text, (sqlite3_stmt * stmt, int i), (stmt, i))
FORWARD(const void*, sqlite3_column_blob, (sqlite3_stmt * stmt, int i), (stmt, i))
FORWARD(int, sqlite3_column_bytes, (sqlite3_stmt * stmt, int i), (stmt, i))
