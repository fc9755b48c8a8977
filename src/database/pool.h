// A pool of SQLite connections to one database file.
//
// Every connection is opened read-write (created when missing), with URI
// file names accepted, in SQLite's multi-thread mode (a connection is used by
// one thread at a time; the pool hands each to one taker), in write-ahead-log
// mode and with a busy timeout of 10 s. Connections are opened on demand, up
// to the pool's size; the daemon's pool holds 100, the shard cache's 10.
//
// Opening checks the file at once, so that a database that cannot be used
// fails with a message naming the file instead of failing on the first save:
// read-only files, files that are not SQLite, damaged files and files locked
// by another process are refused.
//
// Each connection carries the mapper's statement cache and the codec that
// seals its secret fields, with the key file beside the database.
//
// A connection taken with a Context is interrupted (sqlite3_interrupt) when
// that context ends while the connection is held. The hook is removed, and
// waited for when it is running, before the connection goes back to the
// pool, so a late cancel never interrupts another request's statement.
// TakeIdle with a step budget reads the context's end flag in the progress
// handler instead: the same SQLITE_INTERRUPT, without a hook per take.
//
// Thread safety: Pool is thread-safe. A Conn is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"

struct sqlite3;

namespace orvane {
class Conn;
}

namespace database {

class SecretBox;
class Pool;

// The settings of a pool.
struct PoolOptions {
  // How many connections may be open at once. REQUIRES: size >= 1.
  size_t size = 100;
  // How long a statement waits for a lock held by another connection.
  core::Duration busy_timeout = core::kSecond * 10;
  // The key file of secret columns; empty: KeyFilePath of the database
  // file, or a key kept in memory only for an in-memory database (whose
  // rows die with it). Ignored when secrets is set.
  std::string key_file;
  // Seals secret columns; null: loaded (or created) from key_file. Tests
  // pass their own.
  std::shared_ptr<const SecretBox> secrets;
};

// A connection lent by a Pool; goes back to it when destroyed (or on
// Release). Movable, not copyable. An empty Conn (default or moved-from)
// holds nothing.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Release(); }

  // The SQLite handle; valid until Release. REQUIRES: *this holds one.
  sqlite3* Raw() const;
  // The mapper's view of the same connection (its statement cache lives
  // as long as the connection); what the models' functions take.
  // REQUIRES: *this holds one.
  orvane::Conn& Orvane() const;
  operator orvane::Conn&() const { return Orvane(); }  // NOLINT: implicit on purpose
  explicit operator bool() const { return db_ != nullptr; }

  // Until Release, the statements on this connection stop with
  // SQLITE_INTERRUPT once they have run about `steps` virtual-machine steps
  // between them (calling `on_exhausted` first, when given), and one that
  // meets another connection's lock fails at once with SQLITE_BUSY instead
  // of waiting out the busy timeout: for a taker that must not hold its
  // thread long. Steps, unlike time, do not grow with the machine's load.
  // REQUIRES: *this holds one.
  void LimitSteps(int64_t steps, void (*on_exhausted)() = nullptr);

  // The sealer of this database's secret columns (never null while held).
  const SecretBox& Secrets() const;

  // Gives the connection back: first removes (and waits out) the cancel
  // hook, then rolls back a transaction left open, then returns it to the
  // pool. Nothing happens on an empty Conn.
  void Release() noexcept;

  struct Slot;  // the pool's bookkeeping of one connection; opaque

 private:
  friend class Pool;
  Conn(Pool* pool, Slot* slot, sqlite3* db, core::AfterFuncHandle interrupt)
      : pool_(pool), slot_(slot), db_(db), interrupt_(std::move(interrupt)) {}
  Pool* pool_ = nullptr;
  Slot* slot_ = nullptr;
  sqlite3* db_ = nullptr;
  core::AfterFuncHandle interrupt_;
  std::optional<core::Context> polled_;  // keeps the end flag of TakeIdle's ctx alive
};

class Pool {
 public:
  // Opens the database at `path` (a file name, or a "file:" URI) and checks
  // it with one connection. Throws core::Error naming the path, "opening
  // database <path>: ...", when the file cannot be opened, is read-only, is
  // not a database, is damaged or is locked (after the busy timeout), or when
  // the key file of secrets cannot be read or made.
  static std::unique_ptr<Pool> Open(std::string_view path, PoolOptions options = {});

  // Closes every connection. REQUIRES: every Conn has been released.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Every Take lends the connection this thread gave back last when that is
  // idle (its pages and statements are then in this processor's cache),
  // else the one given back last.
  //
  // Lends a connection, waiting without limit for one to be free; while it
  // is held, the end of `ctx` interrupts its running statement. Throws
  // ctx's error when ctx ends while waiting, and the "opening database"
  // errors when a new connection cannot be opened.
  Conn Take(const core::Context& ctx);
  // Lends a connection without a cancel hook (start-up, migrations).
  Conn Take() { return Take(core::Background()); }

  // As Take, but gives up after `timeout` and returns nullopt then. Throws
  // as Take.
  std::optional<Conn> TryTake(const core::Context& ctx, core::Duration timeout);

  // Lends a connection only when one is idle: never opens one and never
  // waits. Throws ctx's error when ctx has ended.
  std::optional<Conn> TakeIdle(const core::Context& ctx);
  // TakeIdle, then LimitSteps(steps, on_exhausted) on the connection. The
  // end of ctx is not hooked but read by the budget's progress handler,
  // which stops the running statement with SQLITE_INTERRUPT as the hook
  // would (under a budget no statement runs long or waits for a lock).
  std::optional<Conn> TakeIdle(const core::Context& ctx, int64_t steps, void (*on_exhausted)() = nullptr);

  const std::string& Path() const;
  const PoolOptions& Options() const;
  // Connections open right now (held or idle).
  size_t OpenCount() const;

 private:
  friend class Conn;
  struct Rep;
  explicit Pool(std::unique_ptr<Rep> rep);
  void Return(Conn::Slot* slot) noexcept;
  Conn Lend(const core::Context& ctx, Conn::Slot* slot);
  std::unique_ptr<Rep> rep_;
};

// The key file that protects the secret columns of the database file
// `db_file` (a plain file name, as SQLite resolved it): "<db_file>.key",
// beside it.
std::string KeyFilePath(std::string_view db_file);

}  // namespace database
