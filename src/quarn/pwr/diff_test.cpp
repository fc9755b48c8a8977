// The patch writer: exact bytes, protoc's view of every frame, the counters,
// and that every worker thread ends when a file fails half-way.
#include "quarn/pwr/diff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io/buffer.h"
#include "quarn/pools/nullpool/nullpool.h"
#include "quarn/pwr/copy.h"
#include "quarn/pwr/sign.h"
#include "quarn/pwr/test_util_test.h"
#include "quarn/werrors/werrors.h"
#include "quarn/wire/read_context.h"

namespace quarn::pwr::diff_test {
namespace {

using testing::ErrorOf;
using testing::Hex;

// A read pool over file contents held in memory.
class MemPool final : public wsync::WritablePool {
 public:
  explicit MemPool(std::vector<std::string> files) : files_(std::move(files)) {}
  void Close() override { closes++; }
  core::io::ReadSeeker& GetReadSeeker(int64_t i) override {
    if (i == fail_at) throw core::New("mempool: cannot open");
    reader_.emplace(std::string_view(files_.at(size_t(i))));
    return *reader_;
  }
  core::io::Reader& GetReader(int64_t i) override { return GetReadSeeker(i); }
  int64_t GetSize(int64_t i) override { return int64_t(files_.at(size_t(i)).size()); }
  std::unique_ptr<core::io::WriteCloser> GetWriter(int64_t i) override {
    struct W final : core::io::WriteCloser {
      std::string* out;
      void Write(core::io::ConstByteSpan d) override { out->append(core::io::AsString(d)); }
      void Close() override {}
    };
    auto w = std::make_unique<W>();
    written.resize(files_.size());
    w->out = &written[size_t(i)];
    return w;
  }
  int closes = 0;
  int64_t fail_at = -1;
  std::vector<std::string> written;

