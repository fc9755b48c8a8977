/*
 * Exercises the cache through its public calls against real files in a temporary directory,
 * checking states, error texts and what is left on disk. Most tests build a Fixture, open a Cache
 * below its directory and fill it with bytes from Data, which can be computed again for
 * comparison. Time comes from a fake clock, so the order of last use is set by the test. The
 * full-disk case takes two processes: FullDiskRefusesAtPut starts the test binary again, and
 * FullDiskChildProcess answers with an exit status.
 */
#include "diskcache/diskcache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "core/io/buffer.h"
#include "core/io/os_file.h"
#include "testing/error_of_test.h"

namespace diskcache {
namespace {

namespace fs = std::filesystem;

// `n` is cut to one byte, so ids are distinct only for 0 to 255; 256 would give the id of 0.
shardstreamer::ShardID Id(int n) {
  shardstreamer::ShardID id;
  id.Bytes[31] = std::byte(n);
  return id;
}

// Byte i is i * 13 + seed modulo 256, so Data(3, 1) is 1, 14, 27. The pattern repeats only after
// 256 bytes, which exposes shifted reads, and a shorter blob is a prefix of a longer one with the
// same seed.
std::vector<std::byte> Data(size_t n, int seed) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; i++) v[i] = std::byte(i * 13 + size_t(seed));
  return v;
}

struct Source final : core::io::ReadCloser {
  explicit Source(std::vector<std::byte> d) : r(std::move(d)) {}
  size_t Read(core::io::ByteSpan buf) override { return r.Read(buf); }
  void Close() override { closed = true; }
  core::io::BytesReader r;
  bool closed = false;
};

std::unique_ptr<core::io::ReadCloser> Src(std::vector<std::byte> d) { return std::make_unique<Source>(std::move(d)); }

std::string ErrorOf(const std::function<void()>& fn) { return testing_support::ErrorOf(fn, ""); }

struct Fixture {
  // The process id and the counter keep fixtures apart across parallel runs and within one. Only
  // the name is made here; the directory appears when a cache or a test creates it.
  Fixture() { dir = (fs::temp_directory_path() / ("diskcache-" + std::to_string(::getpid()) + "-" + std::to_string(n++))).string(); }
  ~Fixture() { fs::remove_all(dir); }
  // A second call opens the same directory again, which is how a restart is played out.
  std::shared_ptr<Cache> Open(int64_t lo = 1000, int64_t hi = 2000, int64_t hard = 3000) {
    return Cache::New(ctx, lo, hi, hard, dir + "/sub");
  }
  // Puts and commits a blob of `size` bytes.
  void Add(Cache& c, int id, size_t size) {
    // The blob is committed only once the returned reader is closed. WaitIdle then lets any flush
    // set off by the commit finish, so the caller sees settled states.
    auto a = c.Put(ctx, Id(id), int64_t(size), Src(Data(size, id)));
    EXPECT_EQ(core::io::ReadAll(*a), Data(size, id));
    a->Close();
    c.WaitIdle();
  }
  std::string BlobPath(int id) const { return dir + "/sub/" + Id(id).String(); }
  // Must stay above `ctx`: members are initialised in declaration order, and `ctx` is built from
  // the clock.
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  core::Context ctx = core::WithClock(core::Background(), clock);
  std::string dir;
  static inline int n = 0;
};

