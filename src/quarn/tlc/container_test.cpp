/*
 * Pins the container's byte encoding, its text output, its comparison and its path checks against
 * literal expectations. Sample supplies one container with every kind of entry, and most encoding
 * cases pass it through Marshal and Unmarshal and compare the result. The error cases are tables
 * that match whole messages, so a change of wording in the code has to be made here too. One case
 * runs the protoc command, which must be installed.
 */
#include "quarn/tlc/container.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "quarn/tlc/tree_test_util.h"
#include "testing/error_of_test.h"

namespace quarn::tlc {
namespace {

using testing::Sh;
using testing::TempDir;
using testing::WriteFile;

// File b is empty and starts at offset 3, where the content of a ends. The high mode bits mark the
// directory and the link; the listing further down shows them as "d" and "L".
Container Sample() {
  Container c;
  c.Files = {{.Path = "a", .Mode = 0644, .Size = 3}, {.Path = "b", .Mode = 0644, .Size = 0, .Offset = 3}};
  c.Dirs = {{.Path = "d", .Mode = 0x80000000u | 0755}};
  c.Symlinks = {{.Path = "l", .Mode = 0x08000000u | 0777, .Dest = "../lib/x.so"}};
  c.Size = 3;
  return c;
}

// Bytes are taken as unsigned so that those from 0x80 up still print as two digits.
std::string Hex(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) out += fmt::format("{:02x}", ch);
  return out;
}

TEST(ContainerEncoding, GoldenBytesAndRoundTrip) {
  // In the expected bytes, 0a is field 1 with a length (1 << 3 | 2) and 08 is the length of the
  // first record. Within it 0a0161 is the path "a", 10a403 the mode and 1803 the size. The mode
  // 0644 is 420, which as a varint is 36 with the continuation bit (a4), then 3 (03), as 36 + 3 *
  // 128 = 420.
  Container c;
  c.Files = {{.Path = "a", .Mode = 0644, .Size = 3}, {.Path = "b", .Mode = 0644, .Offset = 3}};
  c.Size = 3;
  // Zero fields are left out; size is field 16, whose tag takes two bytes.
  EXPECT_EQ(Hex(Marshal(c)), "0a080a016110a40318030a080a016210a40320038001" "03");
  EXPECT_EQ(Unmarshal(core::io::AsBytes(Marshal(c))), c);
  EXPECT_EQ(Marshal(Container()), "");

  Container s = Sample();
  EXPECT_EQ(Unmarshal(core::io::AsBytes(Marshal(s))), s);

  // An all-zero entry still takes its place, so later indices hold; it
  // names no entry, so reading it back refuses it.
  Container z;
  z.Files = {{}, {.Path = "b", .Mode = 0644}};
  EXPECT_EQ(Hex(Marshal(z)), "0a00" "0a060a016210a403");
  EXPECT_EQ(testing_support::ErrorOf([&] { Unmarshal(core::io::AsBytes(Marshal(z))); }),
            "tlc: malformed container: file 0 has an empty path");
}

// Each entry is checked as it is decoded: the first bad one stops the
// decoding, whatever follows it.
TEST(ContainerEncoding, RefusesEachBadEntryAsItIsDecoded) {
  std::string many_empty;
  // The length 2 is passed because the literal holds a zero byte, at which a plain conversion
  // would stop. Each pair is a file record of length 0.
  for (int i = 0; i < 100; i++) many_empty += std::string("\x0a\x00", 2);
  Container dirs;
  dirs.Dirs = {{.Path = "d"}, {.Path = ""}};
  Container links;
  links.Symlinks = {{.Path = "", .Dest = "x"}};
  Container negative;
  negative.Files = {{.Path = "a", .Size = -1}};
  Container overflow;
  // The first size alone still fits; adding the 1 is what goes over.
  overflow.Files = {{.Path = "a", .Size = INT64_MAX}, {.Path = "b", .Size = 1}};
  Container four;
  // Two files, a dir and a link are encoded in that order, so under a limit of 3 it is the link
  // that gets refused.
  four.Files = {{.Path = "a"}, {.Path = "b"}};
  four.Dirs = {{.Path = "c", .Mode = 0}};
  four.Symlinks = {{.Path = "l", .Mode = 0, .Dest = ""}};
  struct Case {
    const char* name;
    std::string bytes;
    int64_t max_entries;
    std::string want;
  } cases[] = {
      {"empty file records", many_empty, kUnboundedEntries, "file 0 has an empty path"},
      {"empty dir path", Marshal(dirs), kUnboundedEntries, "dir 1 has an empty path"},
      {"empty link path", Marshal(links), kUnboundedEntries, "symlink 0 has an empty path"},
      {"negative size", Marshal(negative), kUnboundedEntries, "file 0 (a) has a negative size -1"},
      {"sizes overflow", Marshal(overflow), kUnboundedEntries, "file sizes overflow 64 bits"},
      {"more entries than allowed", Marshal(four), 3, "more than 3 entries, more than its stream can carry"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing_support::ErrorOf([&] { Unmarshal(core::io::AsBytes(c.bytes), c.max_entries); }),
              "tlc: malformed container: " + c.want)
        << c.name;
  }
  // The limit is inclusive: four entries pass under a limit of 4.
  EXPECT_EQ(Unmarshal(core::io::AsBytes(Marshal(four)), 4), four);
}

// Has a decoder other than our own read the bytes, so a mistake made alike in Marshal and
// Unmarshal would still show. Modes appear in decimal: 2147484141 is 0x80000000 + 493 (0755), and
// 134218239 is 0x08000000 + 511 (0777). The size of b and the offset of a are zero and therefore
// absent.
TEST(ContainerEncoding, ProtocDecodesIt) {
  TempDir dir;
  WriteFile(dir / "c.bin", Marshal(Sample()));
  std::string out = Sh(dir.Path(), "protoc --decode_raw < c.bin");
  EXPECT_EQ(out,
            "1 {\n  1: \"a\"\n  2: 420\n  3: 3\n}\n"
            "1 {\n  1: \"b\"\n  2: 420\n  4: 3\n}\n"
            "2 {\n  1: \"d\"\n  2: 2147484141\n}\n"
            "3 {\n  1: \"l\"\n  2: 134218239\n  3: \"../lib/x.so\"\n}\n"
            "16: 3\n");
}

TEST(ContainerEncoding, UnknownFieldsSkippedAndTruncationsNeverCrash) {
  // A tag is the field number shifted left by 3 plus the wire type: 5 << 3 | 0 is 0x28 and 9 << 3
  // | 2 is 0x4a.
  std::string bytes = Marshal(Sample());
  // Field 5 (varint 7) and field 9 (bytes "zz") of no schema, at both levels.
  std::string extra = bytes + "\x28\x07" + "\x4a\x02zz";
  EXPECT_EQ(Unmarshal(core::io::AsBytes(extra)), Sample());

  // A cut between two fields reads as the fields before it (and writes back
  // as exactly those bytes); a cut inside one is a malformed container.
  int refused = 0;
  // The test looks at `n` before it is lowered, so the loop runs from one byte short of the whole
  // down to the empty prefix without wrapping below zero.
  for (size_t n = bytes.size(); n-- > 0;) {
    std::string_view cut = std::string_view(bytes).substr(0, n);
    try {
      Container c = Unmarshal(core::io::AsBytes(cut));
      EXPECT_EQ(Marshal(c), cut) << "cut at " << n;
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("tlc: malformed container: ", 0), 0u) << e.what();
      refused++;
    }
  }
  // Few cuts can succeed: the empty prefix and those right behind each of the four records, five
  // in all. The bound catches a decoder that quietly accepts broken records.
  EXPECT_GT(refused, int(bytes.size()) / 2);
}

