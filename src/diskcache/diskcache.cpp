/*
 * Keeps blobs as files in one folder and tracks each one's size, state and reader count in a
 * SQLite index that is changed only inside exclusive transactions. Put inserts a "fetching" row
 * and hands out an Adder, which copies the source into the file as it is read and turns the row
 * "available" on closing. Get raises the reader count and hands out a Reader, which lowers it
 * again on closing. Streams and the cache share one Rep, so a stream may outlive its Cache. A
 * single worker thread runs the queued flushes, and Rep's destructor joins it.
 */
#include "diskcache/diskcache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "bufpool/bufpool.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/random.h"
#include "database/pool.h"
#include "database/secrets.h"
#include "orvane/sql.h"

namespace diskcache {

// Each of these four functions returns the same static object on every call, built on first use,
// so it can be thrown from any thread without a start-up order to respect.
const core::Error& ErrBusy() {
  static const core::Error e = core::Sentinel("busy");
  return e;
}
const core::Error& ErrNoSpace() {
  static const core::Error e = core::Sentinel("no space");
  return e;
}
const core::Error& ErrUnknownBlob() {
  static const core::Error e = core::Sentinel("unknown blob");
  return e;
}
const core::Error& ErrWrongState() {
  static const core::Error e = core::Sentinel("wrong state");
  return e;
}

namespace {

constexpr const char* kFetching = "fetching";
constexpr const char* kAvailable = "available";
constexpr const char* kDeleting = "deleting";

// Reads by position from SELECT *, so it depends on the column order of the CREATE TABLE in New
// and on the field order of Blob. Changing one means changing all three.
Blob ReadRow(orvane::Stmt& s) {
  return Blob{s.ColumnText(0), s.ColumnInt64(1), s.ColumnInt64(2), s.ColumnText(3), s.ColumnInt64(4),
              s.ColumnInt64(5)};
}

// Without a matching row the callback never runs and the default Blob comes back; callers test for
// its empty ID.
Blob blobByID(orvane::Conn& conn, const std::string& id) {
  Blob b;
  conn.Run("SELECT * FROM blobs WHERE id = ? LIMIT 1;", [&](orvane::Stmt& s) { b = ReadRow(s); }, {id});
  return b;
}

// Counts rows in every state. A "fetching" blob weighs its full declared size from the moment Put
// accepts it, so Puts running side by side cannot together pass the hard limit. SUM over no rows
// is NULL, which COALESCE turns into 0.
int64_t currentSize(orvane::Conn& conn) {
  int64_t total = 0;
  conn.Run("SELECT COALESCE(SUM(size),0) FROM blobs;", [&](orvane::Stmt& s) { total = s.ColumnInt64(0); }, {});
  return total;
}

// A file that is already gone counts as removed, so a deletion can be repeated after an earlier
// attempt got only halfway.
void RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw core::ErrnoError("remove", path);
}

}  // namespace

struct Cache::Rep {
  core::Context ctx;
  // Flush starts above `hi` and stops at or below `lo`; Put refuses what would pass `hard`. With
  // 60, 100 and 120, a total of 110 is flushed down to 60 or less.
  int64_t lo = 0, hi = 0, hard = 0;
  std::string dir;

  std::shared_mutex lock;  // shared by transactions, exclusive by Close
  std::unique_ptr<database::Pool> pool;
  std::once_flag close_once;

  // One background worker for flushes: bounded, and joined on the way out.
  std::mutex q_mu;
  // Shared by the worker, waiting for tasks, and WaitIdle, waiting for none. That is why
  // notify_all is used: notify_one could wake the wrong one of the two.
  std::condition_variable q_cv;
  std::deque<std::function<void()>> queue;
  // Tasks taken off the queue but not finished. Without it WaitIdle would see an empty queue and
  // return in the middle of a flush.
  size_t running = 0;
  bool stop = false;
  std::thread worker;

