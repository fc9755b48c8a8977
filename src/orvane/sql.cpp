/*
 * Runs SQL text on one SQLite connection. Conn::Run looks the text up in a hash index, prepares it
 * on a miss, binds the SqlValue arguments, steps the statement and lends the current row to the
 * callback as a Stmt. Conn::Rep holds the state these steps share: the handle, the statements in a
 * list ordered by last use, and the index that points into that list. A statement is marked busy
 * while its Run is in progress, which keeps eviction and nested calls away from it. Failures to
 * prepare, bind or step leave as core::Error with the SQL text in the message.
 */
#include "orvane/sql.h"

#include <sqlite3.h>

#include <cassert>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <list>
#include <unordered_map>

#include <fmt/format.h>

#include "core/error.h"

namespace orvane {

// The time is held as text from here on, so two times compare equal when their formatted forms
// match.
SqlValue::SqlValue(const core::Time& t) : v_(t.Format3339Nano()) {}

std::string SqlValue::DebugString() const {
  struct V {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return fmt::format("\"{}\"", s); }
    std::string operator()(const std::vector<std::byte>& b) const {
      std::string out = "x'";
      for (std::byte c : b) out += fmt::format("{:02x}", static_cast<unsigned>(c));
      return out + "'";
    }
  };
  return std::visit(V{}, v_);
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }
bool Stmt::ColumnIsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
int64_t Stmt::ColumnInt64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Stmt::ColumnDouble(int i) const { return sqlite3_column_double(stmt_, i); }
std::string Stmt::ColumnText(int i) const {
  // The text is fetched before its size: sqlite3_column_text may convert the value, and
  // sqlite3_column_bytes then gives the length of the converted form. Using that length also keeps
  // NUL bytes inside the text.
  const unsigned char* t = sqlite3_column_text(stmt_, i);
  if (t == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}
std::vector<std::byte> Stmt::ColumnBlob(int i) const {
  const void* b = sqlite3_column_blob(stmt_, i);
  size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt_, i));
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both read as an
  // empty vector; ColumnIsNull tells them apart.
  if (b == nullptr) return {};
  const auto* first = static_cast<const std::byte*>(b);
  return std::vector<std::byte>(first, first + n);
}
std::string Stmt::ColumnName(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}
std::optional<core::Time> Stmt::ColumnTime(int i) const {
  if (ColumnIsNull(i)) return std::nullopt;
  const unsigned char* t = sqlite3_column_text(stmt_, i);
  if (t == nullptr) return std::nullopt;
  return core::Time::TryParse3339(
      std::string_view(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, i))));
}

namespace {

// A prepared statement with the text it was made from. While in_use is set, a Run is stepping the
// statement, so EvictIdle passes over it and another Run on the same text prepares its own.
struct Cached {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// The cache's key hash. Texts run to hundreds of bytes and one is hashed
// per statement: four independent lanes of 8-byte words take about half
// the instructions of std::hash. A collision costs only a compare.
struct TextHash {
  // Copying with memcpy allows a word to be read at an address that is not 8-byte aligned.
  static uint64_t Load(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  static uint64_t Step(uint64_t lane, uint64_t w) { return std::rotl(lane ^ w, 29) * 0x9E3779B97F4A7C15ull; }
  // The length is mixed into the first lane, so texts that differ just by the zero padding of the
  // last word still start apart. For 45 bytes, one round takes 32 bytes, one step takes 8 into a,
  // and the last 5 go zero-padded into b.
  size_t operator()(std::string_view s) const noexcept {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t a = 0x243F6A8885A308D3ull ^ n, b = 0x13198A2E03707344ull, c = 0xA4093822299F31D0ull,
             d = 0x082EFA98EC4E6C89ull;
    for (; n >= 32; p += 32, n -= 32) {
      a = Step(a, Load(p));
      b = Step(b, Load(p + 8));
      c = Step(c, Load(p + 16));
      d = Step(d, Load(p + 24));
    }
    for (; n >= 8; p += 8, n -= 8) a = Step(a, Load(p));
    if (n > 0) {
      uint64_t w = 0;
      std::memcpy(&w, p, n);
      b = Step(b, w);
    }
    uint64_t h = a ^ std::rotl(b, 17) ^ std::rotl(c, 31) ^ std::rotl(d, 47);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 29;
    return static_cast<size_t>(h);
  }
};

// Only blanks and comments may follow the one statement of a text.
bool OnlyBlanks(const char* p) {
  while (*p != '\0') {
    if (std::isspace(static_cast<unsigned char>(*p))) {
      ++p;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p != '\0' && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* end = std::strstr(p + 2, "*/");
      if (end == nullptr) return false;
      p = end + 2;
    } else {
      // A spare semicolon ends up here too: "SELECT 1;;" leaves ";" as its tail and is refused.
      return false;
    }
  }
  return true;
}

}  // namespace

struct Conn::Rep {
  sqlite3* db = nullptr;
  bool owned = false;
  size_t capacity = kDefaultStatementCacheCapacity;
  uint64_t prepared = 0;
  std::list<Cached> lru;  // most recently used first
  // The keys are views of Cached::sql inside the list nodes. List nodes do not move, not even when
  // spliced to the front, so keys and iterators hold until the node is erased.
  std::unordered_map<std::string_view, std::list<Cached>::iterator, TextHash> index;
  std::shared_ptr<const SecretCodec> codec;