TEST(ContainerText, StatsListingAndLines) {
  Container c = Sample();
  EXPECT_EQ(c.Stats(), "2 files, 1 dirs, 1 symlinks");
  EXPECT_FALSE(c.IsSingleFile());

  Container one;
  one.Files = {{.Path = "readme.txt", .Mode = 0644, .Size = 12}};
  one.Size = 12;
  EXPECT_TRUE(one.IsSingleFile());
  EXPECT_EQ(one.String(), "12 B (1 files, 0 dirs, 0 symlinks)");
  EXPECT_EQ(one.Files[0].ToString(), "-rw-r--r--       12 B readme.txt");

  Dir assets{.Path = "assets", .Mode = 0x80000000u | 0755};
  EXPECT_EQ(assets.ToString(), "drwxr-xr-x          - assets/");

  std::vector<std::string> lines;
  // The lines come out as dirs, links, files, which is not the order in which Marshal writes the
  // lists.
  c.Print([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "drwxr-xr-x          - d/",
                       "Lrwxrwxrwx          - l -> ../lib/x.so",
                       "-rw-r--r--        3 B a",
                       "-rw-r--r--        0 B b",
                   }));
  EXPECT_EQ(TextForm(one), "files:{path:\"readme.txt\" mode:420 size:12} size:12");
}