  // Drops the tasks not yet begun and waits for the one in progress. The join comes before any
  // member is destroyed, so tasks may hold a plain pointer or reference to Rep. They must not own
  // a shared_ptr to it: the last one released on the worker would make the thread join itself.
  ~Rep() {
    {
      std::lock_guard g(q_mu);
      stop = true;
      queue.clear();
    }
    q_cv.notify_all();
    if (worker.joinable()) worker.join();
  }

  std::string Path(const std::string& id) const { return dir + "/" + id; }
  int64_t Now() const { return ctx.GetClock().Now().Unix(); }

  void Start() {
    worker = std::thread([this] {
      std::unique_lock g(q_mu);
      for (;;) {
        q_cv.wait(g, [&] { return stop || !queue.empty(); });
        if (stop) return;
        auto task = std::move(queue.front());
        queue.pop_front();
        running++;
        // The task runs unlocked, so Background can queue more work while a long flush is under
        // way.
        g.unlock();
        try {
          task();
        } catch (const core::Error&) {
          // Upkeep: a flush that finds nothing more to delete, or a busy database, waits for the next one.
        }
        g.lock();
        running--;
        q_cv.notify_all();
      }
    });
  }

  void Background(std::function<void()> fn) {
    {
      std::lock_guard g(q_mu);
      if (stop) return;
      queue.push_back(std::move(fn));
    }
    q_cv.notify_all();
  }

  // Runs `body` in a transaction that holds the whole database, so what the body reads stays true
  // until its writes commit. A throw from the body rolls everything back and reaches the caller as
  // a core::Error. Bodies must not call exclusive again: the inner BEGIN would meet the lock of
  // the outer transaction.
  void exclusive(const core::Context& c, const std::function<void(orvane::Conn&)>& body) {
    // Held until the transaction ends, which makes Close wait for it before taking the pool away.
    std::shared_lock g(lock);
    if (!pool) throw core::New("shutting down");
    database::Conn conn;
    try {
      conn = pool->Take(c);
    } catch (const core::Error&) {
      throw ErrBusy();
    }
    orvane::Conn& oc = conn.Orvane();
    // Stands outside the try block because a BEGIN that fails leaves nothing to roll back.
    oc.Run("BEGIN EXCLUSIVE TRANSACTION;", nullptr, {});
    try {
      body(oc);
    } catch (...) {
      core::Error err = core::FromCurrentException();
      try {
        oc.Run("ROLLBACK TRANSACTION;", nullptr, {});
      } catch (const core::Error&) {
        // The body's failure is the one reported.
      }
      throw err;
    }
    oc.Run("COMMIT TRANSACTION;", nullptr, {});
  }

  // Marks first, then deletes only if nobody reads. With readers left, the row stays "deleting"
  // with its file, Get and Put refuse the id, and a later flush can pick it once the count is 0.
  // For an id without a row, the default Blob has count 0 and the remaining steps change nothing
  // in the index.
  void deleteBlob(orvane::Conn& conn, const std::string& id) {
    conn.Run("UPDATE blobs SET state = ? WHERE id = ?", nullptr, {kDeleting, id});
    Blob b = blobByID(conn, id);
    if (b.NReaders == 0) {
      RemoveFile(Path(id));
      conn.Run("DELETE FROM BLOBS WHERE id = ?", nullptr, {id});
    }
  }

  // Deletes in a transaction of its own, after the caller's has ended;
  // callers ignore the outcome.
  void deleteBlobBG(const std::string& id) {
    try {
      exclusive(ctx, [&](orvane::Conn& c) { deleteBlob(c, id); });
    } catch (const core::Error&) {
      // Best effort: the blob stays marked, and a later flush deletes it.
    }
  }

  // The total is read in a transaction that ends before FlushTil starts its own, since the two
  // cannot be nested.
  void Flush() {
    int64_t total = 0;
    exclusive(ctx, [&](orvane::Conn& c) { total = currentSize(c); });
    if (total > hi) FlushTil(lo);
  }

