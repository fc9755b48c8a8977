/*
 * Feeds small hand-built byte strings to the rule book and compares the fragments that come back,
 * apart or merged into one line. The failure cases need a book that is not loaded yet, so they run
 * in child processes that point MAGIC at a file written here and report through stderr and the
 * exit code.
 */
#include "fennic/rulebook.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/io/buffer.h"

namespace fennic {
namespace {

std::vector<std::string> Of(std::string_view bytes) { return IdentifyBytes(core::io::AsBytes(bytes)); }

TEST(RuleBook, KeepsFragmentsApartWithTheirGlueMark) {
  // The literal is split because \x7fE would be read as a single hex escape. Class byte 2 means
  // 64-bit, data byte 1 little-endian.
  std::string elf("\x7f" "ELF\x02\x01\x01", 7);
  elf.resize(64, '\0');
  elf[16] = 2;
  elf[18] = 0x3e;
  elf[20] = 1;
  std::vector<std::string> got = Of(elf);
  EXPECT_EQ(got, (std::vector<std::string>{"ELF", "64-bit", "LSB", "executable,", "x86-64,", "version 1", "(SYSV)"}))
      << fmt::format("{}", fmt::join(got, "|"));

  // A PE header: "\b32 executable" joins "PE" without a blank.
  std::string pe(0x200, '\0');
  // The dword at 0x3c points to the PE header, here 0x40, so the optional header starts at 0x40 +
  // 24 = 0x58.
  pe[0] = 'M', pe[1] = 'Z', pe[0x3c] = 0x40;
  pe.replace(0x40, 4, std::string("PE\0\0", 4));
  pe[0x44] = 0x4c, pe[0x45] = 0x01;  // i386
  pe[0x54] = 0xe0;                   // size of the optional header
  pe[0x58] = 0x0b, pe[0x59] = 0x01;  // PE32
  pe[0x58 + 68] = 2;                 // subsystem: GUI
  got = Of(pe);
  EXPECT_TRUE(SpellHas(got, "PE")) << fmt::format("{}", fmt::join(got, "|"));
  EXPECT_TRUE(SpellHas(got, "\\b32 executable")) << fmt::format("{}", fmt::join(got, "|"));
  // rfind with position 0 is a prefix test: what follows the processor name is left open.
  EXPECT_EQ(MergeSpell(got).rfind("PE32 executable (GUI) Intel 80386", 0), 0u) << MergeSpell(got);
}

TEST(RuleBook, TextOutsideTheRulesIsOneFragment) {
  EXPECT_EQ(Of("just some words in a line\n"), std::vector<std::string>{"ASCII text"});
  EXPECT_EQ(Of(std::string("\x01\x9c\x02\xfe\x00\x11\x01\x9c", 8)), std::vector<std::string>{"data"});
  EXPECT_TRUE(Of("").empty());
}

TEST(RuleBook, ReadsThroughReaderAt) {
  std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  core::io::BytesReader r{std::string_view(gz)};
  std::vector<std::string> got = Identify(r, int64_t(gz.size()));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "gzip compressed data");
  EXPECT_TRUE(Identify(r, 0).empty());
}

// Runs in a fresh process: the book is loaded once per process.
void LoadFrom(const std::string& path) {
  ::setenv("MAGIC", path.c_str(), 1);
  try {
    IdentifyBytes(core::io::AsBytes("x"));
  } catch (const core::Error& e) {
    // EXPECT_EXIT matches its pattern against the child's stderr.
    fprintf(stderr, "%s\n", e.what());
    std::_Exit(3);
  }
  std::_Exit(0);
}

TEST(RuleBookDeathTest, OtherLayoutsFailClearly) {
  // This style runs the test binary again for the child, which therefore does not inherit a book
  // already loaded in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = ::testing::TempDir();
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  std::string v17(376 * 2, '\0');
  const uint32_t head[4] = {0xF11E041C, 17, 1, 0};
  std::memcpy(v17.data(), head, sizeof head);
  std::string ragged = v17.substr(0, 400);
  // 400 bytes are one entry and 24 bytes over. The version's low byte becomes 18 so that the
  // version is not what fails.
  ragged[4] = 18;
  for (const Case& c : std::vector<Case>{
           {"v17.mgc", v17, "file-type rules: " + dir + "v17.mgc: compiled database version 17, expected 18"},
           {"ragged.mgc", ragged, "is not a whole number of 376-byte entries"},
           {"text.mgc", "# not compiled\n", "no compiled magic database found"},
       }) {
    FILE* f = fopen((dir + c.name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    fclose(f);
    EXPECT_EXIT(LoadFrom(dir + c.name), ::testing::ExitedWithCode(3), c.message) << c.name;
  }
}

TEST(MergeSpell, JoinsAndGlues) {
  struct Case {
    std::vector<std::string> pieces;
    std::string merged;
  };
  // A backslash without the b is no mark and stays. A mark on the first fragment goes too, though
  // no blank precedes it.
  for (const Case& c : std::vector<Case>{
           {{"ELF", "64-bit", "\\b, x86-64"}, "ELF 64-bit, x86-64"},
           {{"  gzip compressed data\n"}, "gzip compressed data"},
           {{"\\bglued"}, "glued"},
           {{"a\\"}, "a\\"},
           {{}, ""},
       }) {
    EXPECT_EQ(MergeSpell(c.pieces), c.merged);
  }
}

}  // namespace
}  // namespace fennic
