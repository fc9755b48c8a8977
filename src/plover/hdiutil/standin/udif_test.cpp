/*
 * Checks the disk image reader against images built on the spot, both sound ones and deliberately
 * damaged ones. Larger samples come from an external Python tool that wraps a generated volume, so
 * the original bytes are at hand to compare with the decoded sectors; tiny ones are assembled in
 * memory with exact sector ranges. Damage is made by cutting, flipping bits or overwriting trailer
 * fields, and the reader must then answer with a core::Error, in several tests with an exact
 * message. A last test covers the property list helper on its own.
 */
#include "core/io/buffer.h"
#include "plover/hdiutil/standin/udif.h"
#include "plover/hdiutil/standin/plist_util.h"
#include "plover/hdiutil/standin/test_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "core/io/os_file.h"

namespace plover::hdiutil::standin {
namespace {


// A file that cannot be opened gives an empty string here, not an error.
std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The volume is the plain content that decoding the image must reproduce byte for byte.
struct Sample {
  std::string volume, image;
};

// A 3 MiB volume with an HFS+ signature, runs of zeros and noise, wrapped by
// the test tool with `method`.
Sample Make(const std::string& method, bool sla = false) {
  std::string vol(3 << 20, '\0');
  std::mt19937 rng(7);
  // The first MiB stays zero; the rest gets values 0 to 6, noise that still compresses. The fixed
  // seed gives the same volume on every run.
  for (size_t i = 1 << 20; i < vol.size(); ++i) vol[i] = char(rng() % 7);
  // The signature sits 1024 bytes in, at the start of the volume's third 512-byte sector, and
  // FilesystemOf is expected to report it.
  vol[1024] = 'H';
  vol[1025] = '+';
  char dir[] = "/tmp/udif-test-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string v = std::string(dir) + "/vol", img = std::string(dir) + "/img.dmg";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool opens it.
  std::ofstream(v, std::ios::binary) << vol;
  std::string cmd = "/usr/bin/python3 " VESTORIA_SOURCE_DIR "/tests/tools/mkudif.py --crc --volume " + v +
                    " --out " + img + " --method " + method + (sla ? " --sla " + v : "");
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // The image has to be in memory before the next statement deletes the directory.
  Sample s{vol, Slurp(img)};
  std::system(("rm -rf " + std::string(dir)).c_str());
  return s;
}

TEST(Udif, ReadsEveryChunkKind) {
  const struct {
    const char* method;
    const char* format;
  } cases[] = {{"zlib", "UDZO"}, {"bzip2", "UDBZ"}, {"raw", "UDRO"}, {"mixed", "UDBZ"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Sample s = Make(c.method);
    core::io::BytesReader r(s.image);
    Image img = Read(r, int64_t(s.image.size()));
    // Fatal on purpose: the checks below index Tables[0].
    ASSERT_EQ(img.Tables.size(), 1u);
    EXPECT_EQ(FormatName(img), c.format);
    EXPECT_EQ(img.DataChecksumType, kChecksumCRC32);
    // 3 MiB is 6144 sectors of 512 bytes.
    EXPECT_EQ(img.SectorCount * kSectorSize, s.volume.size());
    EXPECT_EQ(FilesystemOf(r, img.Tables[0]), "HFS+");
    auto bytes = ReadSectors(r, img.Tables[0], 0, img.Tables[0].SectorCount);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), s.volume);
  }
}

TEST(Udif, RefusesEveryTruncation) {
  // Lengths are sampled 997 bytes apart. The step is capped at n, so the unsigned counter lands on
  // 0 at the end instead of wrapping: from 500 it drops by 500, not 997.
  Sample s = Make("zlib");
  // Cutting the end loses the trailer: every shorter file is refused.
  for (size_t n = s.image.size() - 1; n > 0; n -= std::min<size_t>(n, 997)) {
    std::string cut = s.image.substr(0, n);
    core::io::BytesReader r(cut);
    EXPECT_THROW(Read(r, int64_t(n)), core::Error) << n;
  }
}

// A flipped bit may leave the image readable, so success and a core::Error both pass. An exception
// of another type escapes the catch and fails the test.
TEST(Udif, BitFlipsGiveErrorsNotCrashes) {
  Sample s = Make("mixed");
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    std::string b = s.image;
    // The remainder is below the file's size, so the position stays within the last 8192 bytes, or
    // within the whole file when it is shorter.
    size_t at = b.size() - 1 - rng() % std::min<size_t>(b.size(), 8192);  // plist and trailer
    b[at] ^= char(1 << (rng() % 8));
    core::io::BytesReader r(b);
    try {
      Image img = Read(r, int64_t(b.size()));
      // A flip can inflate a table's sector count, and ReadSectors allocates its result whole; the
      // cap of 64 sectors keeps that to 32 KiB.
      for (const auto& t : img.Tables) ReadSectors(r, t, 0, std::min<uint64_t>(t.SectorCount, 64));
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, 6), "udif: ") << e.what();
    }
  }
}