TEST(DiskCache, PutGetStates) {
  Fixture f;
  auto c = f.Open();
  ASSERT_TRUE(fs::exists(f.dir + "/sub/.metadata"));
  EXPECT_EQ(c->GetState(f.ctx, Id(1)), "unknown");
  // The source holds 500 bytes but 300 are declared, so the surplus must not reach the blob.
  auto a = c->Put(f.ctx, Id(1), 300, Src(Data(500, 1)));
  EXPECT_EQ(c->GetState(f.ctx, Id(1)), "fetching");
  EXPECT_EQ(fs::file_size(f.BlobPath(1)), 300u);  // full length at once
  EXPECT_EQ(ErrorOf([&] { c->Put(f.ctx, Id(1), 10, Src({})); }), "wrong state");
  EXPECT_EQ(ErrorOf([&] { c->Get(f.ctx, Id(1)); }), "wrong state");  // a zero-filled tail is never served
  std::array<std::byte, 100> buf;
  ASSERT_EQ(a->Read(buf), 100u);
  EXPECT_EQ(ErrorOf([&] { a->Seek(50, core::io::Whence::kStart); }), "cannot seek backwards");
  EXPECT_EQ(ErrorOf([&] { a->Seek(0, core::io::Whence::kCurrent); }), "unsupported value of whence");
  // Skips bytes 100 to 199 for the caller only: they still have to land in the blob, as the
  // comparison with `want` below shows.
  EXPECT_EQ(a->Seek(200, core::io::Whence::kStart), 200);
  a->Close();  // drains the other 100 bytes into the blob
  EXPECT_EQ(c->GetState(f.ctx, Id(1)), "available");
  auto want = Data(500, 1);
  want.resize(300);
  EXPECT_EQ(core::io::ReadFile(f.BlobPath(1)), want);

  auto r1 = c->Get(f.ctx, Id(1));
  auto r2 = c->Get(f.ctx, Id(1));
  EXPECT_EQ(r1->Size(), 300);
  EXPECT_EQ(core::io::ReadAll(*r1), want);
  EXPECT_EQ(r2->Seek(299, core::io::Whence::kStart), 299);
  // One byte is left after offset 299, so a buffer of 100 gets a short read rather than an error.
  ASSERT_EQ(r2->Read(buf), 1u);
  EXPECT_EQ(buf[0], want[299]);
  r1->Close();
  // Each Get counts as a reader of its own until closed, even after it was read to the end.
  EXPECT_EQ(c->Row(Id(1)).NReaders, 1);
  r2->Close();
  EXPECT_EQ(c->Row(Id(1)).NReaders, 0);
  EXPECT_EQ(ErrorOf([&] { c->Get(f.ctx, Id(2)); }), "unknown blob");
}

TEST(DiskCache, ShortSourceAndReadPastEnd) {
  Fixture f;
  auto c = f.Open();
  auto a = c->Put(f.ctx, Id(1), 100, Src(Data(40, 1)));
  // Close tries to drain the missing 60 bytes and finds the source dry; the row and the partial
  // file must both go.
  EXPECT_EQ(ErrorOf([&] { a->Close(); }), "did not recieve full blob");
  EXPECT_EQ(c->GetState(f.ctx, Id(1)), "unknown");
  EXPECT_FALSE(fs::exists(f.BlobPath(1)));

  auto b = c->Put(f.ctx, Id(2), 10, Src(Data(50, 2)));
  EXPECT_EQ(core::io::ReadAll(*b).size(), 10u);
  std::array<std::byte, 8> buf;
  // At the declared size the reader reports the end with 0, although the source still has 40
  // bytes.
  EXPECT_EQ(b->Read(buf), 0u);
  b->Close();
}

TEST(DiskCache, RePutReplacesWithoutDisturbingReaders) {
  Fixture f;
  auto c = f.Open();
  f.Add(*c, 1, 64);
  auto old_reader = c->Get(f.ctx, Id(1));
  // The new content has the same length, so only the bytes can tell which version a reader sees.
  auto a = c->Put(f.ctx, Id(1), 64, Src(Data(64, 9)));
  EXPECT_EQ(core::io::ReadAll(*a), Data(64, 9));
  a->Close();
  EXPECT_EQ(core::io::ReadAll(*old_reader), Data(64, 1));  // still the old file
  old_reader->Close();
  auto fresh = c->Get(f.ctx, Id(1));
  EXPECT_EQ(core::io::ReadAll(*fresh), Data(64, 9));
}

