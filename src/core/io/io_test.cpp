/*
 * Exercises the stream helpers, the in-memory and section readers, and the buffered reader and
 * writer against small scripted streams. ChunkReader forces short reads, FailingReader breaks
 * after a set number of bytes, and FailingWriter records what reaches it and can be switched to
 * fail. Most checks run in sequence on one object, so each expected value depends on the position
 * or the buffer contents left by the lines before it.
 */
#include "core/io/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "core/error.h"
#include "core/io/buffer.h"
#include "core/io/input.h"
#include "core/io/section.h"

namespace core::io {
namespace {

// Delivers its text at most `chunk` bytes per read, then ends.
class ChunkReader final : public Reader {
 public:
  ChunkReader(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  size_t Read(ByteSpan buf) override {
    // The smallest of buffer room, chunk and text left; once the text is used up this is 0, which
    // callers take as end of stream.
    size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    ++reads;
    return n;
  }
  int reads = 0;

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Delivers `good` bytes of 'x', then fails every read.
class FailingReader final : public Reader {
 public:
  explicit FailingReader(size_t good) : good_(good) {}
  size_t Read(ByteSpan buf) override {
    // Checked before the size is worked out, so the failure comes on the read after the last good
    // byte and never together with data.
    if (good_ == 0) throw New("disk on fire");
    size_t n = std::min(buf.size(), good_);
    std::fill_n(buf.begin(), n, std::byte{'x'});
    good_ -= n;
    return n;
  }

 private:
  size_t good_;
};

class FailingWriter final : public Writer {
 public:
  void Write(ConstByteSpan data) override {
    // Counted before the failure check, so writes includes the call that threw while got holds
    // only accepted bytes.
    ++writes;
    if (fail) throw New("writer broke");
    got.append(AsString(data));
  }
  bool fail = false;
  int writes = 0;
  std::string got;
};

std::string Str(ConstByteSpan b) { return std::string(AsString(b)); }

TEST(ReadFullTest, OutcomesByAvailableBytes) {
  struct Case {
    std::string data;
    size_t want;
    const Error* err;  // nullptr: success
  };
  // In order: exact fit, more data than wanted, an end after some bytes, an end before the first
  // byte, and an empty buffer, which succeeds even on an empty stream.
  const Case cases[] = {
      {"abcdef", 6, nullptr}, {"abcdefgh", 6, nullptr}, {"abc", 6, &ErrUnexpectedEOF()},
      {"", 6, &ErrEOF()},     {"", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data + "/" + std::to_string(c.want));
    ChunkReader r(c.data, 2);  // short reads must be stitched together
    std::vector<std::byte> buf(c.want);
    if (c.err == nullptr) {
      ReadFull(r, buf);
      EXPECT_EQ(Str(buf), c.data.substr(0, c.want));
    } else {
      try {
        ReadFull(r, buf);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_TRUE(Is(e, *c.err)) << e.what();
      }
    }
  }
}

TEST(ReadFullTest, SourceErrorPassesThrough) {
  FailingReader r(3);
  std::vector<std::byte> buf(8);
  // The inner handler checks the message and rethrows, so the outer macro still sees the exception
  // and also fails when nothing is thrown.
  EXPECT_THROW(
      {
        try {
          ReadFull(r, buf);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "disk on fire");
          throw;
        }
      },
      Error);
}

TEST(CopyTest, CopyAllAndCopyN) {
  // Longer than the 32 KiB buffer Copy allocates, so one chunk cannot hold it; the distinct first
  // and last bytes make a lost end visible.
  std::string text(100000, 'q');
  text[0] = 'a';
  text.back() = 'z';
  {
    ChunkReader r(text, 7000);
    BufferWriter w;
    EXPECT_EQ(Copy(w, r), int64_t(text.size()));
    EXPECT_EQ(w.String(), text);
  }
  {
    // A small reusable buffer serves many chunks.
    ChunkReader r(text, 100000);
    BufferWriter w;
    std::vector<std::byte> buf(10);
    EXPECT_EQ(Copy(w, r, buf), int64_t(text.size()));
    EXPECT_EQ(w.String(), text);
  }
  struct NCase {
    std::string src;
    int64_t n;
    int64_t copied;
  };
  // With 3-byte chunks and a 4-byte buffer, the first case reads 3, 3, 3 and then 1, since only
  // one byte is still owed. A zero or negative n must leave the whole source unread.
  for (const NCase& c : {NCase{"0123456789abcdefghij", 10, 10}, NCase{"abcd", 10, 4}, NCase{"abcd", 0, 0},
                         NCase{"abcd", -5, 0}}) {
    ChunkReader r(c.src, 3);
    BufferWriter w;
    std::vector<std::byte> buf(4);
    EXPECT_EQ(CopyN(w, r, c.n, buf), c.copied);
    EXPECT_EQ(w.String(), c.src.substr(0, size_t(c.copied)));
    // What CopyN did not need stays in the source.
    BufferWriter rest;
    Copy(rest, r);
    EXPECT_EQ(rest.String(), c.src.substr(size_t(c.copied)));
  }
}

TEST(CopyTest, WriteFailureStopsCopy) {
  ChunkReader r("abcdef", 2);
  FailingWriter w;
  w.fail = true;
  EXPECT_THROW(Copy(w, r), Error);
  // One attempt only: the exception leaves the loop before another chunk is read.
  EXPECT_EQ(w.writes, 1);
}

TEST(LimitReaderTest, StopsAtLimit) {
  ChunkReader src("abcdefgh", 100);
  // The source would give all 8 bytes in one read, so the limiter has to shorten the buffer to 5
  // itself.
  LimitedReader lim = LimitReader(src, 5);
  EXPECT_EQ(ReadAllString(lim), "abcde");
  EXPECT_EQ(lim.Remaining(), 0);
  // Here the source ends before the limit; 10 - 3 = 7 stays in Remaining, which tells an early end
  // from a limit reached.
  ChunkReader rest("abc", 100);
  LimitedReader more(rest, 10);
  EXPECT_EQ(ReadAllString(more), "abc");
  EXPECT_EQ(more.Remaining(), 7);
}

TEST(MultiWriterTest, WritesEachAndStopsAtFailure) {
  FailingWriter a, b, c;
  MultiWriter mw({&a, &b, &c});
  mw.Write(AsBytes("hi"));
  EXPECT_EQ(a.got + b.got + c.got, "hihihi");
  // Writers are served in list order, so a has already taken the "x" when b throws, and nothing
  // takes it back.
  b.fail = true;
  EXPECT_THROW(mw.Write(AsBytes("x")), Error);
  EXPECT_EQ(c.writes, 1);  // never reached after b failed
  Discard().Write(AsBytes("gone"));
}

TEST(BytesReaderTest, ReadSeekReadAt) {
  BytesReader r(std::string("hello world"));
  std::vector<std::byte> buf(5);
  EXPECT_EQ(r.Read(buf), 5u);
  EXPECT_EQ(Str(buf), "hello");
  EXPECT_EQ(r.Len(), 6);
  // 11 - 5 = 6 is the 'w'. Reading it moves to 7, and 2 more gives 9, where "ld" is left.
  EXPECT_EQ(r.Seek(-5, Whence::kEnd), 6);
  EXPECT_EQ(r.ReadByte(), std::byte{'w'});
  EXPECT_EQ(r.Seek(2, Whence::kCurrent), 9);
  EXPECT_EQ(ReadAllString(r), "ld");
  EXPECT_EQ(r.ReadByte(), std::nullopt);
  EXPECT_EQ(r.Seek(100, Whence::kStart), 100);  // past the end is allowed
  EXPECT_EQ(r.Read(buf), 0u);
  // Past the end Len is 0, not 11 - 100.
  EXPECT_EQ(r.Len(), 0);
  EXPECT_THROW(r.Seek(-1, Whence::kStart), Error);
  // ReadAt goes by its own offset, not by the position moved past the end above; 11 - 8 leaves 3
  // bytes.
  EXPECT_EQ(r.ReadAt(buf, 8), 3u);
  EXPECT_EQ(Str(ConstByteSpan(buf).first(3)), "rld");
  EXPECT_EQ(r.ReadAt(buf, 11), 0u);
  EXPECT_THROW(r.ReadAt(buf, -1), Error);
  // Moving keeps owned bytes valid.
  BytesReader moved = std::move(r);
  moved.Seek(0, Whence::kStart);
  EXPECT_EQ(ReadAllString(moved), "hello world");
}

TEST(SectionReaderTest, Bounds) {
  BytesReader base(std::string_view("0123456789"));
  struct Case {
    int64_t off, size;
    std::string all;
  };
  // Windows inside the base, covering it, running past its end, starting at or beyond its end, and
  // empty. Size gives the size asked for even where the base holds less: 100 for the window that
  // reads "89".
  for (const Case& c : {Case{2, 5, "23456"}, Case{0, 10, "0123456789"}, Case{8, 100, "89"}, Case{10, 5, ""},
                        Case{20, 5, ""}, Case{3, 0, ""}}) {
    SCOPED_TRACE(c.off);
    SectionReader s(base, c.off, c.size);
    EXPECT_EQ(s.Size(), c.size);
    EXPECT_EQ(ReadAllString(s), c.all);
  }
  SectionReader s(base, 2, 5);  // "23456"
  // Offsets count from the window's start: 3 is byte 5 of the base, with 2 of the window's 5 bytes
  // left.
  std::vector<std::byte> buf(4);
  EXPECT_EQ(s.ReadAt(buf, 3), 2u);  // never past the window
  EXPECT_EQ(Str(ConstByteSpan(buf).first(2)), "56");
  EXPECT_EQ(s.ReadAt(buf, 5), 0u);
  EXPECT_EQ(s.ReadAt(buf, 0), 4u);
  EXPECT_THROW(s.ReadAt(buf, -1), Error);
  EXPECT_EQ(s.Seek(1, Whence::kStart), 1);
  EXPECT_EQ(s.Seek(-1, Whence::kEnd), 4);
  EXPECT_EQ(ReadAllString(s), "6");
  // Reading "6" left the position at the window's end, 5, so 10 more gives 15. The later step of
  // -16 would land at -1 and must throw.
  EXPECT_EQ(s.Seek(10, Whence::kCurrent), 15);
  EXPECT_EQ(s.Read(buf), 0u);
  EXPECT_THROW(s.Seek(-16, Whence::kCurrent), Error);
  EXPECT_EQ(s.Seek(0, Whence::kCurrent), 15);  // a failed seek keeps the position
  // 5 plus the largest int64_t does not fit in int64_t, so a plainly computed window end would
  // overflow; the read must still reach the end of the base.
  SectionReader huge(base, 5, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ReadAllString(huge), "56789");
}

TEST(BufferedReaderTest, PeekReadByteDiscard) {
  ChunkReader src("abcdefghijklmnopqrstuvwxyz", 3);
  BufferedReader br(&src, 8);
  EXPECT_EQ(Str(br.Peek(5)), "abcde");  // gathered over several short reads
  EXPECT_EQ(br.ReadByte(), std::byte{'a'});
  // Peek consumed nothing and ReadByte took the 'a', so this drops "bcde" and 'f' is next.
  EXPECT_EQ(br.Discard(4), 4u);
  std::vector<std::byte> buf(3);
  ReadFull(br, buf);  // one Read may stop at the end of what is buffered
  EXPECT_EQ(Str(buf), "fgh");
  EXPECT_EQ(Str(br.Peek(8)), "ijklmnop");
  // 26 letters less the 8 consumed leave 18; the second Peek took none of them.
  EXPECT_EQ(br.Discard(100), 18u);
  EXPECT_EQ(br.ReadByte(), std::nullopt);
  EXPECT_EQ(br.Peek(4).size(), 0u);
}

TEST(BufferedReaderTest, LargeReadBypassesBuffer) {
  std::string text(100, 'k');
  ChunkReader src(text, 1000);
  BufferedReader br(&src, 16);
  std::vector<std::byte> buf(64);
  EXPECT_EQ(br.Read(buf), 64u);
  // A read of 64 through a 16-byte buffer leaves nothing buffered, so the other 36 bytes are still
  // in the source.
  EXPECT_EQ(br.Buffered(), 0u);
  EXPECT_EQ(ReadAllString(br), std::string(36, 'k'));
}

TEST(BufferedReaderTest, FailureIsRememberedUntilReset) {
  FailingReader bad(5);
  BufferedReader br(&bad, 4);
  std::vector<std::byte> buf(2);
  // The 5 good bytes arrive as 2, 2 and 1 before the failure shows; data already read is not lost
  // to it.
  EXPECT_EQ(br.Read(buf), 2u);
  EXPECT_EQ(br.Read(buf), 2u);
  EXPECT_EQ(br.Read(buf), 1u);
  EXPECT_THROW(br.Read(buf), Error);
  EXPECT_THROW(br.ReadByte(), Error);
  ChunkReader good("ok", 10);
  br.Reset(&good);
  EXPECT_EQ(ReadAllString(br), "ok");
}

TEST(BufferedWriterTest, CoalescesAndFlushes) {
  FailingWriter dst;
  BufferedWriter bw(&dst, 4);
  bw.Write(AsBytes("ab"));
  bw.WriteByte(std::byte{'c'});
  // Three bytes fit in the buffer of 4, so the destination has not been called yet.
  EXPECT_EQ(dst.writes, 0);
  EXPECT_EQ(bw.Buffered(), 3u);
  bw.Write(AsBytes("defgh"));  // fills to 4, flushes, keeps the rest
  // "efgh" fills the buffer again but stays there: a full buffer goes out on the next write or
  // Flush, not at once.
  EXPECT_EQ(dst.got, "abcd");
  bw.Flush();
  EXPECT_EQ(dst.got, "abcdefgh");
  bw.Write(AsBytes("0123456789"));  // empty buffer: straight through
  EXPECT_EQ(dst.got, "abcdefgh0123456789");
  EXPECT_EQ(bw.Buffered(), 0u);
  dst.fail = true;
  // Accepted although the destination is failing, because the byte is only buffered; the error
  // comes out at Flush.
  bw.Write(AsBytes("x"));
  EXPECT_THROW(bw.Flush(), Error);
  dst.fail = false;
  EXPECT_THROW(bw.Write(AsBytes("y")), Error);  // remembered
  FailingWriter other;
  // Reset clears the remembered failure and drops the stuck "x", so the new destination gets just
  // "z".
  bw.Reset(&other);
  bw.Write(AsBytes("z"));
  bw.Flush();
  EXPECT_EQ(other.got, "z");
}

}  // namespace
}  // namespace core::io

namespace core::io {
namespace {

// A decoder-style consumer: borrow, take part of the view, consume.
TEST(BufferedInputTest, BorrowConsumeOverChunkedSource) {
  std::string text(10000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  // One byte at a time, a few bytes, more than the 512-byte buffer holds, and the whole text at
  // once.
  for (size_t chunk : {1, 7, 4096, 20000}) {
    ChunkReader src(text, chunk);
    BufferedReader br(&src, 512);
    BufferedInput& in = br;
    std::string got;
    // take runs 1, 2, ... 13 and back to 1, so views are often consumed in part and the next
    // Borrow must start with what was left.
    for (size_t take = 1;; take = take % 13 + 1) {
      ConstByteSpan view = in.Borrow();
      if (view.empty()) break;
      size_t n = std::min(take, view.size());
      got.append(AsString(view.first(n)));
      in.Consume(n);
    }
    EXPECT_EQ(got, text) << "chunk " << chunk;
  }
  std::string data = "xyz";
  SpanInput span(AsBytes(data));
  EXPECT_EQ(span.ReadByte(), std::byte{'x'});
  std::byte two[4];
  // Four bytes of room but two left: a short read. Offset then counts these and the byte taken by
  // ReadByte.
  EXPECT_EQ(span.Read(two), 2u);
  EXPECT_EQ(span.Offset(), 3u);
  EXPECT_FALSE(span.ReadByte().has_value());
}

}  // namespace
}  // namespace core::io