TEST(Udif, NamesWhatIsWrong) {
  Sample s = Make("zlib");
  std::string no_koly = s.image;
  // The trailer is the last 512 bytes, so this overwrites the first letter of its magic.
  no_koly[no_koly.size() - 512] = 'x';
  // The trailer at the end stays intact, so the expected message depends on the prefix being
  // noticed.
  std::string enc = "encrcdsa" + s.image;
  // The resource fork's length at offset 224 of the trailer (big-endian).
  auto fork_length = [&](uint64_t n) {
    std::string b = s.image;
    // The highest byte goes first: for 67108865 (0x04000001) the eight bytes are 00 00 00 00 04 00
    // 00 01.
    for (int i = 0; i < 8; ++i) b[b.size() - 512 + 224 + i] = char(n >> (56 - 8 * i));
    return b;
  };
  // The fork lengths probe different limits: one byte over the cap, a value with the top bit set
  // that would turn negative as a signed 64-bit number, and the file's own size, which is under
  // the cap and must be caught by the range check.
  const struct {
    std::string bytes;
    std::string msg;
  } cases[] = {
      {"short", "udif: file too small for an image trailer"},
      {no_koly, "udif: no \"koly\" trailer: not a UDIF image"},
      {enc, "udif: image is encrypted"},
      {fork_length((64 << 20) + 1),
       "udif: resource fork property list of 67108865 bytes is over the limit of 67108864 bytes"},
      {fork_length(uint64_t(1) << 63),
       "udif: resource fork property list of 9223372036854775808 bytes is over the limit of 67108864 bytes"},
      {fork_length(s.image.size()), "udif: resource fork property list lies outside the file"},
  };
  for (const auto& c : cases) {
    core::io::BytesReader r(c.bytes);
    try {
      Read(r, int64_t(c.bytes.size()));
      ADD_FAILURE() << c.msg;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.what(), c.msg);
    }
  }
}

TEST(Udif, BlockTableShorterThanItsCount) {
  // 204 bytes is the table's header alone; the 40-byte chunk entries would start right after it.
  std::string t(204, '\0');
  std::memcpy(t.data(), "mish", 4);
  // The chunk count is a big-endian 32-bit number at offset 200, so its lowest byte is at 203.
  t[203] = 2;  // two chunks announced, none held
  try {
    ParseBlockTable(t, 0, 0);
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "udif: block table announces 2 chunks but holds 0");
  }
}


