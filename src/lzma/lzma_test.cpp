/*
 * Checks the decoder against streams produced by the xz command, which must be installed, with
 * /tmp writable. Generated data is compressed, decoded and compared; further tests change the size
 * field, cut the stream, flip bits or close early. The random seeds are fixed, so the input data
 * is the same on each run.
 */
#include "lzma/lzma.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/io/buffer.h"
#include "core/io/pipe.h"

namespace lzma {
namespace {

using Bytes = std::vector<std::byte>;

// Repeated words give the compressor plenty of matches. The same n and seed return the same bytes,
// so a test can rebuild its expected output instead of keeping it. The last word may be cut.
Bytes TextData(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"install ", "archive ", "the ", "patch ", "zip ", "\n",
                                       "vestoria ", "decoder ", "window ", "of ", "42 "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % 11];
  s.resize(n);
  Bytes b(n);
  std::memcpy(b.data(), s.data(), n);
  return b;
}

Bytes RandomData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = std::byte(rng() & 0xFF);
  return b;
}

// Runs `xz --format=lzma <opts>` over data and returns its output.
Bytes Compress(const Bytes& data, const std::string& opts) {
  // xz reads the data from a temporary file and writes to the pipe because of -c, so the file has
  // to stay until pclose has returned.
  char path[] = "/tmp/lzma-test-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  close(fd);
  std::string cmd = "xz --format=lzma " + opts + " -c " + path;
  FILE* p = popen(cmd.c_str(), "r");
  Bytes out;
  std::byte buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  unlink(path);
  return out;
}

