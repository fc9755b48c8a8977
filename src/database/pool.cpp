#include "database/pool.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "database/secrets.h"
#include "orvane/orvane.h"

namespace database {

struct Conn::Slot {
  sqlite3* db = nullptr;
  std::unique_ptr<orvane::Conn> mapped;  // adopts db without owning it
  // Set by the taker's context ending; cleared when the connection is back.
  std::atomic<bool> cancelled{false};
  // What is left of the taker's step budget (Conn::LimitSteps), in looks
  // of the progress handler; negative: none. Set and read on the taker's
  // thread only.
  int64_t looks_left = -1;
  void (*on_exhausted)() = nullptr;
  // The taker's end flag when it is polled here instead of hooked
  // (TakeIdle with a budget); null otherwise.
  const std::atomic<bool>* ended = nullptr;
  int busy_ms = 0;   // the pool's busy timeout
  int busy_now = 0;  // the one SQLite has: set only when it changes
};

struct Pool::Rep {
  std::string path;
  PoolOptions options;
  std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Conn::Slot>> slots;  // every open connection
  std::vector<Conn::Slot*> idle;
  size_t opening = 0;  // connections being opened outside mu
  std::shared_ptr<const orvane::SecretCodec> codec;
};

namespace {

// The connection this thread gave back last (of any pool; only compared).
thread_local const Conn::Slot* returned_here = nullptr;

// Takes the idle connection this thread returned last, else the one
// returned last: a thread that keeps its connection finds its pages and
// statements in its own processor's cache. REQUIRES: r.mu held, r.idle not
// empty. (Templates: Pool::Rep is private.)
template <class Rep>
Conn::Slot* TakeIdleSlot(Rep& r) {
  auto it = std::find(r.idle.begin(), r.idle.end(), returned_here);
  if (it == r.idle.end()) it = r.idle.end() - 1;
  Conn::Slot* slot = *it;
  r.idle.erase(it);
  return slot;
}

// TakeIdleSlot, or null when none is idle. Throws the context's error when
// it has ended.
template <class Rep>
Conn::Slot* PopIdle(Rep& r, const core::Context& ctx) {
  std::lock_guard<std::mutex> lock(r.mu);
  if (auto err = ctx.Err()) throw *err;
  if (r.idle.empty()) return nullptr;
  return TakeIdleSlot(r);
}

// How many virtual-machine steps run between two looks at the cancel flag.
constexpr int kProgressSteps = 64;

int CancelledHandler(void* p) {
  auto* slot = static_cast<Conn::Slot*>(p);
  if (slot->cancelled.load(std::memory_order_relaxed)) return 1;
  if (slot->ended != nullptr && slot->ended->load(std::memory_order_relaxed)) return 1;
  if (slot->looks_left < 0) return 0;
  if (slot->looks_left > 0) {
    --slot->looks_left;
    return 0;
  }
  if (slot->on_exhausted != nullptr) slot->on_exhausted();
  return 1;
}

core::Error OpenError(std::string_view path, std::string_view what) {
  return core::Errorf("opening database {}: {}", path, what);
}

core::Error SqliteError(std::string_view path, sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    return OpenError(path, fmt::format("{} (is another program using it?)", msg));
  }
  return OpenError(path, msg);
}

// One statement with at most one result row; its first column as text.
std::optional<std::string> QueryText(sqlite3* db, std::string_view path, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) throw SqliteError(path, db, rc);
  std::optional<std::string> out;
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    out = text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
    rc = sqlite3_step(stmt);
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    core::Error err = SqliteError(path, db, rc);
    sqlite3_finalize(stmt);
    throw err;
  }
  sqlite3_finalize(stmt);
  return out;
}

void Exec(sqlite3* db, std::string_view path, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw SqliteError(path, db, rc);
}

// Seals secret columns with the database's box; the row's table, column
// and key are the associated data.
class BoxCodec final : public orvane::SecretCodec {
 public:
  explicit BoxCodec(std::shared_ptr<const SecretBox> box) : box_(std::move(box)) {}
  std::string Seal(std::string_view table, std::string_view column, std::string_view key,
                   std::string_view plain) const override {
    return box_->Seal(plain, SecretBox::Place(table, column, key));
  }
  std::optional<std::string> Open(std::string_view table, std::string_view column, std::string_view key,
                                  std::string_view stored) const override {
    return box_->Open(stored, SecretBox::Place(table, column, key));
  }