// Sector ranges and data-fork bytes are checked against the sizes the image
// declares and against each other, before anything is decoded.
TEST(Udif, ChunksAndPartitionsMustFitAndNotOverlap) {
  using testimage::TinyChunk;
  using testimage::TinyTable;
  // 4096 bytes fill exactly the 8 sectors that the zlib chunks below declare.
  const std::string z = testimage::Zlib(std::string(4096, 'x'));
  // 2^60 sectors of 512 bytes make 2^69 bytes, which no 64-bit offset can hold.
  const uint64_t kHuge = uint64_t(1) << 60;
  const struct {
    const char* name;
    std::vector<TinyTable> tables;
    uint64_t disk;
    std::string msg;  // empty: accepted
  } cases[] = {
      {"fits", {TinyTable(16, {{kChunkZero, 0, 8}, {kChunkZlib, 8, 8, z}})}, 16, ""},
      {"gap between chunks", {TinyTable(16, {{kChunkZero, 0, 4}, {kChunkZlib, 8, 8, z}})}, 16, ""},
      {"chunk past its partition", {TinyTable(16, {{kChunkZero, 0, 17}})}, 16,
       "udif: chunk 0 covers sectors outside its partition"},
      {"chunks overlap", {TinyTable(16, {{kChunkZero, 0, 8}, {kChunkZero, 4, 8}})}, 16,
       "udif: chunks 0 and 1 overlap or are out of order"},
      {"chunks out of order", {TinyTable(16, {{kChunkZlib, 8, 8, z}, {kChunkZero, 0, 8}})}, 16,
       "udif: chunks 0 and 1 overlap or are out of order"},
      {"chunks share data", {TinyTable(16, {{kChunkZlib, 0, 8, z}, {kChunkZlib, 8, 8, "", 0, int64_t(z.size())}})},
       16, "udif: chunk 1 of partition 0 reads data-fork bytes of chunk 0 of partition 0"},
      {"partitions share data",
       {TinyTable(8, {{kChunkZlib, 0, 8, z}}), TinyTable(8, {{kChunkZlib, 0, 8, "", 0, int64_t(z.size())}}, 8)}, 16,
       "udif: chunk 0 of partition 1 reads data-fork bytes of chunk 0 of partition 0"},
      {"partitions overlap", {TinyTable(16), TinyTable(16, {}, 8)}, 32, "udif: partitions 0 and 1 overlap"},
      {"partition past the disk", {TinyTable(1 << 27, {{kChunkZero, 0, 1 << 27}})}, 1 << 20,
       "udif: partition 0 lies outside the disk's 1048576 sectors"},
      {"partition too large", {TinyTable(kHuge, {{kChunkZero, 0, kHuge}})}, 0,
       "udif: a partition of 1152921504606846976 sectors is too large"},
      {"disk too large", {TinyTable(kHuge, {{kChunkZero, 0, kHuge}})}, kHuge,
       "udif: a disk of 1152921504606846976 sectors is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string b = testimage::Build(c.tables, c.disk);
    core::io::BytesReader r(b);
    try {
      Read(r, int64_t(b.size()));
      // Reached only when Read accepts the image, so a case that expects a message fails here.
      EXPECT_EQ(c.msg, "");
    } catch (const core::Error& e) {
      EXPECT_EQ(e.what(), c.msg);
    }
  }
}

}  // namespace
}  // namespace plover::hdiutil::standin

namespace plover::hdiutil::standin {
namespace {

// A crafted image can hold strings with NUL bytes; reading them must not
// end the process (libplist's copying getter aborts on them).
TEST(PlistUtil, StringsWithNulBytesAreReadWhole) {
  // Binary property list {"Name": "\u00e9\u0000b"}, the string in UTF-16.
  const std::string bytes(
      "bplist00\xd1\x01\x02\x54Name\x63\x00\xe9\x00\x00\x00\x62\x08\x0b\x10\x00\x00\x00\x00\x00\x00"
      "\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x17",
      58);
  // The input is built with an explicit length because a plain C string would stop at its first
  // NUL byte.
  Plist parsed = ParsePlist(bytes);
  ASSERT_NE(parsed, nullptr);
  // The expected length of 4 is explicit too: two UTF-8 bytes for the accented letter, the NUL and
  // the "b".
  EXPECT_EQ(DictString(static_cast<plist_t>(parsed.get()), "Name"), std::string("\xc3\xa9\0b", 4));
}

}  // namespace
}  // namespace plover::hdiutil::standin