  // Deletes one blob per transaction, so other operations get a turn between deletions. With
  // target 60 and free blobs of 30, 30 and 50, read in that order at different times, the total
  // goes 110, 80, 50 and the next round ends the loop. Blobs being read are passed over, so the
  // target may be out of reach; that ends in the throw below.
  void FlushTil(int64_t target) {
    int64_t cursor = 0;
    for (;;) {
      bool done = false;
      exclusive(ctx, [&](orvane::Conn& c) {
        // Measured again in every round, inside the deleting transaction, because Puts and other
        // deletions may have changed the total since the last one.
        if (currentSize(c) <= target) {
          done = true;
          return;
        }
        Blob pick;
        try {
          c.Run("SELECT * FROM blobs WHERE state = ? AND n_readers = 0 LIMIT 1;",
                [&](orvane::Stmt& s) { pick = ReadRow(s); }, {kDeleting});
        } catch (const core::Error&) {
          // No pick: the oldest available blob is tried next.
        }
        try {
          Blob oldest;
          c.Run("SELECT * FROM blobs WHERE state = ? AND n_readers = 0 AND accessed_at > ? "
                "ORDER BY accessed_at ASC LIMIT 1;",
                [&](orvane::Stmt& s) { oldest = ReadRow(s); }, {kAvailable, cursor});
          if (!oldest.ID.empty()) pick = oldest;
        } catch (const core::Error&) {
          // No pick: "nothing more to delete" below ends the flush.
        }
        if (pick.ID.empty()) throw core::New("nothing more to delete");
        cursor = pick.AccessedAt;
        deleteBlob(c, pick.ID);
      });
      if (done) return;
    }
  }

  void FlushBG() {
    Background([this] { Flush(); });
  }
};

namespace {

class Reader final : public BlobReader {
 public:
  // The buffered reader is bound to the member `file_`, not to the parameter, which has been moved
  // from. Members are initialized in declaration order, so `file_` must stay declared before
  // `reader_`.
  Reader(std::shared_ptr<Cache::Rep> rep, std::string id, int64_t size, core::io::OsFile file)
      : rep_(std::move(rep)), id_(std::move(id)), size_(size), file_(std::move(file)),
        reader_(bufpool::GetReader(file_)) {}
  ~Reader() override {
    if (open_) {
      try {
        Close();
      } catch (const core::Error&) {
        // A destructor cannot report; callers who care call Close.
      }
    }
  }
  size_t Read(core::io::ByteSpan buf) override {
    if (auto err = rep_->ctx.Err()) throw *err;
    return reader_->Read(buf);
  }
  int64_t Seek(int64_t offset, core::io::Whence whence) override {
    int64_t pos = file_.Seek(offset, whence);
    // Drops the bytes buffered from the old position; without this the next Read would still
    // return them.
    reader_->Reset(&file_);
    return pos;
  }
  int64_t Size() const override { return size_; }
  void Close() override {
    if (!open_) throw core::ErrnoError("close", rep_->Path(id_), EINVAL);
    // Cleared before anything can throw, so the destructor does not close a second time after a
    // failed Close.
    open_ = false;
    std::optional<core::Error> close_err;
    try {
      file_.Close();
    } catch (const core::Error& e) {
      close_err = e;
    }
    try {
      rep_->exclusive(rep_->ctx, [&](orvane::Conn& c) {
        // MAX keeps the count from going below 0, where the flush's test for n_readers = 0 would
        // no longer match.
        c.Run("UPDATE blobs SET n_readers = MAX(n_readers - 1, 0) WHERE id = ?", nullptr, {id_});
      });
    } catch (const core::Error&) {
      // The count only keeps a flush away from the blob; a failed update delays its deletion.
    }
    bufpool::PutReader(std::move(reader_));
    if (close_err) {
      rep_->deleteBlobBG(id_);
      throw *close_err;
    }
  }

