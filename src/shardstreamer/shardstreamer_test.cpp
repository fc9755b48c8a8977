/*
 * Runs the sharded reader against shards held in memory and compares what it returns with the
 * bytes they were cut from. FakeSource builds one patterned byte string and a shard table from a
 * list of sizes; NewShardedFile takes both and calls back into DownloadShard for the content. The
 * file keeps working through the source's address, so each test declares the source first and lets
 * it outlive the file.
 */
#include "shardstreamer/shardstreamer.h"

#include <gtest/gtest.h>

#include <random>

#include "core/io/buffer.h"

namespace shardstreamer {
namespace {

struct ShardStream final : ReadSeekCloser {
  explicit ShardStream(std::vector<std::byte> b) : r(std::move(b)) {}
  size_t Read(core::io::ByteSpan buf) override { return r.Read(buf); }
  int64_t Seek(int64_t off, core::io::Whence w) override { return r.Seek(off, w); }
  void Close() override {}
  core::io::BytesReader r;
};

// Shards cut from one byte string; counts the streams it opens.
class FakeSource final : public GetSharder {
 public:
  explicit FakeSource(std::vector<int64_t> sizes) {
    int64_t off = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
      ShardInfo s;
      s.ID.Bytes[0] = std::byte(i);
      s.Index = int64_t(i);
      // Offsets are running sums, so sizes {5, 0, 1} give 0, 5, 5: an empty shard shares its
      // offset with the next one.
      s.Offset = off;
      s.Size = sizes[i];
      off += sizes[i];
      shards.push_back(s);
    }
    // 31 is odd, so the values repeat only after 256 bytes and a read from a slightly wrong
    // position shows up as a mismatch.
    for (int64_t i = 0; i < off; i++) data.push_back(std::byte(i * 31 + 7));
  }
  std::unique_ptr<ReadSeekCloser> DownloadShard(const core::Context&, const ShardInfo& s) override {
    opened++;
    auto begin = data.begin() + s.Offset;
    // Positions in the returned stream count from the start of the shard, not of the file.
    return std::make_unique<ShardStream>(std::vector<std::byte>(begin, begin + s.Size));
  }
  std::vector<ShardInfo> GetFileShards(const core::Context&, int64_t, int64_t, int64_t) override { return shards; }
  std::string GetFileURL(const core::Context&, int64_t, int64_t, int64_t) override { return ""; }

  std::vector<ShardInfo> shards;
  std::vector<std::byte> data;
  int opened = 0;
};

TEST(ShardStreamer, SequentialReadSkipsEmptyShards) {
  FakeSource src({5, 0, 1, 7, 0});
  auto f = NewShardedFile(&src, src.shards);
  EXPECT_EQ(f->Size(), 13);
  EXPECT_EQ(f->Stat().Name(), "archive.zip");
  EXPECT_EQ(core::io::ReadAll(*f), src.data);
  std::array<std::byte, 4> buf;
  // The end is reported as 0 bytes even with an empty shard last in the table.
  EXPECT_EQ(f->Read(buf), 0u);
  f->Close();
}

TEST(ShardStreamer, SeeksAndReadAtAtRandomOffsets) {
  FakeSource src({3, 100, 1, 0, 57, 4096, 9});
  auto f = NewShardedFile(&src, src.shards);
  std::mt19937 rng(5);
  const int64_t size = f->Size();
  for (int i = 0; i < 300; i++) {
    int64_t off = int64_t(rng() % uint64_t(size));
    size_t len = rng() % 300;
    std::vector<std::byte> buf(len);
    if (i % 2 == 0) {
      EXPECT_EQ(f->Seek(off, core::io::Whence::kStart), off);
      size_t got = 0;
      // Read may return fewer bytes than asked, so the loop goes on until the buffer is full or 0
      // marks the end.
      while (got < len) {
        size_t n = f->Read(std::span(buf).subspan(got));
        if (n == 0) break;
        got += n;
      }
      buf.resize(got);
    } else {
      buf.resize(f->ReadAt(buf, off));
    }
    // The sizes add up to 4266, so offset 4200 with length 300 must give 66 bytes.
    size_t want = std::min<size_t>(len, size_t(size - off));
    // Must stop the test on a mismatch: a longer buffer would take the comparison below past the
    // end of src.data.
    ASSERT_EQ(buf.size(), want) << off;
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), src.data.begin() + off)) << off;
  }
}

TEST(ShardStreamer, Edges) {
  FakeSource src({4, 6});
  auto f = NewShardedFile(&src, src.shards);
  // The end of shard 0 stays there; the next read moves to shard 1.
  EXPECT_EQ(f->Seek(4, core::io::Whence::kStart), 4);
  std::array<std::byte, 2> two;
  ASSERT_EQ(f->Read(two), 2u);
  EXPECT_EQ(two[0], src.data[4]);
  EXPECT_EQ(f->Seek(0, core::io::Whence::kEnd), 10);
  EXPECT_EQ(f->Read(two), 0u);
  std::array<std::byte, 10> ten;
  EXPECT_EQ(f->ReadAt(ten, 6), 4u);
  EXPECT_EQ(f->ReadAt(ten, 10), 0u);
  // Offset 10, the size itself, is a valid position; 11 is the first one refused.
  EXPECT_THROW(f->Seek(11, core::io::Whence::kStart), core::Error);
  try {
    f->Seek(0, core::io::Whence::kCurrent);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "invalid value for whence");
  }
  FakeSource none({});
  auto empty = NewShardedFile(&none, none.shards);
  EXPECT_EQ(empty->Read(two), 0u);
  try {
    // With no shards at all, Read gives 0 but even a seek to 0 throws EOF.
    empty->Seek(0, core::io::Whence::kStart);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, core::ErrEOF()));
  }
}

TEST(ShardStreamer, ShardIDText) {
  std::string upper(64, 'A');
  ShardID id = ShardIDFromString(upper);
  EXPECT_EQ(id.String(), std::string(64, 'a'));
  // 62 and 66 digits are valid hex of 31 and 33 bytes, refused for their length; the other two
  // fail in the hex decoding itself.
  const std::pair<std::string, std::string> bad[] = {
      {std::string(62, '0'), "bad hash"},
      {std::string(66, '0'), "bad hash"},
      {std::string(63, '0'), "encoding/hex: odd length hex string"},
      {std::string(63, '0') + "g", "encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& [text, want] : bad) {
    try {
      ShardIDFromString(text);
      ADD_FAILURE() << text;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Message(), want);
    }
  }
}

}  // namespace
}  // namespace shardstreamer