 private:
  std::shared_ptr<const SecretBox> box_;
};

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Opens and sets up one connection. With `check`, also proves that the file
// is a healthy database this process may write: done on the first
// connection, so that the daemon fails at start-up and not on its first save.
sqlite3* OpenConnection(const std::string& path, const PoolOptions& options, bool check) {
  orvane::SetUpLibrary();
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK) throw SqliteError(path, raw, rc);
  sqlite3_extended_result_codes(raw, 1);
  // SQLite falls back to read-only when the file is write-protected.
  if (sqlite3_db_readonly(raw, "main") == 1) {
    throw OpenError(path, "the file is read-only (check its permissions)");
  }
  sqlite3_busy_timeout(raw, int(options.busy_timeout.Milliseconds()));
  if (check) {
    // Reading the schema is the first touch of the file: a file that is not
    // SQLite fails here with "file is not a database".
    QueryText(raw, path, "SELECT count(*) FROM sqlite_master");
  }
  auto mode = QueryText(raw, path, "PRAGMA journal_mode=WAL");
  bool memory = sqlite3_db_filename(raw, "main") == nullptr || *sqlite3_db_filename(raw, "main") == '\0';
  if (!memory && (!mode || *mode != "wal")) {
    throw OpenError(path, fmt::format("cannot use write-ahead logging (journal mode is {:?})", mode.value_or("")));
  }
  if (check) {
    auto verdict = QueryText(raw, path, "PRAGMA quick_check(1)");
    if (verdict && *verdict != "ok") {
      throw OpenError(path, fmt::format("the database is damaged ({})", *verdict));
    }
    // Takes the write lock once: a file locked by another process, or one
    // whose folder refuses the log files, fails now.
    Exec(raw, path, "BEGIN IMMEDIATE");
    Exec(raw, path, "ROLLBACK");
  }
  return db.release();
}

// The cancel flag's handler, the mapper's view and the secrets of a new
// connection.
void Attach(Conn::Slot& slot, const std::shared_ptr<const orvane::SecretCodec>& codec, int busy_ms) {
  sqlite3_progress_handler(slot.db, kProgressSteps, &CancelledHandler, &slot);
  slot.busy_ms = busy_ms;
  slot.busy_now = busy_ms;
  slot.mapped = std::make_unique<orvane::Conn>(slot.db, false);
  slot.mapped->SetSecretCodec(codec);
}

}  // namespace

std::string KeyFilePath(std::string_view db_file) { return std::string(db_file) + ".key"; }

Pool::Pool(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

Pool::~Pool() {
  std::lock_guard<std::mutex> lock(rep_->mu);
  assert(rep_->idle.size() == rep_->slots.size() && "every Conn must be released before the pool closes");
  for (auto& slot : rep_->slots) {
    slot->mapped.reset();  // finalizes its statements before the close
    sqlite3_close_v2(slot->db);
  }
}

std::unique_ptr<Pool> Pool::Open(std::string_view path, PoolOptions options) {
  assert(options.size >= 1);
  auto rep = std::make_unique<Rep>();
  rep->path = std::string(path);
  sqlite3* first = OpenConnection(rep->path, options, true);
  std::unique_ptr<sqlite3, DbCloser> guard(first);
  if (!options.secrets) {
    if (!options.key_file.empty()) {
      options.secrets = SecretBox::LoadOrCreate(options.key_file);
    } else {
      const char* file = sqlite3_db_filename(first, "main");
      if (file == nullptr || *file == '\0') {
        options.secrets = SecretBox::Ephemeral();
      } else {
        try {
          options.secrets = SecretBox::LoadOrCreate(KeyFilePath(file));
        } catch (const core::Error& e) {
          throw core::Wrapf(e, "opening database {}", path);
        }
      }
    }
  }
  rep->options = std::move(options);
  rep->codec = std::make_shared<BoxCodec>(rep->options.secrets);
  auto slot = std::make_unique<Conn::Slot>();
  slot->db = guard.release();
  Attach(*slot, rep->codec, int(rep->options.busy_timeout.Milliseconds()));
  rep->idle.push_back(slot.get());
  rep->slots.push_back(std::move(slot));
  return std::unique_ptr<Pool>(new Pool(std::move(rep)));
}

const std::string& Pool::Path() const { return rep_->path; }
const PoolOptions& Pool::Options() const { return rep_->options; }

size_t Pool::OpenCount() const {
  std::lock_guard<std::mutex> lock(rep_->mu);
  return rep_->slots.size();
}

Conn Pool::Take(const core::Context& ctx) {
  auto conn = TryTake(ctx, core::Duration(INT64_MAX));
  assert(conn);
  return std::move(*conn);
}

std::optional<Conn> Pool::TryTake(const core::Context& ctx, core::Duration timeout) {
  Rep& r = *rep_;
  // Registered before the pool's lock is taken: on an ended context the
  // callback runs at once, on this thread.
  auto wake = core::AfterFunc(ctx, [&r] {
    std::lock_guard<std::mutex> l(r.mu);
    r.freed.notify_all();
  });
  bool forever = timeout.Nanoseconds() == INT64_MAX;
  auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::nanoseconds(0) : timeout.Chrono());
  Conn::Slot* slot = nullptr;
  {
    std::unique_lock<std::mutex> lock(r.mu);
    auto ready = [&] {
      return !r.idle.empty() || r.slots.size() + r.opening < r.options.size || ctx.Err().has_value();
    };
    if (forever) {
      r.freed.wait(lock, ready);
    } else if (!r.freed.wait_until(lock, deadline, ready)) {
      return std::nullopt;
    }
    if (auto err = ctx.Err()) throw *err;
    if (!r.idle.empty()) {
      slot = TakeIdleSlot(r);
    } else {
      ++r.opening;
    }
  }
  wake.Stop();
  if (slot == nullptr) {
    // A new connection, opened outside the pool's lock.
    auto owned = std::make_unique<Conn::Slot>();
    try {
      owned->db = OpenConnection(r.path, r.options, false);
    } catch (...) {
      std::lock_guard<std::mutex> lock(r.mu);
      --r.opening;
      r.freed.notify_one();
      throw;
    }
    Attach(*owned, r.codec, int(r.options.busy_timeout.Milliseconds()));
    std::lock_guard<std::mutex> lock(r.mu);
    --r.opening;
    slot = owned.get();
    r.slots.push_back(std::move(owned));
  }
  return Lend(ctx, slot);
}