TEST(DiskCache, LimitsAndEvictionOrder) {
  Fixture f;
  auto c = f.Open(/*lo=*/250, /*hi=*/400, /*hard=*/500);
  EXPECT_EQ(ErrorOf([&] { c->Put(f.ctx, Id(9), 501, Src({})); }), "no space");
  for (int i = 1; i <= 4; i++) {
    f.Add(*c, i, 100);
    // Gives each blob its own time of last use; with equal times the eviction order would not be
    // determined.
    f.clock->Advance(core::kSecond * 10);
  }
  // Reading 1 moves it to the back of the line.
  c->Get(f.ctx, Id(1))->Close();
  f.clock->Advance(core::kSecond * 10);
  // Free space counts up to the high-water mark, not the hard limit: 400 - 400 = 0, though a Put
  // of 100 still fits.
  EXPECT_EQ(c->FreeSpace(f.ctx), 0);
  // 500 exactly at the hard limit is accepted; committing it passes the
  // high-water mark and flushes down to 250: 2, 3, 4 go, oldest first.
  f.Add(*c, 5, 100);
  // The flush goes 500, 400, 300, 200 and stops there, the first total not above 250.
  EXPECT_EQ(c->GetState(f.ctx, Id(2)), "unknown");
  EXPECT_EQ(c->GetState(f.ctx, Id(3)), "unknown");
  EXPECT_EQ(c->GetState(f.ctx, Id(4)), "unknown");
  EXPECT_EQ(c->GetState(f.ctx, Id(1)), "available");
  EXPECT_EQ(c->GetState(f.ctx, Id(5)), "available");
  EXPECT_FALSE(fs::exists(f.BlobPath(2)));
  EXPECT_EQ(c->FreeSpace(f.ctx), 200);
  // Blobs held by readers are not picked.
  auto r1 = c->Get(f.ctx, Id(1));
  auto r5 = c->Get(f.ctx, Id(5));
  // Both remaining blobs are held, so the total stays at 200 and the target of 0 cannot be
  // reached.
  EXPECT_EQ(ErrorOf([&] { c->FlushTil(0); }), "nothing more to delete");
  c->FlushTil(200);  // already there: nothing to do
  r5->Close();
  // Blob 5 is now free and takes the total from 200 to 100; blob 1 is still held and must survive.
  c->FlushTil(100);
  EXPECT_EQ(c->GetState(f.ctx, Id(5)), "unknown");
  r1->Close();
}

TEST(DiskCache, ReopenCleansUnfinishedRows) {
  Fixture f;
  {
    auto c = f.Open();
    f.Add(*c, 1, 10);
    f.Add(*c, 2, 10);
    // Never read or closed, so its row is still "fetching" when the cache shuts down.
    auto pending = c->Put(f.ctx, Id(3), 10, Src(Data(10, 3)));
    auto reader = c->Get(f.ctx, Id(1));
    auto reader2 = c->Get(f.ctx, Id(2));
    c->Close();
    EXPECT_EQ(ErrorOf([&] { c->GetState(f.ctx, Id(1)); }), "shutting down");
    EXPECT_EQ(ErrorOf([&] { c->Get(f.ctx, Id(1)); }), "shutting down");
    EXPECT_EQ(ErrorOf([&] { c->Put(f.ctx, Id(4), 1, Src({})); }), "shutting down");
    // The process dies with the blob "fetching" and both readers open: they
    // are kept for ever, never closed (reachable, so no leak is reported).
    static auto* dead = new std::vector<std::shared_ptr<void>>;
    // Moving the handles out keeps their destructors from running at the end of the block, which
    // could otherwise tidy up what the reopened cache has to find.
    dead->push_back(std::move(pending));
    dead->push_back(std::move(reader));
    dead->push_back(std::move(reader2));
  }
  auto c = f.Open();
  EXPECT_EQ(c->GetState(f.ctx, Id(3)), "unknown");
  EXPECT_FALSE(fs::exists(f.BlobPath(3)));
  // Counts left by a dead process must be reset, or the blob would look held for good and never be
  // evicted.
  EXPECT_EQ(c->Row(Id(1)).NReaders, 0);
  EXPECT_EQ(c->GetState(f.ctx, Id(2)), "available");
}

TEST(DiskCache, WrongLengthOnDiskIsDeleted) {
  Fixture f;
  auto c = f.Open();
  f.Add(*c, 1, 10);
  ::truncate(f.BlobPath(1).c_str(), 5);
  // The row says 10 bytes and the file has 5. The failed Get also removes row and file, so the
  // blob can be fetched anew.
  EXPECT_EQ(ErrorOf([&] { c->Get(f.ctx, Id(1)); }), "size not as expected");
  EXPECT_EQ(c->GetState(f.ctx, Id(1)), "unknown");
  EXPECT_FALSE(fs::exists(f.BlobPath(1)));
}

