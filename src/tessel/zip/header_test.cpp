/*
 * Checks the mode word, MS-DOS time conversions and file-information view of FileHeader by
 * comparing computed values with fixed ones. Modes are tested in both directions, from raw
 * attributes to a mode and from SetMode back to attributes.
 */
#include "tessel/zip/header.h"

#include <gtest/gtest.h>

namespace tessel::zip {
namespace {

using core::io::FileMode;
using core::io::kModeDir;
using core::io::kModeSymlink;

TEST(ZipHeaderTest, Modes) {
  struct Case {
    const char* name;
    uint16_t creator;
    uint32_t attrs;
    std::string entry;
    FileMode want;
  };
  // The creator selects how attrs is read. For MS-DOS, 0x11 is directory 0x10 plus read-only 0x01,
  // hence 0555. For Unix the mode is in the high half: 0x89ED is 0x8000 regular, 0x800 setuid and
  // 0x1ED, which is 0755.
  const std::vector<Case> cases = {
      {"msdos dir read-only", 0, 0x11, "d", kModeDir | FileMode(0555)},
      {"msdos file", 0, 0x00, "f", FileMode(0666)},
      {"other creator", 10, 0xFFFF0000, "f", FileMode()},
      {"other creator dir name", 10, 0, "d/", kModeDir},
      {"unix symlink", 3, 0xA1FFu << 16, "l", kModeSymlink | FileMode(0777)},
      {"osx file", 19, 0x81A4u << 16, "f", FileMode(0644)},
      {"unix setuid", 3, 0x89EDu << 16, "f", core::io::kModeSetuid | FileMode(0755)},
  };
  for (const Case& c : cases) {
    FileHeader h;
    h.Name = c.entry;
    h.CreatorVersion = uint16_t(c.creator << 8);
    h.ExternalAttrs = c.attrs;
    EXPECT_EQ(h.Mode(), c.want) << c.name;
  }
  FileHeader d;
  d.SetMode(kModeDir | FileMode(0755));
  EXPECT_EQ(d.CreatorVersion >> 8, 3);
  EXPECT_EQ(d.ExternalAttrs, (0x41EDu << 16) | 0x10);
  FileHeader ro;
  ro.SetMode(FileMode(0444));
  EXPECT_EQ(ro.ExternalAttrs, (0x8124u << 16) | 0x01);
  FileHeader l;
  l.SetMode(kModeSymlink | FileMode(0777));
  EXPECT_EQ(l.ExternalAttrs >> 16, 0xA1FFu);
  EXPECT_EQ(l.Mode(), kModeSymlink | FileMode(0777));
}

TEST(ZipHeaderTest, Times) {
  // Month 0 of 1980 is December 1979, and day 0 of that is 30 November.
  EXPECT_EQ(MsDosTimeToTime(0, 0).Format3339(), "1979-11-30T00:00:00Z");
  FileHeader h;
  core::Time noon_plus2 = core::Time::FromUnix(1577872800, 0, 7200);  // 2020-01-01 12:00 +02:00
  h.SetModTime(noon_plus2);
  EXPECT_EQ(h.Modified.Offset(), 0);
  // The instant is 10:00 UTC. Hours start at bit 11, months at bit 5 and years since 1980 at bit
  // 9.
  EXPECT_EQ(h.ModifiedTime, 10 * 2048);
  EXPECT_EQ(h.ModifiedDate, 1 + 1 * 32 + 40 * 512);
  EXPECT_EQ(TimeToMsDosTime(noon_plus2).time, 12 * 2048);
  EXPECT_EQ(h.ModTime().Unix(), 1577872800);

  constexpr int64_t kS = 1000000000;
  struct Zone {
    int64_t offset_nanos;
    int32_t want;
  };
  // The midpoint between 5:45 and 6:00 is 5:52:30: one second less rounds down, the midpoint
  // itself rounds away from zero.
  const std::vector<Zone> zones = {
      {(5 * 3600 + 44 * 60 + 40) * kS, 5 * 3600 + 45 * 60},
      {(5 * 3600 + 52 * 60 + 29) * kS, 5 * 3600 + 45 * 60},
      {(5 * 3600 + 52 * 60 + 30) * kS, 6 * 3600},
      {-(5 * 3600 + 52 * 60 + 30) * kS, -6 * 3600},
      {15 * 3600 * kS, 0},
      {-13 * 3600 * kS, 0},
  };
  for (const Zone& z : zones) EXPECT_EQ(TimeZone(z.offset_nanos), z.want) << z.offset_nanos;
}

TEST(ZipHeaderTest, FileInfoView) {
  FileHeader h;
  h.Name = "a/b/";
  h.UncompressedSize = 7;
  auto fi = h.FileInfo();
  EXPECT_EQ(fi.Name(), "b");
  EXPECT_TRUE(fi.IsDir());
  EXPECT_EQ(fi.Size(), 7);
  h.Name = "";
  EXPECT_EQ(h.FileInfo().Name(), ".");
}

}  // namespace
}  // namespace tessel::zip