 private:
  std::shared_ptr<Cache::Rep> rep_;
  std::string id_;
  int64_t size_;
  core::io::OsFile file_;
  bufpool::PooledReader reader_;
  bool open_ = true;
};

// Copies the source into the blob file as the consumer reads. `pos_` counts the bytes both
// delivered and handed to the writer, and Close compares it with `size_` to decide whether the
// blob is complete.
class Adder final : public shardstreamer::ReadSeekCloser {
 public:
  Adder(std::shared_ptr<Cache::Rep> rep, std::string id, int64_t size, std::unique_ptr<core::io::ReadCloser> source,
        core::io::OsFile file)
      : rep_(std::move(rep)), id_(std::move(id)), size_(size), source_(std::move(source)), file_(std::move(file)),
        writer_(bufpool::GetWriter(file_)) {}
  ~Adder() override {
    if (!closed_) {
      try {
        Close();
      } catch (const core::Error&) {
        // A destructor cannot report; callers who care call Close.
      }
    }
  }

  size_t Read(core::io::ByteSpan buf) override {
    // A failure sticks: later reads throw it again, and Close skips the drain. As `pos_` was not
    // advanced past the failed piece, it stays below `size_` and the blob cannot be committed.
    if (err_) throw *err_;
    if (ended_) return 0;
    if (pos_ >= size_) {
      ended_ = true;
      return 0;
    }
    // Never asks the source for more than the blob holds: with size 10, position 8 and a buffer of
    // 4, it asks for 2.
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), size_ - pos_));
    if (want == 0) return 0;
    try {
      size_t n = source_->Read(buf.first(want));
      // The source ended early. The consumer sees a normal end, but Close will find `pos_` short
      // and delete the blob.
      if (n == 0) {
        ended_ = true;
        return 0;
      }
      writer_->Write(buf.first(n));
      pos_ += int64_t(n);
      return n;
    } catch (const core::Error& e) {
      err_ = e;
      throw;
    }
  }

  // Moves forward only, by reading, so that skipped bytes still reach the blob file. With size 10
  // and position 3, an offset of -2 from the end gives target 8 and reads 5 bytes. A target past
  // the end stops at the last byte, so the returned position can be smaller than the one asked
  // for.
  int64_t Seek(int64_t offset, core::io::Whence whence) override {
    int64_t target = 0;
    if (whence == core::io::Whence::kStart) {
      target = offset;
    } else if (whence == core::io::Whence::kEnd) {
      target = size_ + offset;
    } else {
      throw core::New("unsupported value of whence");
    }
    if (target < pos_) throw core::New("cannot seek backwards");
    Skip(target);
    return pos_;
  }

  // Drains the source, checks and syncs the file, then commits the row; any failure on the way
  // deletes the blob and is thrown. Without a successful Close the blob never becomes "available".
  void Close() override {
    if (closed_) throw core::ErrClosed();
    closed_ = true;
    // The rest of the source still goes into the blob file.
    core::Signal drained;
    std::thread drain;
    if (pos_ < size_ && !err_ && !ended_) {
      // The drain has its own thread so that the wait below can also end with the cache's context,
      // not just with the source.
      drain = std::thread([this, drained] {
        try {
          Skip(size_);
        } catch (const core::Error&) {
          // A short drain shows below as an incomplete blob.
        }
        drained.Close();
      });
    } else {
      drained.Close();
    }
    {
      core::AfterFuncHandle on_end = core::AfterFunc(rep_->ctx, [drained] { drained.Close(); });
      drained.Wait();
    }
    try {
      // Comes before the join: when the context has ended, the drain may still be reading, and
      // joining first would wait for it with the source left open.
      source_->Close();
    } catch (const core::Error&) {
      // The peer's stream; the blob's own checks below decide.
    }
    // The drain must not touch the writer or the file once we go on.
    if (drain.joinable()) drain.join();
    std::optional<core::Error> failure;
    try {
      // The order matters: buffered bytes must reach the file before the sync and the length
      // check, and the data must be synced before the row says "available".
      writer_->Flush();
      file_.Sync();
      int64_t length = file_.Stat().Size();
      file_.Close();
      // Both checks are needed. Reserve has already given the file its full length, so the length
      // alone would accept a blob whose source stopped early; `pos_` shows how much really
      // arrived.
      if (pos_ < size_ || length != size_) throw core::New("did not recieve full blob");
      rep_->exclusive(rep_->ctx, [&](orvane::Conn& c) {
        c.Run("UPDATE blobs SET state = ? WHERE id = ?", nullptr, {kAvailable, id_});
      });
    } catch (const core::Error& e) {
      failure = e;
    }
    bufpool::PutWriter(std::move(writer_));
    if (file_.IsOpen()) {
      try {
        file_.Close();
      } catch (const core::Error&) {
        // Only after a failure, which is the one reported.
      }
    }
    if (failure) {
      rep_->deleteBlobBG(id_);
      throw *failure;
    }
    rep_->FlushBG();
  }

 private:
  // Reads and discards through Read, which does the writing to the file. A result of 0 means the
  // source has ended, so the loop stops short of the target.
  void Skip(int64_t target) {
    bufpool::PooledBuffer buf = bufpool::GetBuffer();
    while (pos_ < target) {
      size_t want = size_t(std::min<int64_t>(int64_t(buf->size()), target - pos_));
      if (Read(std::span(*buf).first(want)) == 0) break;
    }
  }

  std::shared_ptr<Cache::Rep> rep_;
  std::string id_;
  int64_t size_;
  std::unique_ptr<core::io::ReadCloser> source_;
  core::io::OsFile file_;
  bufpool::PooledWriter writer_;
  int64_t pos_ = 0;
  bool ended_ = false;
  std::optional<core::Error> err_;
  bool closed_ = false;
};

