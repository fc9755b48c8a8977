#include "plover/hdiutil/standin/volume.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/io/os_file.h"
#include "core/io/path.h"
#include "plover/hdiutil/standin/test_image.h"
#include "testing/temp_dir_test.h"
#include "trund/sz/sz.h"
#include "trund/szextractor/deps.h"

namespace plover::hdiutil::standin {
namespace {

using testimage::TinyChunk;
using testimage::TinyTable;

std::string FileBytes(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class Volume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    trund::szextractor::VerifyDepsIn(core::io::DirName(std::string(buf, size_t(n))));
    lib_ = trund::sz::NewLib().release();
  }
  static void TearDownTestSuite() { delete lib_; }

  // Writes partition 0 of `image` into dir_/out; returns the file's path.
  std::string Write(const std::string& image) {
    std::ofstream(dir_ + "/img.dmg", std::ios::binary) << image;
    core::io::OsFile f = core::io::Open(dir_ + "/img.dmg");
    const Image img = Read(f, f.Stat().Size());
    core::io::OsFile out = core::io::OpenFile(dir_ + "/out", O_RDWR | O_CREAT | O_TRUNC, 0600);
    WritePartition(*lib_, f, img, 0, out);
    return dir_ + "/out";
  }
  static int64_t Used(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return int64_t(st.st_blocks) * 512;
  }

  static trund::sz::Lib* lib_;
  testing_support::TempDir tmp_{"volume-test"};
  const std::string dir_ = tmp_.Path();
};
trund::sz::Lib* Volume::lib_ = nullptr;

// Zero and free chunks, gaps and zero blocks of data stay holes; the bytes
// of the data chunks land at their sectors, and the table's CRC-32 (over
// holes and data) is checked.
TEST_F(Volume, DataLandsInPlaceAndZerosStayHoles) {
  std::mt19937 rng(5);
  std::string head(8 * 512, '\0'), tail(16 * 512, '\0');
  for (auto& c : head) c = char(rng() % 3);
  for (size_t i = 0; i < 8 * 512; ++i) tail[i] = char(1 + rng() % 200);  // then 8 raw zero sectors
  const uint64_t gap = 4096, sectors = 8 + gap + 8 + 16 + 8;
  std::string want(sectors * 512, '\0');
  want.replace(0, head.size(), head);
  want.replace((8 + gap + 8) * 512, tail.size(), tail);
  TinyTable t(sectors, {{kChunkZlib, 0, 8, testimage::Zlib(head)},
                        {kChunkZero, 8, gap},
                        // sectors 8+gap .. +8 are in no chunk at all
                        {kChunkRaw, 8 + gap + 8, 16, tail},
                        {kChunkFree, 8 + gap + 8 + 16, 8}});
  t.Crc = true;
  t.CrcValue = testimage::Crc32(want);
  const std::string out = Write(testimage::Build({t}, sectors));
  EXPECT_EQ(FileBytes(out), want);
  EXPECT_LE(Used(out), 64 << 10) << "of " << want.size();

  t.CrcValue ^= 1;
  try {
    Write(testimage::Build({t}, sectors));
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "udif: partition 0 fails its CRC-32 check");
  }
}

// A 1,504-byte image whose chunk claims 2^27 zero sectors: 64 GiB of holes
// around the data, nothing written for them.
TEST_F(Volume, ClaimedZerosCostNoDisk) {
  const uint64_t zeros = uint64_t(1) << 27, sectors = zeros + 8;
  const std::string data(8 * 512, 'd');
  const std::string out = Write(testimage::Build(
      {TinyTable(sectors, {{kChunkZero, 0, zeros}, {kChunkRaw, zeros, 8, data}})}, sectors));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), sectors * 512);
  EXPECT_LE(Used(out), 64 << 10);
  std::string end(data.size(), '\0');
  std::ifstream f(out, std::ios::binary);
  f.seekg(std::streamoff(zeros * 512));
  f.read(end.data(), std::streamsize(end.size()));
  EXPECT_EQ(end, data);
}

// A volume its file system cannot hold is refused before a byte is written.
TEST_F(Volume, TooLargeIsRefusedBeforeWriting) {
  const uint64_t huge = uint64_t(1) << 40;  // 512 TiB
  const struct {
    const char* name;
    uint32_t type;
    std::string prefix;
  } cases[] = {
      {"packed data", kChunkZlib, "volume holds up to 562949953421312 bytes of data but the file system of "},
      {"zeros", kChunkZero, "volume of 562949953421312 bytes is larger than the file system of "},
  };
  struct statfs fs {};
  ASSERT_EQ(::statfs(dir_.c_str(), &fs), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.type == kChunkZero && fs.f_type == TMPFS_MAGIC) continue;  // holds files of any length
    const std::string img =
        testimage::Build({TinyTable(huge, {{c.type, 0, huge, testimage::Zlib("x")}})}, huge);
    try {
      Write(img);
      ADD_FAILURE();
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.prefix.size()), c.prefix) << e.what();
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/out").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
  }
}

// The tree's files: zero blocks become holes, the length is kept.
TEST_F(Volume, SparseWriterKeepsLengthAndBytes) {
  const std::string path = dir_ + "/f";
  auto f = std::make_shared<core::io::OsFile>(core::io::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  auto w = NewSparseWriter(f);
  std::string want = "head" + std::string(1 << 20, '\0') + "mid" + std::string(3 << 20, '\0');
  for (size_t at = 0; at < want.size(); at += 70000) {
    w->Write(core::io::AsBytes(std::string_view(want).substr(at, 70000)));
  }
  w->Close();
  f.reset();
  EXPECT_EQ(FileBytes(path), want);
  EXPECT_LE(Used(path), 64 << 10);
}

}  // namespace
}  // namespace plover::hdiutil::standin