  // sqlite3_errmsg describes the most recent call on the handle, so this has to be built before
  // the statement is reset or finalized.
  core::Error SqliteError(std::string_view sql) const {
    return core::Errorf("sqlite: {} (in \"{}\")", sqlite3_errmsg(db), sql);
  }

  sqlite3_stmt* Prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                &tail);
    if (rc != SQLITE_OK) throw SqliteError(sql);
    ++prepared;
    // sql is not NUL-terminated in general; copy the tail to check it.
    std::string rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
    if (!OnlyBlanks(rest.c_str())) {
      sqlite3_finalize(stmt);
      throw core::Errorf("statement has trailing bytes (in \"{}\")", sql);
    }
    // Blanks or comments alone prepare without an error but yield no statement.
    if (stmt == nullptr) {
      throw core::Errorf("empty statement (in \"{}\")", sql);
    }
    return stmt;
  }

  // Walks from the least recently used end. Busy statements stay, so the cache can remain above
  // its capacity until a later call finds them idle.
  void EvictIdle() {
    for (auto it = lru.end(); lru.size() > capacity && it != lru.begin();) {
      --it;
      if (it->in_use) continue;
      // The index entry goes first, because its key views the text that erasing the list node
      // frees.
      index.erase(it->sql);
      sqlite3_finalize(it->stmt);
      it = lru.erase(it);
    }
  }
};

void SetUpLibrary() {
  // SQLITE_MISUSE when the library was started before: the statistics are
  // then kept, which costs only speed.
  static const int rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)rc;
}

std::unique_ptr<Conn> Conn::Open(const std::string& path) {
  SetUpLibrary();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied before the close, which frees the handle it lives in. A failed open
    // usually still yields a handle that must be closed.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw core::Errorf("opening database {}: {}", path, msg);
  }
  return std::make_unique<Conn>(db, true);
}

Conn::Conn(sqlite3* db, bool owned) : rep_(std::make_unique<Rep>()) {
  assert(db != nullptr);
  rep_->db = db;
  rep_->owned = owned;
}

Conn::~Conn() {
  // Statements are finalized before the close; sqlite3_close_v2 would otherwise keep the database
  // open until the last one is gone.
  for (Cached& c : rep_->lru) sqlite3_finalize(c.stmt);
  if (rep_->owned) sqlite3_close_v2(rep_->db);
}

sqlite3* Conn::Handle() const { return rep_->db; }

