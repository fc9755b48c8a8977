/*
 * Checks that pooled objects come back without traces of their last use, and that the copy helpers
 * report ends and errors correctly. The reuse tests give an object back, borrow again and compare
 * addresses or state. That works because the pool hands out the most recently returned object
 * first and these tests borrow from a single thread. The last test borrows from eight threads at
 * once.
 */
#include "bufpool/bufpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/io/buffer.h"

namespace bufpool {
namespace {

using core::io::AsBytes;
using core::io::AsString;

// A reader that fails on its first read.
class FailingReader final : public core::io::Reader {
 public:
  size_t Read(core::io::ByteSpan) override { throw core::New("disk on fire"); }
};

// A stream whose reads come from `in` and whose writes go to `out`.
class Loop final : public core::io::ReadWriter {
 public:
  explicit Loop(std::string_view in) : in_(in) {}
  size_t Read(core::io::ByteSpan buf) override { return in_.Read(buf); }
  void Write(core::io::ConstByteSpan data) override { out_.Write(data); }
  std::string_view Written() const { return out_.String(); }

 private:
  core::io::BytesReader in_;
  core::io::BufferWriter out_;
};

TEST(BufPoolTest, CopyN) {
  struct Case {
    size_t source_size;
    int64_t n;
    int64_t copied;
    bool eof;
  };
  // Covers a source shorter than, longer than and equal to n, plus empty sources and a negative n.
  // The sizes 9000 and 10000 exceed the 4096-byte buffer, so one filling cannot carry the copy.
  const Case cases[] = {
      {4, 10, 4, true},      {20, 10, 10, false},    {10, 10, 10, false}, {0, 1, 0, true},
      {0, 0, 0, false},      {5, -1, 0, false},      {10000, 9000, 9000, false},
      {9000, 10000, 9000, true},
  };
  for (const Case& c : cases) {
    std::string data(c.source_size, 'x');
    // Letters repeat every 26 bytes, so a lost or misplaced chunk would normally change the text.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
    core::io::BytesReader src(data);
    core::io::BufferWriter dst;
    if (c.eof) {
      try {
        bufpool::CopyN(dst, src, c.n);
        ADD_FAILURE() << "no error for " << c.source_size << "/" << c.n;
      } catch (const core::Error& e) {
        EXPECT_TRUE(core::Is(e, core::ErrEOF())) << e.what();
      }
    } else {
      EXPECT_EQ(bufpool::CopyN(dst, src, c.n), c.copied);
    }
    // Checked after a throw too: for 4/10 the four bytes before the end must have arrived.
    EXPECT_EQ(dst.String(), data.substr(0, size_t(c.copied))) << c.source_size << "/" << c.n;
  }
}

TEST(BufPoolTest, CopyToTheEndAndErrors) {
  // 3 * 4096 + 17 = 12305 bytes: more than three full buffers, with a short tail.
  std::string data(3 * kBufferSize + 17, 'q');
  core::io::BytesReader src(data);
  core::io::BufferWriter dst;
  EXPECT_EQ(bufpool::Copy(dst, src), int64_t(data.size()));
  EXPECT_EQ(dst.String(), data);

  FailingReader bad;
  try {
    bufpool::Copy(dst, bad);
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
}

TEST(BufPoolTest, ReturnedBuffersComeBackZeroed) {
  Buffer* first = nullptr;
  {
    PooledBuffer b = GetBuffer();
    first = b.get();
    // Dirties the whole buffer, so the zeros found later must come from the pool's clearing.
    std::fill(b->begin(), b->end(), std::byte{0xAB});
    PutBuffer(std::move(b));
  }
  PooledBuffer again = GetBuffer();
  // Without this check a newly allocated buffer, which is zeroed as well, could pass the test.
  EXPECT_EQ(again.get(), first) << "the kept buffer is handed out again";
  EXPECT_TRUE(std::all_of(again->begin(), again->end(), [](std::byte x) { return x == std::byte{0}; }));
  EXPECT_EQ(again->size(), 4096u);
}

TEST(BufPoolTest, ReaderIsResetOntoItsNewSource) {
  FailingReader bad;
  core::io::BufferedReader* first = nullptr;
  {
    PooledReader r = GetReader(bad);
    first = r.get();
    std::byte buf[8];
    EXPECT_THROW(r->Read(buf), core::Error);  // remembered failure
    PutReader(std::move(r));
  }
  core::io::BytesReader good(std::string_view("hello"));
  PooledReader r = GetReader(good);
  // The same reader that failed on `bad` now has to read `good` normally.
  EXPECT_EQ(r.get(), first);
  EXPECT_EQ(r->Size(), 4096u);
  EXPECT_EQ(r->Buffered(), 0u);
  EXPECT_EQ(core::io::ReadAllString(*r), "hello");
}

TEST(BufPoolTest, WriterIsResetAndNotFlushedOnReturn) {
  core::io::BufferWriter first_dest;
  {
    PooledWriter w = GetWriter(first_dest);
    w->Write(AsBytes("never flushed"));
    PutWriter(std::move(w));
  }
  // The 13 bytes stayed in the writer and were dropped with its return.
  EXPECT_EQ(first_dest.Size(), 0u);
  core::io::BufferWriter dest;
  PooledWriter w = GetWriter(dest);
  // The earlier text must not reach `dest` ahead of "fresh".
  EXPECT_EQ(w->Buffered(), 0u);
  EXPECT_EQ(w->Size(), 4096u);
  w->Write(AsBytes("fresh"));
  w->Flush();
  EXPECT_EQ(dest.String(), "fresh");
}

TEST(BufPoolTest, ReadWriterPairs) {
  for (int round = 0; round < 2; ++round) {  // the second round reuses pooled objects
    Loop stream("question");
    PooledReadWriter rw = GetReadWriter(stream);
    std::byte buf[4];
    // Only four of the eight bytes are taken; the other four must still come out of the pair's
    // reader below.
    ASSERT_EQ(rw->Read(buf), 4u);
    EXPECT_EQ(AsString(buf), "ques");
    rw->Write(AsBytes("answer"));
    // The answer sits in the pair's writer until Flush passes it to the stream.
    EXPECT_EQ(stream.Written(), "");
    rw->Flush();
    EXPECT_EQ(stream.Written(), "answer");
    EXPECT_EQ(core::io::ReadAllString(rw->Reader()), "tion");
    PutReadWriter(std::move(rw));
  }
}

TEST(BufPoolTest, ConcurrentBorrowers) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and length, from 10000 to 10007 bytes, so a buffer shared
      // by two threads by mistake could show up as foreign letters.
      std::string data(10000 + size_t(t), char('a' + t));
      for (int i = 0; i < 200; ++i) {
        core::io::BytesReader src(data);
        core::io::BufferWriter dst;
        // Declared after `src`, so the reader goes back to the pool before its source is
        // destroyed.
        PooledReader r = GetReader(src);
        // Holds a pooled reader and, inside Copy, a pooled buffer, so two pools are in use at the
        // same time. A failed ASSERT leaves only this thread's lambda.
        ASSERT_EQ(bufpool::Copy(dst, *r), int64_t(data.size()));
        ASSERT_EQ(dst.String(), data);
      }
    });
  }
}

}  // namespace
}  // namespace bufpool