TEST(DiskCache, NewFailures) {
  Fixture f;
  core::io::MkdirAll(f.dir, 0755);
  // A link to a missing target makes creating the directory fail even for root, whom permission
  // bits would not stop.
  fs::create_symlink("/nonexistent/target", f.dir + "/dangling");
  std::string msg = ErrorOf([&] { Cache::New(f.ctx, 1, 2, 3, f.dir + "/dangling"); });
  // Matches the start of the message only, as the rest depends on the system.
  EXPECT_EQ(msg.rfind("creating DB directory if necessary: ", 0), 0u) << msg;
  core::io::MkdirAll(f.dir + "/bad", 0755);
  core::io::WriteFileAtomic(f.dir + "/bad/.metadata", core::io::AsBytes("not a database at all, clearly"), 0644);
  msg = ErrorOf([&] { Cache::New(f.ctx, 1, 2, 3, f.dir + "/bad"); });
  EXPECT_EQ(msg.rfind("opening DB for the first time: ", 0), 0u) << msg;
}

// Writes in a single call because the kernel takes an id map only as one whole write; a short
// write counts as failure.
bool WriteProc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

// A blob larger than a small tmpfs, in a mount namespace of its own: the
// reservation fails at Put, not in the middle of the transfer.
// The body of FullDiskRefusesAtPut, run in a process of its own: an exit
// status, 77 where user namespaces are not allowed.
int FullDiskChild(const std::string& dir) {
  // Read before unshare: in the new namespace the ids are unmapped until the maps are written.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  // A new user namespace is refused to a process with several threads, so this must come before
  // the cache is opened.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
  // Without this an unprivileged process may not write gid_map. The result is not checked here,
  // since a refusal shows up in that write.
  WriteProc("/proc/self/setgroups", "deny");
  if (!WriteProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return 77;
  std::string mnt = dir + "/mnt";
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512k") != 0) return 77;
  try {
    // Limits of 1 GiB and 2 GiB lie far above the 4 MiB blob, so "no space" can only come from the
    // 512 KiB file system.
    auto c = Cache::New(core::Background(), 1 << 30, 1 << 30, int64_t(1) << 31, mnt);
    std::string msg = ErrorOf([&] { c->Put(core::Background(), Id(1), 4 << 20, Src({})); });
    if (msg != "no space") return 1;
    c->WaitIdle();
    // The refused Put must leave neither a row nor a file behind. Each check has its own exit
    // status, so the parent's failure names the one that broke.
    if (c->GetState(core::Background(), Id(1)) != "unknown") return 2;
    if (fs::exists(mnt + "/" + Id(1).String())) return 3;
    // Something that fits still goes in.
    auto a = c->Put(core::Background(), Id(2), 1000, Src(Data(1000, 2)));
    core::io::ReadAll(*a);
    a->Close();
    if (c->GetState(core::Background(), Id(2)) != "available") return 4;
  } catch (const core::Error&) {
    return 5;
  }
  return 0;
}

constexpr const char* kFullDiskDir = "DISKCACHE_TEST_FULL_DISK_DIR";

// Run by FullDiskRefusesAtPut in a fresh process (a fork of this one could
// inherit an allocator lock that one of its threads held, and hang).
TEST(DiskCache, FullDiskChildProcess) {
  const char* dir = ::getenv(kFullDiskDir);
  if (dir == nullptr) GTEST_SKIP() << "run by DiskCache.FullDiskRefusesAtPut";
  ::_exit(FullDiskChild(dir));
}

TEST(DiskCache, FullDiskRefusesAtPut) {
  Fixture f;
  core::io::MkdirAll(f.dir + "/mnt", 0755);
  // Set before the fork so that the child inherits it through execl; its presence is what makes
  // the child test run instead of skip.
  ASSERT_EQ(::setenv(kFullDiskDir, f.dir.c_str(), 1), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/proc/self/exe", "diskcache_test", "--gtest_filter=DiskCache.FullDiskChildProcess", nullptr);
    ::_exit(127);
  }
  ::unsetenv(kFullDiskDir);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespaces";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace diskcache