 private:
  std::vector<std::string> files_;
  std::optional<core::io::BytesReader> reader_;
};

tlc::Container ContainerOf(const std::vector<std::pair<std::string, size_t>>& files) {
  tlc::Container c;
  for (const auto& [path, size] : files) {
    c.Files.push_back({path, 0644, int64_t(size), c.Size});
    c.Size += int64_t(size);
  }
  return c;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

struct Written {
  std::string patch, sig;
};

Written Write(DiffContext& dc) {
  core::io::BufferWriter p, s;
  dc.WritePatch(core::Background(), p, s);
  return {std::string(p.String()), std::string(s.String())};
}

wire::CompressionSettings None() { return {}; }

// A new build with one file "a" = "hi" against an empty old build. Frames:
// PatchHeader {compression {}} = 0a 00; the empty old container; the new
// container {files {path "a" mode 420 size 2} size 2}; SyncHeader {} (type
// RSYNC and index 0 are zero values); SyncOp {type DATA data "hi"}; SyncOp
// {type 2049}. The signature's block: weak hash b<<16|a with a = 104+105 and
// b = 2*104+105, strong hash MD5("hi").
TEST(PatchWriterTest, GoldenBytesOfATinyPair) {
  const std::string contents = "hi";
  tlc::Container source = ContainerOf({{"a", 2}});
  MemPool pool({contents});
  DiffContext dc;
  dc.Compression = None();
  dc.SourceContainer = &source;
  dc.Pool = &pool;
  const Written w = Write(dc);
  const std::string container = "0d 0a 08 0a 01 61 10 a4 03 18 02 80 01 02";
  EXPECT_EQ(Hex(w.patch), Hex(Unhex("00 5f ef 0f  02 0a 00  00 " + container +
                                    " 00  06 08 01 2a 02 68 69  03 08 81 10")));
  EXPECT_EQ(Hex(w.sig), Hex(Unhex("01 5f ef 0f  02 0a 00 " + container +
                                  " 17 08 d1 81 e4 09 12 10 49 f6 8a 5c 84 93 ec 2c"
                                  " 0b f4 89 82 1c 21 fc 3b")));
  EXPECT_EQ(dc.FreshBytes, 2);
  EXPECT_EQ(dc.ReusedBytes, 0);
  EXPECT_EQ(pool.closes, 1);
}

// One full old block reused, then two fresh bytes: BLOCK_RANGE {blockSpan
// 1} (file and block index 0 are not written), then DATA "hi".
TEST(PatchWriterTest, GoldenBytesOfAReusedBlock) {
  std::string block(65536, '\0');
  for (size_t i = 0; i < block.size(); i++) block[i] = char((i * 7 + i / 251) & 0xff);
  tlc::Container target = ContainerOf({{"a", block.size()}});
  MemPool old_pool({block});
  std::vector<wsync::BlockHash> hashes = ComputeSignature(core::Background(), target, old_pool, nullptr);
  tlc::Container source = ContainerOf({{"a", block.size() + 2}});
  MemPool pool({block + "hi"});
  DiffContext dc;
  dc.Compression = None();
  dc.SourceContainer = &source;
  dc.TargetContainer = &target;
  dc.TargetSignature = hashes;
  dc.Pool = &pool;
  const Written w = Write(dc);
  const std::string old_c = "11 0a 0a 0a 01 61 10 a4 03 18 80 80 04 80 01 80 80 04";
  const std::string new_c = "11 0a 0a 0a 01 61 10 a4 03 18 82 80 04 80 01 82 80 04";
  EXPECT_EQ(Hex(w.patch), Hex(Unhex("00 5f ef 0f 02 0a 00 " + old_c + " " + new_c +
                                    " 00  02 20 01  06 08 01 2a 02 68 69  03 08 81 10")));
  EXPECT_EQ(dc.ReusedBytes, 65536);
  EXPECT_EQ(dc.FreshBytes, 2);
}

// Splits a NONE-compressed patch-family file into its message bodies.
std::vector<std::string> Frames(std::string_view file) {
  std::vector<std::string> out;
  size_t pos = 4;
  while (pos < file.size()) {
    uint64_t len = 0;
    int shift = 0;
    for (;;) {
      const auto b = static_cast<unsigned char>(file[pos++]);
      len |= uint64_t(b & 0x7f) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    out.emplace_back(file.substr(pos, len));
    pos += len;
  }
  return out;
}

TEST(PatchWriterTest, ProtocDecodesEveryFrame) {
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc missing";
  std::string big(150000, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = char(i);
  tlc::Container target = ContainerOf({{"old/big", big.size()}});
  target.Dirs.push_back({"old", 0755});
  MemPool old_pool({big});
  auto hashes = ComputeSignature(core::Background(), target, old_pool, nullptr);
  tlc::Container source = ContainerOf({{"big", big.size()}, {"empty", 0}, {"new", 5}});
  source.Symlinks.push_back({"link", 0777, "big"});
  MemPool pool({big, "", "fresh"});
  DiffContext dc;
  dc.Compression = None();
  dc.SourceContainer = &source;
  dc.TargetContainer = &target;
  dc.TargetSignature = hashes;
  dc.Pool = &pool;
  const Written w = Write(dc);
  EXPECT_EQ(dc.ReusedBytes, 150000);  // a span of 3 over a file of 150,000 bytes

  const std::vector<std::string> patch = Frames(w.patch);
  // header, 2 containers, then per file at least a header, an op and the end.
  ASSERT_GE(patch.size(), 3u + 3 * 3);
  std::string all;
  for (const auto& f : patch) {
    int status = 0;
    all += testing::RunWithInput("protoc --decode_raw", f, &status) + "--\n";
    EXPECT_EQ(status, 0) << Hex(f);
  }
  for (const auto& f : Frames(w.sig)) {
    int status = 0;
    testing::RunWithInput("protoc --decode_raw", f, &status);
    EXPECT_EQ(status, 0) << Hex(f);
  }
  EXPECT_NE(all.find("1: \"old/big\""), std::string::npos) << all;
  EXPECT_NE(all.find("3: \"big\""), std::string::npos) << all;  // the link's text
  EXPECT_NE(all.find("1: 2049"), std::string::npos) << all;
  EXPECT_NE(all.find("4: 3"), std::string::npos) << all;  // blockSpan 3
  EXPECT_NE(all.find("5: \"fresh\""), std::string::npos) << all;
}

TEST(PatchWriterTest, EmptyBuildsAndEmptyFiles) {
  tlc::Container none;
  MemPool pool({});
  DiffContext dc;
  dc.Compression = None();
  dc.SourceContainer = &none;
  dc.Pool = &pool;
  Written w = Write(dc);
  EXPECT_EQ(Frames(w.patch).size(), 3u);
  EXPECT_EQ(Frames(w.sig).size(), 2u);

  tlc::Container one = ContainerOf({{"e", 0}});
  MemPool pool2({""});
  DiffContext dc2;
  dc2.Compression = None();
  dc2.SourceContainer = &one;
  dc2.Pool = &pool2;
  w = Write(dc2);
  const auto frames = Frames(w.patch);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(Hex(frames[4]), "08 01");  // one empty DATA
  const auto sig = Frames(w.sig);
  ASSERT_EQ(sig.size(), 3u);
  // weak hash 0 is not written; MD5 of nothing.
  EXPECT_EQ(Hex(sig[2]), "12 10 d4 1d 8c d9 8f 00 b2 04 e9 80 09 98 ec f8 42 7e");
}

// A file that grew after it was walked is streamed whole all the same.
TEST(PatchWriterTest, FileLargerThanRecorded) {
  tlc::Container source = ContainerOf({{"f", 1000}});
  MemPool pool({std::string(5000, 'g')});
  DiffContext dc;
  dc.Compression = None();
  dc.SourceContainer = &source;
  dc.Pool = &pool;
  const Written w = Write(dc);
  EXPECT_EQ(dc.FreshBytes, 5000);
  EXPECT_EQ(Frames(w.sig).size(), 3u);
}

// Writers that fail on the n-th write (0-based).
class FailingWriter final : public core::io::Writer {
 public:
  explicit FailingWriter(int n) : n_(n) {}
  void Write(core::io::ConstByteSpan) override {
    if (count_++ == n_) throw core::New("disk full");
  }

 private:
  int n_;
  int count_ = 0;
};

// A reader that fails after handing out `ok` bytes.
class BrokenPool final : public wsync::Pool {
 public:
  void Close() override { closes++; }
  core::io::ReadSeeker& GetReadSeeker(int64_t) override { throw core::New("no seeking"); }
  core::io::Reader& GetReader(int64_t) override { return r_; }
  int64_t GetSize(int64_t) override { return 1 << 20; }
  int closes = 0;

 private:
  struct R final : core::io::Reader {
    int64_t given = 0;
    size_t Read(core::io::ByteSpan buf) override {
      if (given >= 300000) throw core::New("read failed");
      const size_t n = std::min<size_t>(buf.size(), 1000);
      std::fill_n(buf.begin(), n, std::byte{7});
      given += int64_t(n);
      return n;
    }
  } r_;
};

TEST(PatchWriterTest, EveryThreadEndsWhenAFileFails) {
  const std::string data(3 << 20, 'q');
  tlc::Container source = ContainerOf({{"f", data.size()}});
  struct Case {
    const char* name;
    int patch_fail;  // write index, -1: never
    int sig_fail;
    const char* want;
  } cases[] = {
      // Each frame is one write after the magic: header, two containers
      // and the file's SyncHeader come first; the next is the diff's.
      {"diff's write", 5, -1, "task 1: wire: writing message: disk full"},
      {"signature's write", -1, 3, "task 2: wire: writing message: disk full"},
      {"preamble", 1, -1, "disk full"},
  };
  // Streamed through the three threads, and read whole (a small file).
  for (const size_t size : {data.size(), size_t(1000)}) {
    tlc::Container one = ContainerOf({{"f", size}});
    for (const auto& c : cases) {
      MemPool pool({data.substr(0, size)});
      DiffContext dc;
      dc.Compression = None();
      dc.SourceContainer = &one;
      dc.Pool = &pool;
      FailingWriter pw(c.patch_fail), sw(c.sig_fail);
      const std::string got = ErrorOf([&] { dc.WritePatch(core::Background(), pw, sw); });
      EXPECT_NE(got.find(c.want), std::string::npos) << c.name << " " << size << ": " << got;
      // The pool is closed on every way out once the preamble is written.
      EXPECT_EQ(pool.closes, c.patch_fail == 1 ? 0 : 1) << c.name;
    }
  }

  // The new file's reader fails half-way: the fan-out's failure reaches
  // both consumers, and the pool is closed.
  BrokenPool broken;
  DiffContext dc;
  dc.Compression = None();
  dc.SourceContainer = &source;
  dc.Pool = &broken;
  core::io::BufferWriter p, s;
  EXPECT_NE(ErrorOf([&] { dc.WritePatch(core::Background(), p, s); }).find("read failed"),
            std::string::npos);
  EXPECT_EQ(broken.closes, 1);
}

TEST(PatchWriterTest, CancelledAndRefused) {
  const std::string data(2 << 20, 'z');
  tlc::Container source = ContainerOf({{"f", data.size()}});
  MemPool pool({data});
  DiffContext dc;
  dc.Compression = None();
  dc.SourceContainer = &source;
  dc.Pool = &pool;
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  core::io::BufferWriter p, s;
  try {
    dc.WritePatch(ctx, p, s);
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(core::RootCause(e), werrors::ErrCancelled())) << e.what();
  }

  DiffContext missing;
  missing.SourceContainer = &source;
  missing.Pool = &pool;
  core::io::BufferWriter p2, s2;
  EXPECT_EQ(ErrorOf([&] { missing.WritePatch(core::Background(), p2, s2); }),
            "No compression settings specified, bailing out");
  EXPECT_EQ(p2.Size() + s2.Size(), 0u);

  // Block hashes naming an old file the old container lacks.
  tlc::Container target = ContainerOf({{"x", 1}});
  DiffContext bad;
  bad.Compression = None();
  bad.SourceContainer = &source;
  bad.Pool = &pool;
  bad.TargetContainer = &target;
  wsync::BlockHash stray;
  stray.FileIndex = 1;
  bad.TargetSignature.push_back(stray);
  EXPECT_NE(ErrorOf([&] { bad.WritePatch(core::Background(), p2, s2); }).find("target container has 1 files"),
            std::string::npos);
}

TEST(CopyContainerTest, OffsetsAndProgress) {
  tlc::Container c = ContainerOf({{"a", 10}, {"b", 0}, {"c", 30}});
  MemPool src({std::string(10, 'a'), "", std::string(30, 'c')});
  MemPool dst({"", "", ""});
  std::vector<std::string> labels;
  double last = -1;
  state::Consumer consumer;
  consumer.OnProgressLabel = [&](std::string_view l) { labels.emplace_back(l); };
  consumer.OnProgress = [&](double a) { last = a; };
  CopyContainer(c, dst, src, &consumer);
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_DOUBLE_EQ(last, 1.0);
  EXPECT_EQ(dst.written, (std::vector<std::string>{std::string(10, 'a'), "", std::string(30, 'c')}));
  EXPECT_EQ(src.closes + dst.closes, 0);

  tlc::Container empty;
  CopyContainer(empty, dst, src, nullptr);
  src.fail_at = 1;
  EXPECT_EQ(ErrorOf([&] { CopyContainer(c, dst, src, nullptr); }), "mempool: cannot open");
}

}  // namespace
}  // namespace quarn::pwr::diff_test