TEST(ContainerCompare, EnsureEqual) {
  // These helpers fill one list each and leave the container's own Size at 0, so a pair differs
  // only in what its case is about.
  auto files = [](std::vector<File> f) {
    Container c;
    c.Files = std::move(f);
    return c;
  };
  auto dirs = [](std::vector<std::string> paths) {
    Container c;
    for (auto& p : paths) c.Dirs.push_back({.Path = p, .Mode = 0755});
    return c;
  };
  auto links = [](std::vector<Symlink> l) {
    Container c;
    c.Symlinks = std::move(l);
    return c;
  };
  struct Case {
    Container expected, actual;
    std::string error;  // empty: equal
  };
  // The second and third cases pin what must not count as a difference: the order of a list, and a
  // file's mode and offset.
  std::vector<Case> cases = {
      {Sample(), Sample(), ""},
      {dirs({"a", "b"}), dirs({"b", "a"}), ""},
      {files({{.Path = "x", .Mode = 0644, .Size = 3}}), files({{.Path = "x", .Mode = 0755, .Size = 3, .Offset = 9}}),
       ""},
      {files({{.Path = "x", .Size = 3}}), files({{.Path = "x", .Size = 4}}),
       "expected file x to have size 3, had size 4"},
      {dirs({"a", "b"}), dirs({"a"}), "expected 2 dirs, got 1 dirs"},
      {dirs({"a", "b"}), dirs({"a", "c"}), "expected dir 1 to be b, was c"},
      {links({{.Path = "l", .Dest = "x"}}), links({}), "expected 1 symlinks, got 0 symlinks"},
      {links({{.Path = "l", .Dest = "x"}}), links({{.Path = "m", .Dest = "x"}}), "expected symlink 0 to be l, was m"},
      {links({{.Path = "l", .Dest = "x"}}), links({{.Path = "l", .Dest = "y"}}),
       "expected symlink l to point to x, pointed to y"},
      {files({{.Path = "x"}}), files({}), "expected 1 files, got 0 files"},
      {files({{.Path = "x"}}), files({{.Path = "y"}}), "expected file 0 to be x, was y"},
  };
  for (const auto& tc : cases) {
    if (tc.error.empty()) {
      EXPECT_NO_THROW(tc.expected.EnsureEqual(tc.actual));
      continue;
    }
    try {
      tc.expected.EnsureEqual(tc.actual);
      ADD_FAILURE() << "no error, wanted " << tc.error;
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), tc.error);
    }
  }
}

TEST(ContainerValidate, RefusesUnsafePaths) {
  struct Case {
    Container c;
    std::string error;
  };
  auto file = [](std::string p) {
    Container c;
    c.Files = {{.Path = std::move(p)}};
    return c;
  };
  // The same path stands in two different lists here, so looking for repeats within each list
  // would not be enough.
  Container dup = file("a");
  dup.Dirs = {{.Path = "a"}};
  Container below_file = file("a");
  below_file.Files.push_back({.Path = "a/b"});
  Container below_link;
  // Following this link would turn lib/passwd into a file in /etc, though the path itself looks
  // clean.
  below_link.Symlinks = {{.Path = "lib", .Dest = "/etc"}};
  below_link.Files = {{.Path = "lib/passwd"}};
  std::vector<Case> cases = {
      {file("../x"), "invalid container path \"../x\": leads outside the folder"},
      {file("a/../../x"), "invalid container path \"a/../../x\": leads outside the folder"},
      {file("/etc/passwd"), "invalid container path \"/etc/passwd\": not a clean relative path"},
      {file("a//b"), "invalid container path \"a//b\": not a clean relative path"},
      {file("a/./b"), "invalid container path \"a/./b\": not a clean relative path"},
      {file(""), "invalid container path \"\": names the root itself"},
      {file("."), "invalid container path \".\": names the root itself"},
      {dup, "invalid container path \"a\": listed twice"},
      {below_file, "invalid container path \"a/b\": below the file or link a"},
      {below_link, "invalid container path \"lib/passwd\": below the file or link lib"},
  };
  for (const auto& tc : cases) {
    try {
      tc.c.Validate();
      ADD_FAILURE() << "no error, wanted " << tc.error;
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), tc.error);
    }
  }
  // The link in Sample points to "../lib/x.so" and still passes: the rules apply to an entry's
  // path, not to a link's text.
  EXPECT_NO_THROW(Sample().Validate());
}

}  // namespace
}  // namespace quarn::tlc