std::optional<Conn> Pool::TakeIdle(const core::Context& ctx) {
  Conn::Slot* slot = PopIdle(*rep_, ctx);
  if (slot == nullptr) return std::nullopt;
  return Lend(ctx, slot);
}

std::optional<Conn> Pool::TakeIdle(const core::Context& ctx, int64_t steps, void (*on_exhausted)()) {
  Conn::Slot* slot = PopIdle(*rep_, ctx);
  if (slot == nullptr) return std::nullopt;
  // The budget bounds every statement and forbids lock waits, so the
  // progress handler's look at the end flag stops a cancelled one as the
  // interrupt would, without a callback to register and remove.
  slot->ended = ctx.EndedFlag();
  Conn conn(this, slot, slot->db, core::AfterFuncHandle());
  if (slot->ended != nullptr) conn.polled_.emplace(ctx);
  conn.LimitSteps(steps, on_exhausted);
  return conn;
}

Conn Pool::Lend(const core::Context& ctx, Conn::Slot* slot) {
  // sqlite3_interrupt stops the running statement; the flag, read by the
  // progress handler, also stops the ones that follow (an interrupt that
  // lands between two statements is otherwise forgotten).
  if (slot->busy_now != slot->busy_ms) {
    sqlite3_busy_timeout(slot->db, slot->busy_ms);
    slot->busy_now = slot->busy_ms;
  }
  auto interrupt = core::AfterFunc(ctx, [slot] {
    slot->cancelled.store(true, std::memory_order_relaxed);
    sqlite3_interrupt(slot->db);
  });
  return Conn(this, slot, slot->db, std::move(interrupt));
}

void Pool::Return(Conn::Slot* slot) noexcept {
  returned_here = slot;
  std::lock_guard<std::mutex> lock(rep_->mu);
  rep_->idle.push_back(slot);
  rep_->freed.notify_one();
}

Conn::Conn(Conn&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      interrupt_(std::move(other.interrupt_)),
      polled_(std::move(other.polled_)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::exchange(other.pool_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    interrupt_ = std::move(other.interrupt_);
    polled_ = std::move(other.polled_);
  }
  return *this;
}

sqlite3* Conn::Raw() const {
  assert(db_ != nullptr);
  return db_;
}

orvane::Conn& Conn::Orvane() const {
  assert(db_ != nullptr);
  return *slot_->mapped;
}

void Conn::LimitSteps(int64_t steps, void (*on_exhausted)()) {
  assert(db_ != nullptr);
  slot_->looks_left = std::max<int64_t>(steps / kProgressSteps, 0);
  slot_->on_exhausted = on_exhausted;
  if (slot_->busy_now != 0) {
    sqlite3_busy_timeout(db_, 0);  // a lock fails at once
    slot_->busy_now = 0;
  }
}

const SecretBox& Conn::Secrets() const {
  assert(pool_ != nullptr);
  return *pool_->rep_->options.secrets;
}

void Conn::Release() noexcept {
  if (db_ == nullptr) return;
  // First the hook: Stop waits for a running interrupt, so none can land
  // after the connection has a new taker.
  interrupt_.Stop();
  // A statement interrupted just before may leave a transaction open.
  slot_->cancelled.store(false, std::memory_order_relaxed);
  // The busy timeout stays as it is until a taker needs another.
  slot_->looks_left = -1;
  slot_->on_exhausted = nullptr;
  slot_->ended = nullptr;
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  pool_->Return(slot_);
  polled_.reset();
  pool_ = nullptr;
  slot_ = nullptr;
  db_ = nullptr;
}

}  // namespace database