void Conn::SetStatementCacheCapacity(size_t n) {
  rep_->capacity = n < 1 ? 1 : n;
  rep_->EvictIdle();
}
size_t Conn::StatementCacheCapacity() const { return rep_->capacity; }
size_t Conn::StatementCacheSize() const { return rep_->lru.size(); }
uint64_t Conn::PreparedCount() const { return rep_->prepared; }
void Conn::Interrupt() { sqlite3_interrupt(rep_->db); }

namespace {

int Bind(sqlite3_stmt* stmt, int i, const SqlValue& v) {
  struct B {
    sqlite3_stmt* s;
    int i;
    int operator()(std::monostate) const { return sqlite3_bind_null(s, i); }
    int operator()(int64_t x) const { return sqlite3_bind_int64(s, i, x); }
    int operator()(double x) const { return sqlite3_bind_double(s, i, x); }
    int operator()(const std::string& x) const {
      // SQLITE_STATIC makes SQLite keep this pointer instead of copying, so the arguments must
      // stay in place until finish clears the bindings.
      return sqlite3_bind_text64(s, i, x.data(), x.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    int operator()(const std::vector<std::byte>& x) const {
      // A non-null pointer even for an empty blob, so it binds as '' not NULL.
      static const char kEmpty = 0;
      const void* p = x.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(x.data());
      return sqlite3_bind_blob64(s, i, p, x.size(), SQLITE_STATIC);
    }
  };
  return std::visit(B{stmt, i}, v.Get());
}

}  // namespace

void Conn::Run(std::string_view sql, const ResultFn& fn, const std::vector<SqlValue>& args) {
  Rep& r = *rep_;
  sqlite3_stmt* stmt = nullptr;
  Cached* cached = nullptr;
  auto found = r.index.find(sql);
  // A callback that runs the same text again finds the entry busy and takes the other branch,
  // since resetting the shared statement would disturb the outer loop.
  if (found != r.index.end() && !found->second->in_use) {
    r.lru.splice(r.lru.begin(), r.lru, found->second);
    cached = &*found->second;
    stmt = cached->stmt;
  } else {
    stmt = r.Prepare(sql);
    if (found == r.index.end()) {
      r.lru.push_front(Cached{std::string(sql), stmt, false});
      r.index.emplace(r.lru.front().sql, r.lru.begin());
      cached = &r.lru.front();
      r.EvictIdle();
    }
    // else: the cached one is busy in an outer call on this text; this one
    // is used once and finalized.
  }
  if (cached) cached->in_use = true;
  auto finish = [&] {
    // The reset ends the execution, and clearing the bindings drops the pointers into args before
    // the caller may free them.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (cached) {
      cached->in_use = false;
    } else {
      sqlite3_finalize(stmt);
    }
  };
  try {
    // SQLite would treat a missing argument as NULL without complaint, so the counts are compared
    // first.
    if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(stmt)) {
      throw core::Errorf("sqlite: {} arguments for {} parameters (in \"{}\")", args.size(),
                         sqlite3_bind_parameter_count(stmt), sql);
    }
    for (size_t i = 0; i < args.size(); ++i) {
      // SQLite numbers parameters from 1, so args[0] binds to parameter 1.
      if (Bind(stmt, static_cast<int>(i + 1), args[i]) != SQLITE_OK) throw r.SqliteError(sql);
    }
    Stmt row(stmt, this);
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        // With an empty callback the rows are stepped over and dropped, and the statement still
        // runs to its end.
        if (fn) fn(row);
        continue;
      }
      if (rc == SQLITE_DONE) break;
      throw r.SqliteError(sql);
    }
  } catch (...) {
    finish();
    r.EvictIdle();
    throw;
  }
  finish();
  // The statement is idle again, so a cache that had to exceed its capacity can shrink now.
  r.EvictIdle();
}

}  // namespace orvane

namespace orvane {
void Conn::SetSecretCodec(std::shared_ptr<const SecretCodec> codec) { rep_->codec = std::move(codec); }
// A borrowed pointer, null until a codec is set; the connection's own reference keeps it alive.
const SecretCodec* Conn::Codec() const { return rep_->codec.get(); }
}  // namespace orvane