// Gives the blob file its full length before any data arrives, so that a
// full disk shows when the blob is accepted.
void Reserve(core::io::OsFile& f, int64_t size) {
  if (size <= 0) return;
  if (::fallocate(f.Fd(), 0, 0, size) == 0) return;
  int err = errno;
  // These two errors mean the file system or kernel lacks fallocate; writing the full length takes
  // its place. Others, a full disk among them, go to Put.
  if (err != EOPNOTSUPP && err != ENOSYS) throw core::ErrnoError("fallocate", f.Name(), err);
  bufpool::PooledBuffer zeros = bufpool::GetBuffer();
  for (int64_t left = size; left > 0;) {
    size_t n = size_t(std::min<int64_t>(left, int64_t(zeros->size())));
    f.Write(std::span<const std::byte>(*zeros).first(n));
    left -= int64_t(n);
  }
  // The adder writes from the current position, so it must be back at the start to overwrite the
  // filler.
  f.Seek(0, core::io::Whence::kStart);
}

}  // namespace

std::shared_ptr<Cache> Cache::New(const core::Context& ctx, int64_t lo_water, int64_t hi_water, int64_t hard_limit,
                                  const std::string& dir) {
  auto rep = std::make_shared<Rep>();
  rep->ctx = ctx;
  rep->lo = lo_water;
  rep->hi = hi_water;
  rep->hard = hard_limit;
  rep->dir = dir;
  std::string meta = dir + "/.metadata";
  struct ::stat st {};
  // A missing index file means a new cache. Any other stat failure takes the path of an existing
  // one and leaves it to the open to report.
  bool create = ::stat(meta.c_str(), &st) != 0 && errno == ENOENT;
  if (create) {
    core::Wrapped("creating DB directory if necessary", [&] { core::io::MkdirAll(dir, 0755); });
  }
  database::PoolOptions opts;
  opts.size = 10;
  // The index holds no secret; an in-memory key keeps a key file out of
  // the folder.
  auto key = core::RandomBytes(database::SecretBox::kKeySize);
  opts.secrets = std::make_shared<database::SecretBox>(std::span<const std::byte, 32>(key.data(), 32));
  core::Wrapped("opening DB for the first time", [&] { rep->pool = database::Pool::Open(meta, opts); });
  if (create) {
    try {
      rep->exclusive(ctx, [](orvane::Conn& c) {
        c.Run("CREATE TABLE blobs (id TEXT NOT NULL PRIMARY KEY, size INTEGER NOT NULL, "
              "n_readers INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL, accessed_at INT NOT NULL, "
              "created_at INT NOT NULL);",
              nullptr, {});
        c.Run("CREATE INDEX blobs_accessed_at_idx ON blobs(accessed_at);", nullptr, {});
      });
    } catch (const core::Error&) {
      // The half-made index is removed as well; otherwise the next New would find the file, take
      // it for an existing cache and look for a table that is not there.
      rep->pool.reset();
      ::unlink(meta.c_str());
      throw;
    }
  } else {
    try {
      rep->exclusive(ctx, [&](orvane::Conn& c) {
        std::vector<std::string> stale;
        c.Run("SELECT * FROM blobs WHERE state != ?;", [&](orvane::Stmt& s) { stale.push_back(s.ColumnText(0)); },
              {kAvailable});
        // An unlink that fails is ignored here, since Put removes any file of the same name before
        // it creates its own.
        for (const std::string& id : stale) ::unlink(rep->Path(id).c_str());
        c.Run("DELETE FROM blobs WHERE state != ?", nullptr, {kAvailable});
        c.Run("UPDATE blobs SET n_readers = 0;", nullptr, {});
      });
    } catch (const core::Error&) {
      rep->pool.reset();
      throw;
    }
  }
  // Started last, so no task meets an index without its table, and a throw above leaves no thread
  // behind.
  rep->Start();
  if (!create) rep->FlushBG();
  return std::shared_ptr<Cache>(new Cache(std::move(rep)));
}