// Decodes with reads of `chunk` bytes.
Bytes Decode(const Bytes& stream, size_t chunk = 65536) {
  auto r = NewReader(std::make_unique<core::io::BytesReader>(core::io::ConstByteSpan(stream)));
  Bytes out;
  std::vector<std::byte> buf(chunk);
  for (;;) {
    // With a buffer that is not empty, 0 means the end, so chunk must be above 0. Errors from Read
    // pass to the caller.
    size_t n = r->Read(buf);
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  r->Close();
  return out;
}

// Writes the size in little-endian order at offset 5, behind the properties byte and the four
// dictionary bytes. 1000 becomes E8 03 and six zero bytes.
void SetSize(Bytes& stream, uint64_t size) {
  for (int i = 0; i < 8; i++) stream[5 + i] = std::byte(size >> (8 * i));
}

struct Case {
  const char* name;
  Bytes data;
  std::string opts;
};

TEST(LzmaTest, DecodesStreamsOfTheXzTool) {
  const std::vector<Case> cases = {
      {"empty", {}, "-6"},
      {"one byte", Bytes{std::byte{'x'}}, "-6"},
      {"text -0", TextData(600000, 1), "-0"},
      {"text -6", TextData(600000, 2), "-6"},
      {"text -9e", TextData(300000, 3), "-9e"},
      {"random", RandomData(300000, 4), "-6"},
      {"zeros", Bytes(600000), "-6"},
      {"lc0 lp2 pb0", TextData(500000, 5), "--lzma1=preset=6,lc=0,lp=2,pb=0"},
      {"lc4 lp0 pb4", TextData(500000, 6), "--lzma1=preset=6,lc=4,lp=0,pb=4"},
      {"lc8 small dict", TextData(800000, 7), "--lzma1=preset=6,lc=4,dict=4KiB"},
      {"mf hc4 fast", TextData(800000, 8), "--lzma1=preset=1,mode=fast,mf=hc4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = Compress(c.data, c.opts);
    ASSERT_GE(stream.size(), kHeaderSize);
    EXPECT_EQ(Decode(stream), c.data);
    if (c.data.size() <= 500000) {
      // Reads of 7 bytes split each decoded chunk into many deliveries, which must join without a
      // gap or a repeat.
      EXPECT_EQ(Decode(stream, 7), c.data);  // tiny reads
    }
    // The same stream with its size known ends at that size, before the
    // end marker.
    Bytes sized = stream;
    SetSize(sized, c.data.size());
    EXPECT_EQ(Decode(sized), c.data);
    if (c.data.size() > 10) {
      // A size 10 bytes short has to stop the output exactly there, even if that falls inside a
      // match.
      SetSize(sized, c.data.size() - 10);
      EXPECT_EQ(Decode(sized), Bytes(c.data.begin(), c.data.end() - 10));
    }
  }
}

TEST(LzmaTest, HeaderAndStartErrors) {
  Bytes good = Compress(TextData(1000, 9), "-6");
  struct Bad {
    const char* name;
    Bytes stream;
    std::string message;  // empty: clean empty output
  };
  Bytes props225 = good;
  // 225 is 9 * 5 * 5, the first value that is out of range.
  props225[0] = std::byte{225};
  Bytes huge_dict = good;  // size unknown: the whole dictionary would be needed
  huge_dict[1] = huge_dict[2] = huge_dict[3] = huge_dict[4] = std::byte{0xFF};
  const std::vector<Bad> cases = {
      {"no input", {}, ""},
      {"part of the header", Bytes(good.begin(), good.begin() + 6), "unexpected EOF"},
      {"header only", Bytes(good.begin(), good.begin() + 13), ""},
      {"inside the range decoder start", Bytes(good.begin(), good.begin() + 15), "unexpected EOF"},
      {"properties byte 225", props225, "error in lzma header"},
      {"dictionary too large", huge_dict,
       "lzma: dictionary size 4294967295 is above the limit of 1610612736 bytes"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      EXPECT_TRUE(Decode(c.stream).empty());
      continue;
    }
    auto r = NewReader(std::make_unique<core::io::BytesReader>(core::io::ConstByteSpan(c.stream)));
    std::byte buf[100];
    // The second Read must throw the same message from the stored error, without parsing the
    // header again.
    for (int attempt = 0; attempt < 2; attempt++) {  // the error stays
      try {
        r->Read(buf);
        ADD_FAILURE() << "no error";
      } catch (const core::Error& e) {
        EXPECT_EQ(e.Message(), c.message);
      }
    }
  }
  // A huge dictionary is harmless when the size bounds the window.
  Bytes sized = huge_dict;
  SetSize(sized, 1000);
  EXPECT_EQ(Decode(sized), TextData(1000, 9));
}

TEST(LzmaTest, TruncationsGiveAPrefixOrAnError) {
  Bytes data = TextData(200000, 10);
  Bytes stream = Compress(data, "-6");
  // The step is 1 for cuts below 16, so every partial header length is tried; later it grows with
  // the cut, for example to 11 at 160.
  for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 16) {
    Bytes part(stream.begin(), stream.begin() + cut);
    try {
      Bytes out = Decode(part);
      ASSERT_LE(out.size(), data.size());
      ASSERT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << cut;
    } catch (const core::Error& e) {
      // This error belongs to cuts inside the header or the five bytes after it. Later cuts must
      // give a correct prefix.
      EXPECT_EQ(e.Message(), "unexpected EOF") << cut;
    }
  }
}

TEST(LzmaTest, BitFlipsNeverCrash) {
  Bytes data = TextData(100000, 11);
  Bytes stream = Compress(data, "-6");
  // The declared size bounds the output whatever the damaged data decodes to.
  SetSize(stream, data.size());
  std::mt19937 rng(12);
  int stream_errors = 0;
  for (int i = 0; i < 300; i++) {
    Bytes bad = stream;
    // Leaves the 13 header bytes and the 5 start bytes alone, so the one error expected here is
    // ErrStream.
    size_t at = kHeaderSize + 5 + rng() % (bad.size() - kHeaderSize - 5);
    bad[at] ^= std::byte(1u << (rng() % 8));
    try {
      // The contents are not compared, as a flipped bit can decode to different bytes without any
      // error.
      Bytes out = Decode(bad);
      EXPECT_LE(out.size(), data.size());
    } catch (const core::Error& e) {
      EXPECT_TRUE(core::Is(e, ErrStream())) << e.Message();
      stream_errors++;
    }
  }
  // At least one of the 300 flips has to reach the distance check, or the error path would go
  // untested.
  EXPECT_GT(stream_errors, 0);
}

TEST(LzmaTest, CloseBeforeTheEnd) {
  Bytes data = TextData(1 << 20, 13);
  Bytes stream = Compress(data, "-1");
  auto r = NewReader(std::make_unique<core::io::BytesReader>(core::io::ConstByteSpan(stream)));
  std::byte buf[1000];
  // The first chunk already holds more than 1000 bytes, so a single call fills the buffer. Close
  // then drops the output that is still waiting.
  ASSERT_EQ(r->Read(buf), sizeof buf);
  EXPECT_EQ(std::memcmp(buf, data.data(), sizeof buf), 0);
  r->Close();
  EXPECT_THROW(r->Read(buf), core::Error);
  // Closing a reader that never read is harmless.
  NewReader(std::make_unique<core::io::BytesReader>(core::io::ConstByteSpan(stream)))->Close();
}

}  // namespace
}  // namespace lzma
