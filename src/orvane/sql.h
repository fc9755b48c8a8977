// The thin SQLite layer under the mapper: bound values, trusted SQL text, a
// result row, and a connection with its bounded statement cache.
//
// sqlite3.h stays out of this header; only the handle types are declared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane {

// One value bound to a "?" placeholder or read back for comparison: NULL, a
// 64-bit integer, a 64-bit real, text or a blob. Booleans bind as 1 and 0,
// every integer width as a 64-bit integer (an unsigned value above INT64_MAX
// keeps its bit pattern), times as RFC 3339 text with nanoseconds, an absent
// optional as NULL. Thread safety: a value type.
class SqlValue {
 public:
  using Rep = std::variant<std::monostate, int64_t, double, std::string, std::vector<std::byte>>;

  SqlValue() = default;
  SqlValue(std::nullptr_t) {}                            // NOLINT: implicit on purpose
  SqlValue(bool b) : v_(int64_t{b ? 1 : 0}) {}            // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  SqlValue(I i) : v_(static_cast<int64_t>(i)) {}          // NOLINT
  SqlValue(double d) : v_(d) {}                           // NOLINT
  SqlValue(float f) : v_(static_cast<double>(f)) {}       // NOLINT
  SqlValue(std::string s) : v_(std::move(s)) {}           // NOLINT
  SqlValue(std::string_view s) : v_(std::string(s)) {}    // NOLINT
  SqlValue(const char* s) : v_(std::string(s)) {}         // NOLINT
  SqlValue(std::vector<std::byte> b) : v_(std::move(b)) {}  // NOLINT
  SqlValue(const core::Time& t);                          // NOLINT
  template <class T>
  SqlValue(const std::optional<T>& o) {                   // NOLINT
    if (o) *this = SqlValue(*o);
  }

  bool IsNull() const { return v_.index() == 0; }
  const Rep& Get() const { return v_; }
  // The form shown in debug logs: NULL, 5, 1.5, "text", x'0a0b'.
  std::string DebugString() const;

  bool operator==(const SqlValue& o) const = default;

 private:
  Rep v_;
};

// SQL text that the program wrote itself. Built implicitly only from string
// literals (character arrays), so a value from outside cannot become SQL
// text by accident; those travel as SqlValue arguments. Trusted() is for text
// the program assembles from its own constants and escaped identifiers.
class RawSql {
 public:
  template <size_t N>
  RawSql(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit on purpose
  // `text` must hold no value taken from outside the program.
  static RawSql Trusted(std::string text) { return RawSql(std::move(text), 0); }
  const std::string& Text() const { return text_; }
  std::string Take() && { return std::move(text_); }

 private:
  RawSql(std::string text, int) : text_(std::move(text)) {}
  std::string text_;
};

class Conn;
class SecretCodec;

// The current result row of a running statement, lent to a row callback for
// the duration of the call. Columns count from 0. Not thread-safe.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* stmt, const Conn* conn = nullptr) : stmt_(stmt), conn_(conn) {}
  int ColumnCount() const;
  bool ColumnIsNull(int i) const;
  int64_t ColumnInt64(int i) const;
  double ColumnDouble(int i) const;
  std::string ColumnText(int i) const;  // NULL reads as ""
  std::vector<std::byte> ColumnBlob(int i) const;
  std::string ColumnName(int i) const;
  // The column as a time: NULL, and text that is no RFC 3339 time (the
  // fraction optional), give nullopt. Never fails.
  std::optional<core::Time> ColumnTime(int i) const;
  sqlite3_stmt* Handle() const { return stmt_; }
  // The connection running the statement; nullptr for a bare statement.
  const Conn* Connection() const { return conn_; }

 private:
  sqlite3_stmt* stmt_;
  const Conn* conn_;
};

// Called once per result row; throwing stops the statement and the
// exception is the statement's result.
using ResultFn = std::function<void(Stmt&)>;

// Sets the SQLite library up for this process; every connection is opened
// after it. It keeps no memory statistics (nothing reads them, and they
// take one process-wide lock on every allocation of every connection, a
// lock the socket threads would share). Once per process; does nothing
// when SQLite has already been started.
void SetUpLibrary();

// One SQLite connection with its prepared-statement cache (one statement per
// distinct SQL text, least recently used evicted beyond the capacity).
// Not thread-safe: one thread uses a connection at a time (Interrupt aside).
class Conn {
 public:
  static constexpr size_t kDefaultStatementCacheCapacity = 128;

  // Opens (creating when missing) the database file at `path`; ":memory:"
  // gives a private in-memory database. Throws core::Error
  // "opening database <path>: <sqlite message>".
  static std::unique_ptr<Conn> Open(const std::string& path);
  // Adopts an open handle; `owned` makes the destructor close it.
  // REQUIRES: db != nullptr.
  Conn(sqlite3* db, bool owned);
  // Finalizes the cached statements; closes the handle when owned.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* Handle() const;
  // Bounds the cache (at least 1); evicts the oldest idle statements now.
  void SetStatementCacheCapacity(size_t n);
  size_t StatementCacheCapacity() const;
  // Statements held by the cache now.
  size_t StatementCacheSize() const;
  // Statements prepared over the connection's life (a cache hit prepares none).
  uint64_t PreparedCount() const;
  // Makes a running statement fail soon with SQLITE_INTERRUPT. Thread-safe.
  void Interrupt();
  // The codec that seals and opens the secret fields stored over this
  // connection (set once, by whoever opens it, before it is used); without
  // one, secrets are refused on save and read as stored.
  void SetSecretCodec(std::shared_ptr<const SecretCodec> codec);
  const SecretCodec* Codec() const;

  // Prepares (or takes from the cache), binds and steps `sql`, calling `fn`
  // per row. Throws core::Error with SQLite's message and the SQL text;
  // "statement has trailing bytes" for a text holding a second statement.
  // Prefer Context::ExecRaw, which logs and is the mapper's entry point.
  void Run(std::string_view sql, const ResultFn& fn, const std::vector<SqlValue>& args);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace orvane