Cache::~Cache() { Close(); }

std::unique_ptr<shardstreamer::ReadSeekCloser> Cache::Put(const core::Context& ctx, const shardstreamer::ShardID& sid,
                                                          int64_t size, std::unique_ptr<core::io::ReadCloser> source) {
  const std::string id = sid.String();
  Rep& r = *rep_;
  r.exclusive(ctx, [&](orvane::Conn& c) {
    // With a hard limit of 100 and a total of 70, a blob of 30 is accepted and one of 31 refused.
    // FlushBG only queues, so the flush begins its transaction after this one has ended.
    if (currentSize(c) + size > r.hard) {
      r.FlushBG();
      throw ErrNoSpace();
    }
    Blob b = blobByID(c, id);
    if (!b.ID.empty()) {
      if (b.State != kAvailable) throw ErrWrongState();
      c.Run("DELETE FROM blobs WHERE id = ?;", nullptr, {id});
    }
    int64_t now = r.Now();
    // Once committed, this row reserves the id: other Puts and Gets throw ErrWrongState, so the
    // file can be prepared outside the transaction.
    c.Run("INSERT INTO blobs (id, size, n_readers, state, accessed_at, created_at) VALUES (?, ?, 0, ?, ?, ?);",
          nullptr, {id, size, kFetching, now, now});
  });
  if (size > r.hi) r.FlushBG();
  core::io::OsFile file;
  try {
    // Readers of an earlier blob of this id keep their own file.
    RemoveFile(r.Path(id));
    file = core::io::OpenFile(r.Path(id), O_RDWR | O_CREAT | O_TRUNC, 0666);
    Reserve(file, size);
  } catch (const core::Error& e) {
    if (file.IsOpen()) {
      try {
        file.Close();
      } catch (const core::Error&) {
        // The failure in flight is the one reported.
      }
    }
    r.deleteBlobBG(id);
    if (core::IsNoSpace(e)) {
      // A full disk asks for more than the usual flush: target 0 frees every blob without readers
      // that it can. This Put still fails; the space helps a later one.
      r.Background([&r] { r.FlushTil(0); });
      throw ErrNoSpace();
    }
    throw;
  }
  return std::make_unique<Adder>(rep_, id, size, std::move(source), std::move(file));
}

