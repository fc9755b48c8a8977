/*
 * Exercises the SQLite connection pool and the sealed-secret box against real files in a temporary
 * directory. The pool tests borrow a connection, run raw SQL through its handle and judge by
 * SQLite's result codes. A connection goes back when its Conn is destroyed or released, and
 * several tests set the pool size to 1 so that the next taker must get the same handle. The budget
 * tests share one process-wide callback counter. The last two tests work on sealed text and the
 * key file directly, and end by checking that the pool refuses a bad key file.
 */
#include "database/pool.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/random.h"
#include "database/secrets.h"

namespace database {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test its own directory, with a random name so that parallel runs do not meet, and
// removes it whole afterwards, including the files that SQLite and the pool put beside the
// database.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pool-test-" + core::RandomHex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Runs `sql` and returns SQLite's result code.
int Sql(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Returns the first column of the first row as text, or "" when there is no row. The text is
// copied before sqlite3_finalize, which frees the memory behind the column pointer. The query must
// not yield NULL, for which SQLite returns a null pointer.
std::string One(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  // ASSERT_EQ would not compile in a function that returns a value. After a failed prepare `stmt`
  // stays null; stepping it gives an error code, so the result is "".
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  return out;
}

// A statement that runs for as long as nobody interrupts it.
constexpr const char* kEndless =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";

TEST_F(PoolTest, OpensWithTheDaemonSettingsAndMakesAPrivateKeyFile) {
  std::string path = File("vestoria.db");
  auto pool = Pool::Open(path);
  Conn conn = pool->Take();
  // WAL mode is stored in the database file, but the busy timeout belongs to a single connection,
  // so the second check shows that the lent connection itself was set up.
  EXPECT_EQ(One(conn.Raw(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(One(conn.Raw(), "PRAGMA busy_timeout"), "10000");
  EXPECT_EQ(sqlite3_db_readonly(conn.Raw(), "main"), 0);
  EXPECT_EQ(pool->Options().size, 100u);

  struct stat st {};
  ASSERT_EQ(::stat(KeyFilePath(path).c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Sealed under the first pool and opened under the second, which works only if both got the same
  // key from the file.
  std::string sealed = conn.Secrets().Seal("k", "p");
  conn.Release();
  // The connection has gone back and the pool is dropped, so the next Open has only the files to
  // go by.
  pool.reset();

  // The key is made once; a second open reads the same one.
  auto again = Pool::Open(path);
  EXPECT_EQ(again->Take().Secrets().Open(sealed, "p"), "k");
}

TEST_F(PoolTest, URINamesAreAccepted) {
  // The key file's name must come from the path inside the URI: the database is uri.db and its key
  // uri.db.key, without the "file:" prefix or the query part.
  std::string path = "file:" + File("uri.db") + "?cache=private";
  auto pool = Pool::Open(path);
  // The temporary Conn lives to the end of the full expression, so the connection stays lent while
  // the statement runs.
  EXPECT_EQ(Sql(pool->Take().Raw(), "CREATE TABLE t(x)"), SQLITE_OK);
  EXPECT_TRUE(fs::exists(File("uri.db")));
  EXPECT_TRUE(fs::exists(File("uri.db.key")));
}

// Each case must throw from Open itself, not from the first statement of some later taker, and
// must name the path exactly as it was given, URI form included.
TEST_F(PoolTest, UnusableFilesFailAtOpenNamingTheFile) {
  std::string not_db = File("not.db");
  // 4096 bytes without SQLite's header: opening the handle succeeds, and the failure shows only
  // when the content is read.
  std::ofstream(not_db) << std::string(4096, 'x');

  // A healthy database with one page of the table's b-tree overwritten.
  std::string damaged = File("damaged.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(damaged.c_str(), &db), SQLITE_OK);
    // 2000 rows of 100 characters fill at least 195 pages of 1024 bytes. The junk goes to offset
    // 10240, the eleventh page, so the header and the schema on the first page stay intact and
    // only a look at the content finds the damage.
    Sql(db, "PRAGMA page_size=1024; CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
            "SELECT i + 1 FROM n LIMIT 2000) INSERT INTO t SELECT printf('%0100d', i) FROM n;");
    // Closed first, so that the whole database is in the file before a page is overwritten behind
    // SQLite's back.
    sqlite3_close(db);
    int fd = ::open(damaged.c_str(), O_WRONLY);
    std::string junk(1024, '\x5a');
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 1024 * 10), ssize_t(junk.size()));
    ::close(fd);
  }

  std::string locked = File("locked.db");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(locked.c_str(), &holder), SQLITE_OK);
  // The transaction stays open until `holder` is closed after the loop. In the default
  // rollback-journal mode an exclusive lock keeps readers out as well as writers.
  ASSERT_EQ(Sql(holder, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)"), SQLITE_OK);

  // mode=ro does not create a file, so the next line makes one; otherwise this case would fail for
  // a missing file instead of a read-only one.
  std::string read_only = "file:" + File("ro.db") + "?mode=ro";
  { sqlite3* db = nullptr; sqlite3_open(File("ro.db").c_str(), &db); Sql(db, "CREATE TABLE t(x)"); sqlite3_close(db); }

  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {not_db, "file is not a database"},
      {damaged, "the database is damaged"},
      {locked, "database is locked"},
      {read_only, "the file is read-only"},
      {File("missing-dir/x.db"), "unable to open database file"},
  };
  for (const Case& c : cases) {
    PoolOptions options;
    // With the default of 10000 ms the locked case would hold up the test for ten seconds.
    options.busy_timeout = core::kMillisecond * 50;
    try {
      Pool::Open(c.path, options);
      // ADD_FAILURE records the failure without throwing or returning, so the remaining cases
      // still run.
      ADD_FAILURE() << c.path << " opened";
    } catch (const core::Error& e) {
      EXPECT_THAT(e.what(), StartsWith("opening database " + c.path + ": ")) << c.path;
      EXPECT_THAT(e.what(), HasSubstr(c.want)) << c.path;
    }
  }
  sqlite3_close(holder);
}

// Twelve threads share six connections, so takers have to wait for one and the lent ones compete
// for SQLite's single write lock. No insert may fail for that, and all 12 * 150 = 1800 rows must
// arrive.
TEST_F(PoolTest, ConcurrentWritersThroughThePool) {
  PoolOptions options;
  options.size = 6;
  auto pool = Pool::Open(File("w.db"), options);
  ASSERT_EQ(Sql(pool->Take().Raw(), "CREATE TABLE t(thread INTEGER, i INTEGER)"), SQLITE_OK);
  constexpr int kThreads = 12;
  constexpr int kRows = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it; the rest is captured by reference,
    // which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        Conn conn = pool->Take();
        std::string sql = fmt::format("INSERT INTO t VALUES ({}, {})", t, i);
        if (Sql(conn.Raw(), sql.c_str()) != SQLITE_OK) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // An upper bound, not an exact count: how many connections get opened depends on how the threads
  // happen to overlap.
  EXPECT_LE(pool->OpenCount(), 6u);
  EXPECT_EQ(One(pool->Take().Raw(), "SELECT count(*) FROM t"), std::to_string(kThreads * kRows));
}

TEST_F(PoolTest, CancelInterruptsTheRunningStatement) {
  auto pool = Pool::Open(File("c.db"));
  auto [ctx, cancel] = core::WithCancel(core::Background());
  Conn conn = pool->Take(ctx);
  std::thread canceller([&, cancel = cancel] {
    // Gives the statement time to start. If the cancel came first, the test would still hold,
    // since statements begun after it are interrupted too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  EXPECT_EQ(Sql(conn.Raw(), kEndless), SQLITE_INTERRUPT);
  canceller.join();
  // The request's later statements fail too, not just the running one.
  EXPECT_EQ(Sql(conn.Raw(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 1000) "
                            "SELECT count(*) FROM n"),
            SQLITE_INTERRUPT);
}

TEST_F(PoolTest, LateCancelNeverReachesTheNextTaker) {
  PoolOptions options;
  options.size = 1;  // the second taker gets the very same connection
  auto pool = Pool::Open(File("late.db"), options);
  auto [first_ctx, cancel_first] = core::WithCancel(core::Background());
  sqlite3* first_db = nullptr;
  {
    Conn conn = pool->Take(first_ctx);
    first_db = conn.Raw();
  }
  Conn second = pool->Take();
  // Without this check the test could pass on a different connection and prove nothing.
  ASSERT_EQ(second.Raw(), first_db);
  // The first context ends after its connection was lent to a second taker, whose statements must
  // go on undisturbed.
  cancel_first();
  EXPECT_EQ(Sql(second.Raw(), "CREATE TABLE t(x)"), SQLITE_OK);
  EXPECT_EQ(One(second.Raw(), "SELECT count(*) FROM t"), "0");

  // Nor does a cancel that came in while the first taker held it.
  second.Release();
  auto [third_ctx, cancel_third] = core::WithCancel(core::Background());
  {
    Conn conn = pool->Take(third_ctx);
    // The connection goes back at the closing brace with its context already ended. The INSERT
    // below runs on the same connection and would be interrupted if that state stayed with it.
    cancel_third();
  }
  EXPECT_EQ(Sql(pool->Take().Raw(), "INSERT INTO t VALUES (1)"), SQLITE_OK);
}

TEST_F(PoolTest, WaitingForAConnection) {
  PoolOptions options;
  options.size = 1;
  auto pool = Pool::Open(File("wait.db"), options);
  Conn held = pool->Take();
  // When the wait of 20 ms runs out, the result is empty rather than an exception.
  EXPECT_FALSE(pool->TryTake(core::Background(), core::kMillisecond * 20));

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    // Given back when the thread's function ends, which lets the main thread take it again below.
    Conn c = pool->Take();
    got = true;
  });
  // Time for the waiter to reach Take. A slow start of the thread cannot make the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got);
  held.Release();
  waiter.join();
  EXPECT_TRUE(got);

  // With the only connection held again, Take(ctx) can end only through the cancel.
  held = pool->Take();
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_THROW(pool->Take(ctx), core::Error);
  canceller.join();
  EXPECT_THROW(pool->Take(ctx), core::Error);  // already ended: at once
}

// Process-wide and not reset: the first test to use it expects 0 and then 1, the later one
// compares with the value it read beforehand.
int exhausted_calls = 0;
void CountExhausted() { ++exhausted_calls; }

TEST_F(PoolTest, AStepBudgetStopsLongStatementsAndLockWaits) {
  PoolOptions options;
  options.size = 2;
  auto pool = Pool::Open(File("deadline.db"), options);
  ASSERT_EQ(Sql(pool->Take().Raw(), "CREATE TABLE t(x)"), SQLITE_OK);
  {
    Conn conn = pool->Take();
    // Counting an empty table stays far below 100000 steps and leaves the callback uncalled; the
    // endless query uses them up, and the callback runs once.
    conn.LimitSteps(100000, &CountExhausted);
    EXPECT_EQ(Sql(conn.Raw(), "SELECT count(*) FROM t"), SQLITE_OK);  // a short one runs
    EXPECT_EQ(exhausted_calls, 0);
    EXPECT_EQ(Sql(conn.Raw(), kEndless), SQLITE_INTERRUPT);
    EXPECT_EQ(exhausted_calls, 1);
  }
  // A writer holds the lock: with a budget the other fails at once
  // instead of waiting out the busy timeout.
  Conn writer = pool->Take();
  // IMMEDIATE takes the write lock at once, without waiting for a first write.
  ASSERT_EQ(Sql(writer.Raw(), "BEGIN IMMEDIATE"), SQLITE_OK);
  {
    Conn other = pool->Take();
    other.LimitSteps(1000000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Sql(other.Raw(), "INSERT INTO t VALUES (1)"), SQLITE_BUSY);
    // One second lies well below the busy timeout of 10000 ms, so passing means that the lock was
    // not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  // Ends the transaction before the connection goes back, so that it carries no write lock into
  // the pool.
  ASSERT_EQ(Sql(writer.Raw(), "ROLLBACK"), SQLITE_OK);
  writer.Release();
  // Back in the pool, the connections have no budget left, and wait for
  // locks again.
  Conn a = pool->Take(), b = pool->Take();
  EXPECT_EQ(One(a.Raw(), "PRAGMA busy_timeout"), "10000");
  EXPECT_EQ(One(b.Raw(), "PRAGMA busy_timeout"), "10000");
  EXPECT_EQ(Sql(a.Raw(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 300000) "
                         "SELECT count(*) FROM n"),
            SQLITE_OK);
  EXPECT_EQ(Sql(b.Raw(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 300000) "
                         "SELECT count(*) FROM n"),
            SQLITE_OK);
}

TEST_F(PoolTest, TakeIdleNeverOpensNorWaits) {
  PoolOptions options;
  options.size = 1;
  auto pool = Pool::Open(File("idle.db"), options);
  std::optional<Conn> first = pool->TakeIdle(core::Background());
  ASSERT_TRUE(first);  // the checking connection is idle after Open
  // The pool's only connection is lent, so the result is empty at once instead of after a wait.
  EXPECT_FALSE(pool->TakeIdle(core::Background()));
  first.reset();
  // The temporary gives the connection straight back, so the throw below is due to the ended
  // context and not to the lack of an idle connection.
  EXPECT_TRUE(pool->TakeIdle(core::Background()));
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  EXPECT_THROW(pool->TakeIdle(ctx), core::Error);
}

// A thread finds the connection it gave back, not the one another thread
// gave back after it.
TEST_F(PoolTest, TakeIdleGivesAThreadItsOwnConnectionBack) {
  PoolOptions options;
  options.size = 2;
  auto pool = Pool::Open(File("own.db"), options);
  Conn mine = pool->Take();
  sqlite3* mine_db = mine.Raw();
  std::optional<Conn> other = pool->Take();
  sqlite3* other_db = other->Raw();
  ASSERT_NE(mine_db, other_db);
  { Conn gone = std::move(mine); }
  // The join fixes the order: both are idle before the loop starts and this one came in last, so a
  // plain last-in, first-out choice would lend `other_db`.
  std::thread([&] { other.reset(); }).join();  // returned last, elsewhere
  // Each pass gives the connection back from this thread, so the second pass must find it again.
  for (int i = 0; i < 2; ++i) {
    std::optional<Conn> again = pool->TakeIdle(core::Background());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Raw(), mine_db);
  }
  // Held, it is not there: the other one is lent.
  std::optional<Conn> held = pool->TakeIdle(core::Background());
  std::optional<Conn> second = pool->TakeIdle(core::Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Raw(), other_db);
}

TEST_F(PoolTest, TakeIdleWithABudgetStopsOnTheEndOfItsContext) {
  PoolOptions options;
  options.size = 1;
  auto pool = Pool::Open(File("idle_budget.db"), options);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  {
    // The budget is so large that the cancel after 20 ms comes first.
    std::optional<Conn> conn = pool->TakeIdle(ctx, 1000000000);
    ASSERT_TRUE(conn);
    // With a budget, a statement that meets a lock fails at once instead of waiting.
    EXPECT_EQ(One(conn->Raw(), "PRAGMA busy_timeout"), "0");
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancel();
    });
    EXPECT_EQ(Sql(conn->Raw(), kEndless), SQLITE_INTERRUPT);
    canceller.join();
    EXPECT_EQ(Sql(conn->Raw(), kEndless), SQLITE_INTERRUPT);  // the next one stops too
  }
  // Back in the pool, the connection neither remembers that context nor
  // keeps the budget's busy timeout for a taker without one.
  std::optional<Conn> plain = pool->TakeIdle(core::Background());
  ASSERT_TRUE(plain);
  EXPECT_EQ(One(plain->Raw(), "PRAGMA busy_timeout"), "10000");
  EXPECT_EQ(Sql(plain->Raw(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 300000) "
                              "SELECT count(*) FROM n"),
            SQLITE_OK);
  // The pool has one connection, so the next TakeIdle would come back empty while this one is
  // held.
  plain.reset();
  // A budget on a background context: nothing to poll, the budget alone.
  std::optional<Conn> bg = pool->TakeIdle(core::Background(), 100000, &CountExhausted);
  ASSERT_TRUE(bg);
  // Read just before use, because an earlier test may have raised the counter.
  int before = exhausted_calls;
  EXPECT_EQ(Sql(bg->Raw(), kEndless), SQLITE_INTERRUPT);
  EXPECT_EQ(exhausted_calls, before + 1);
}

TEST_F(PoolTest, SealedValuesOpenOnlyInTheirPlace) {
  auto box = SecretBox::LoadOrCreate(File("k.key"));
  std::string place = SecretBox::Place("profiles", "api_key", "1");
  std::string sealed = box->Seal("hunter2", place);
  EXPECT_THAT(sealed, StartsWith("vsec1:"));
  EXPECT_NE(box->Seal("hunter2", place), sealed);  // a fresh nonce each time
  EXPECT_EQ(box->Open(sealed, place), "hunter2");
  // Empty text is stored as empty text, and text without the prefix is handed back as it is.
  EXPECT_EQ(box->Seal("", place), "");
  EXPECT_EQ(box->Open("older clear value", place), "older clear value");

  std::string flipped = sealed;
  // The prefix takes indexes 0 to 5, so index 10 is the fifth base64 character, which falls in the
  // fourth byte of the nonce. Another valid letter keeps the base64 well formed, leaving it to the
  // tag check to refuse the text.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // The 7 clear bytes give 12 + 7 + 16 = 35 bytes, or 48 base64 characters. Cutting off 4 leaves
  // 44 characters, or 33 bytes: still decodable and above the 28-byte minimum, so again the tag
  // decides.
  std::string cases[] = {
      flipped,                                  // damaged ciphertext
      sealed.substr(0, sealed.size() - 4),      // truncated
      "vsec1:not base64!",                      // not base64
      "vsec1:",                                 // nothing at all
  };
  for (const std::string& c : cases) EXPECT_EQ(box->Open(c, place), std::nullopt) << c;
  // The key is the right one here, but the row, or the table and column, differ from those the
  // text was sealed for.
  EXPECT_EQ(box->Open(sealed, SecretBox::Place("profiles", "api_key", "2")), std::nullopt);
  EXPECT_EQ(box->Open(sealed, SecretBox::Place("ecdsa_keys", "d", "1")), std::nullopt);
  EXPECT_EQ(SecretBox::Ephemeral()->Open(sealed, place), std::nullopt);
}

TEST_F(PoolTest, KeyFileIsMadeOnceAndKeptPrivate) {
  std::string path = File("race.key");
  constexpr int kThreads = 8;
  // Each thread writes only its own element of a vector that is not resized, so no lock is needed.
  std::vector<std::shared_ptr<const SecretBox>> boxes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { boxes[i] = SecretBox::LoadOrCreate(path); });
  for (auto& t : threads) t.join();
  // A value sealed by one box opens in all the others only if the racing threads ended up with the
  // same key.
  std::string sealed = boxes[0]->Seal("v", "p");
  for (const auto& b : boxes) EXPECT_EQ(b->Open(sealed, "p"), "v");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  // A key file others may read is narrowed on load.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The returned box is dropped; what counts here is the change to the file's mode.
  SecretBox::LoadOrCreate(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(File("bad.key")) << "not a key\n";
  try {
    SecretBox::LoadOrCreate(File("bad.key"));
    ADD_FAILURE() << "loaded a bad key file";
  } catch (const core::Error& e) {
    EXPECT_THAT(e.what(), StartsWith("reading key file " + File("bad.key") + ": not a key file"));
  }
  // The database refuses to open with it rather than making a new key.
  std::string db = File("bad.db");
  // Put where the pool looks for the key of this database, before the database itself exists.
  fs::copy_file(File("bad.key"), KeyFilePath(db));
  EXPECT_THROW(Pool::Open(db), core::Error);
}

}  // namespace
}  // namespace database