// Opens the file inside the transaction that raises the reader count, so no flush can delete the
// blob in between. If anything throws, the rollback undoes the count.
std::unique_ptr<BlobReader> Cache::Get(const core::Context& ctx, const shardstreamer::ShardID& sid) {
  const std::string id = sid.String();
  Rep& r = *rep_;
  core::io::OsFile file;
  int64_t size = 0;
  bool remove = false;
  try {
    r.exclusive(ctx, [&](orvane::Conn& c) {
      Blob b = blobByID(c, id);
      if (b.ID.empty()) throw ErrUnknownBlob();
      if (b.State != kAvailable) throw ErrWrongState();
      c.Run("UPDATE blobs SET n_readers = n_readers + 1, accessed_at = ? WHERE id = ?", nullptr, {r.Now(), id});
      // True only while a failure would mean that the file is missing, unreadable or of the wrong
      // length. An unknown id, a wrong state or a failed commit leaves it false, and the blob is
      // kept.
      remove = true;
      file = core::io::Open(r.Path(id));
      if (file.Stat().Size() != b.Size) {
        file.Close();
        throw core::New("size not as expected");
      }
      size = b.Size;
      remove = false;
    });
  } catch (const core::Error&) {
    if (file.IsOpen()) {
      try {
        file.Close();
      } catch (const core::Error&) {
        // The failure in flight is the one reported.
      }
    }
    // Has to wait until here, because deletion needs a transaction of its own and the one above
    // has now ended.
    if (remove) r.deleteBlobBG(id);
    throw;
  }
  return std::make_unique<Reader>(rep_, id, size, std::move(file));
}

std::string Cache::GetState(const core::Context& ctx, const shardstreamer::ShardID& sid) {
  std::string state = "unknown";
  rep_->exclusive(ctx, [&](orvane::Conn& c) {
    c.Run("SELECT state FROM blobs WHERE id = ? LIMIT 1;", [&](orvane::Stmt& s) { state = s.ColumnText(0); },
          {sid.String()});
  });
  return state;
}

int64_t Cache::FreeSpace(const core::Context& ctx) {
  int64_t total = 0;
  rep_->exclusive(ctx, [&](orvane::Conn& c) { total = currentSize(c); });
  // Never negative: with a high-water mark of 100 and a total of 130 the room is 0. If statvfs
  // fails, `disk` stays 0 and so does the result.
  int64_t room = std::max<int64_t>(rep_->hi - total, 0);
  struct ::statvfs vfs {};
  int64_t disk = 0;
  if (::statvfs(rep_->dir.c_str(), &vfs) == 0) disk = int64_t(vfs.f_bsize) * int64_t(vfs.f_bavail);
  return std::min(room, disk);
}

void Cache::Flush() { rep_->Flush(); }
void Cache::FlushTil(int64_t target) { rep_->FlushTil(target); }

// Waits for running transactions, then takes the pool out under the lock and destroys it after
// releasing the lock. The worker lives on until Rep goes, its tasks failing with "shutting down".
// An Adder closed after this fails the same way and its row stays "fetching", which the next New
// on the folder cleans up.
void Cache::Close() {
  std::call_once(rep_->close_once, [this] {
    std::unique_ptr<database::Pool> pool;
    {
      std::unique_lock g(rep_->lock);
      pool = std::move(rep_->pool);
    }
  });
}

void Cache::WaitIdle() {
  std::unique_lock g(rep_->q_mu);
  rep_->q_cv.wait(g, [&] { return rep_->stop || (rep_->queue.empty() && rep_->running == 0); });
}

Blob Cache::Row(const shardstreamer::ShardID& id) {
  Blob b;
  rep_->exclusive(rep_->ctx, [&](orvane::Conn& c) { b = blobByID(c, id.String()); });
  return b;
}

}  // namespace diskcache
