/*
 * Builds small files byte by byte, or as archives with the zip tool, runs Sniff on them and
 * compares the candidate with an expected one. The table tests go through Check, which also
 * verifies that the detail structs and the fragments are present for the right flavors and absent
 * for the others. The manifest bound and the failing seek call Sniff directly, as they need a
 * consumer or a stream of their own.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/io/buffer.h"
#include "fennic/fennic.h"
#include "fennic/rulebook.h"
#include "quarn/state/consumer.h"
#include "quarn/tlc/tree_test_util.h"

// Tables name only the fields a case cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fennic {
namespace {

using quarn::tlc::testing::ReadFileText;
using quarn::tlc::testing::Sh;
using quarn::tlc::testing::TempDir;
using quarn::tlc::testing::WriteFile;

// Copies in host byte order, which gives the little-endian fields of PE on a little-endian host.
// The string must already reach past the field.
void Put16(std::string& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::string& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// The defaults describe a 32-bit GUI program without an installer, so a case names only what
// differs.
struct PeShape {
  bool plus = false;
  bool gui = true;
  bool dotnet = false;
  bool inno = false;
  std::string overlay;  // bytes right after the ".rsrc" section's data
};

// A PE file header, optional header and one ".rsrc" section, as far as the
// rule book reads them.
std::string Pe(const PeShape& s) {
  // Layout: DOS header at 0, PE header at 0x80, section data from 0x200 to 0x300, then the
  // overlay. All other bytes stay zero.
  std::string b(0x400, '\0');
  b[0] = 'M', b[1] = 'Z';
  Put32(b, 0x3c, 0x80);
  if (s.inno) b.replace(0x30, 4, "Inno");
  b.replace(0x80, 4, std::string("PE\0\0", 4));
  Put16(b, 0x84, s.plus ? 0x8664 : 0x14c);
  Put16(b, 0x86, 1);
  // The optional header is 16 bytes longer in the 64-bit format, which also moves the section
  // table that follows it.
  const uint16_t opt = s.plus ? 0xF0 : 0xE0;
  Put16(b, 0x94, opt);
  Put16(b, 0x96, 0x0102);
  Put16(b, 0x98, s.plus ? 0x20b : 0x10b);
  // The optional header starts at 0x80 + 24 = 0x98, and its subsystem field lies 68 bytes in for
  // both formats: 2 is GUI, 3 is console.
  Put16(b, 0x98 + 68, s.gui ? 2 : 3);
  // Address field of data directory 14, the CLR header. For PE32 the directories start 96 bytes
  // into the optional header, so it lies at 24 + 96 + 14 * 8 = 232 from the PE signature; for the
  // 64-bit format they start at 112, which gives 248.
  if (s.dotnet) Put32(b, 0x80 + (s.plus ? 248 : 232), 0x2000);
  // The section table follows the optional header: 0x178 for 32-bit, 0x188 for 64-bit.
  const size_t sec = 0x80 + 24 + opt;
  b.replace(sec, 8, std::string(".rsrc\0\0\0", 8));
  Put32(b, sec + 8, 0x100);
  Put32(b, sec + 12, 0x1000);
  Put32(b, sec + 16, 0x100);
  // Raw offset 0x200 plus the raw size 0x100 set above makes the section end at 0x300, where the
  // overlay must begin.
  Put32(b, sec + 20, 0x200);
  // Overwrites in place, so the file keeps its length as long as the overlay has at most 0x100
  // bytes; an empty one changes nothing.
  b.replace(0x300, s.overlay.size(), s.overlay);
  return b;
}

std::string Elf(bool is64) {
  // These are the full ELF header sizes for the two classes.
  std::string b(is64 ? 64 : 52, '\0');
  b.replace(0, 4, "\x7f" "ELF");
  b[4] = is64 ? 2 : 1;
  b[5] = 1, b[6] = 1;
  b[16] = 2;
  // Machine 0x3e is x86-64, 3 is i386.
  b[18] = is64 ? 0x3e : 3;
  b[20] = 1;
  return b;
}

std::string Padded(std::string s, size_t n) {
  // Never shortens: taking the larger size leaves a string that is already long enough as it is.
  s.resize(std::max(s.size(), n), '\n');
  return s;
}

// An empty path means the candidate keeps the path it was sniffed with. The default depth of 1
// fits a name without a directory.
struct Want {
  std::string flavor;  // empty: no candidate
  std::string path = "";
  int64_t depth = 1;
  std::string arch = "";
  std::string installer = "";
  bool uninstaller = false, gui = false, dotnet = false;
  std::string detail = "";  // love version, interpreter or main class
};

void Check(const std::string& path, const std::string& bytes, const Want& w) {
  SCOPED_TRACE(path);
  core::io::BytesReader r{std::string_view(bytes)};
  std::shared_ptr<Candidate> c = Sniff(r, path, int64_t(bytes.size()));
  if (w.flavor.empty()) {
    // The message is evaluated only when the check fails, so c is not null when it is
    // dereferenced.
    EXPECT_EQ(c, nullptr) << String(*c);
    return;
  }
  // On failure this leaves Check only, and the caller's table loop goes on with the next case.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Flavor, w.flavor);
  EXPECT_EQ(c->Path, w.path.empty() ? path : w.path);
  EXPECT_EQ(c->Depth, w.depth);
  EXPECT_EQ(c->Arch, w.arch);
  EXPECT_EQ(c->Size, int64_t(bytes.size()));
  if (w.flavor == "windows") {
    ASSERT_NE(c->WindowsInfo, nullptr);
    EXPECT_EQ(c->WindowsInfo->InstallerType, w.installer);
    EXPECT_EQ(c->WindowsInfo->Uninstaller, w.uninstaller);
    EXPECT_EQ(c->WindowsInfo->Gui, w.gui);
    EXPECT_EQ(c->WindowsInfo->DotNet, w.dotnet);
  }
  if (c->LoveInfo) {
    EXPECT_EQ(c->LoveInfo->Version, w.detail);
  }
  if (c->ScriptInfo) {
    EXPECT_EQ(c->ScriptInfo->Interpreter, w.detail);
  }
  if (c->JarInfo) {
    EXPECT_EQ(c->JarInfo->MainClass, w.detail);
  }
  // A .love archive is recognised by its name alone and has no LoveInfo; only conf.lua is read for
  // a version. ends_with minds case, hence both spellings.
  EXPECT_EQ(c->LoveInfo != nullptr, w.flavor == "love" && (path.ends_with("conf.lua") || path.ends_with("CONF.LUA")));
  EXPECT_EQ(c->ScriptInfo != nullptr, w.flavor == "script");
  // Spell belongs to PE, ELF and fat Mach-O candidates only.
  const bool spelled = (w.flavor == "windows" && w.installer != "msi") || w.flavor == "linux" ||
                       (w.flavor == "macos" && bytes.rfind("\xca\xfe\xba\xbe", 0) == 0);
  // Thin Mach-O and msi files are decided by their magic without the rule book, so their fragments
  // must be empty.
  EXPECT_EQ(!c->Spell.empty(), spelled) << MergeSpell(c->Spell);
}

TEST(Sniff, NamesAndFirstBytes) {
  const std::string msi = Padded(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), 16);
  struct Case {
    std::string path;
    std::string bytes;
    Want want;
  };
  // Some cases sit on an edge: "short" has 7 bytes, one too few for the first-bytes test, and
  // "run.bat" is empty but decided by name. "sub/conf.lua" has two versions on a line, of which
  // the first counts. "fake.exe" fails the PE test and then matches no magic either.
  for (const Case& c : std::vector<Case>{
           {"conf.lua", "function love.conf(t)\n  t.version = \"11.4\"\nend\n",
            {.flavor = "love", .path = ".", .detail = "11.4"}},
           {"sub/conf.lua", "t.version=\"0.10.2\" t.version = \"x\"\n", {.flavor = "love", .path = "sub", .detail = "0.10.2"}},
           {"a/B/CONF.LUA", "t.version = \"\"\n", {.flavor = "love", .path = "a/B", .depth = 2}},
           {"web/Index.HTML", "<html>", {.flavor = "html", .depth = 2}},
           {"game.love", "whatever", {.flavor = "love"}},
           {"run.bat", "", {.flavor = "windows-script"}},
           {"x/RUN.CMD", "@echo off", {.flavor = "windows-script", .depth = 2}},
           {"mach", Padded("\xcf\xfa\xed\xfe", 8), {.flavor = "macos"}},
           {"mach32", Padded("\xce\xfa\xed\xfe", 8), {.flavor = "macos"}},
           {"short", "#!/bin/", {}},
           {"bare", Padded("#!\n", 8), {.flavor = "script"}},
           {"start.sh", "#!  /bin/sh -e \r\necho\n", {.flavor = "script", .detail = "/bin/sh -e"}},
           {"setup.bin", msi, {.flavor = "windows", .installer = "msi"}},
           {"game.so.x86", Elf(true), {.flavor = "linux", .arch = "amd64"}},
           {"bin/game32", Elf(false), {.flavor = "linux", .depth = 2, .arch = "386"}},
           {"libgame.so.1.2", Elf(true), {}},
           {"lib/libx.so", Elf(true), {}},
           {"LIBX.SO", Elf(true), {.flavor = "linux", .arch = "amd64"}},
           {"notes.txt", "just some text, nothing to run", {}},
           {"Game.EXE", Pe({}), {.flavor = "windows", .arch = "386", .gui = true}},
           {"game64.exe", Pe({.plus = true, .gui = false}), {.flavor = "windows", .arch = "amd64"}},
           {"net.exe", Pe({.dotnet = true}), {.flavor = "windows", .arch = "386", .gui = true, .dotnet = true}},
           {"setup.exe", Pe({.inno = true}), {.flavor = "windows", .arch = "386", .installer = "inno", .gui = true}},
           {"is.exe", Pe({.overlay = "MSCF"}), {.flavor = "windows", .arch = "386", .installer = "archive", .gui = true}},
           {"ns.exe", Pe({.overlay = "Nullsoft"}), {.flavor = "windows", .arch = "386", .installer = "nsis", .gui = true}},
           // A PE file without the .exe name is not tested as PE.
           {"game.dat", Pe({}), {}},
           {"fake.exe", "MZ not really a program", {}},
       }) {
    Check(c.path, c.bytes, c.want);
  }
}

TEST(Sniff, FatMachOAndJavaClass) {
  // Two architectures in a fat header, then padding.
  std::string fat = Padded(std::string("\xca\xfe\xba\xbe\x00\x00\x00\x02\x01\x00\x00\x07\x00\x00\x00\x03", 16), 64);
  // After the magic comes a big-endian number: 2 architectures here, 0x34 = 52 as the version in
  // the class file below.
  Check("game", fat, {.flavor = "macos"});
  // Class file version 52 (Java 8) shares the magic.
  Check("Main.class", Padded(std::string("\xca\xfe\xba\xbe\x00\x00\x00\x34", 8), 64), {});
}

TEST(Sniff, JarManifests) {
  struct Case {
    std::string name;      // archive name as sniffed
    std::string manifest;  // empty: no manifest in the archive
    std::string main_class;  // empty: no candidate
  };
  // launcher.exe shows that an archive with an .exe name still reaches the jar test after the PE
  // test turns it down.
  for (const Case& c : std::vector<Case>{
           {"game.jar", "Manifest-Version: 1.0\r\nMain-Class:  com.example.Game \r\n", "com.example.Game"},
           {"launcher.exe", "Main-Class: a.B\n", "a.B"},
           {"nomain.jar", "Manifest-Version: 1.0\nMain-Class\n", ""},
           {"spaced.jar", "Main-Class : a.B\n", ""},
           {"lower.jar", "main-class: a.B\n", ""},
           {"empty.jar", "", ""},
       }) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // data.txt gives zip something to pack when the case has no manifest.
    Sh(t.Path(), "mkdir -p META-INF && echo hi > data.txt");
    std::string files = "data.txt";
    if (!c.manifest.empty()) {
      WriteFile(t / "META-INF/MANIFEST.MF", c.manifest);
      files += " META-INF/MANIFEST.MF";
    }
    Sh(t.Path(), "zip -q -X a.zip " + files);
    Check(c.name, ReadFileText(t / "a.zip"),
          c.main_class.empty() ? Want{} : Want{.flavor = "jar", .detail = c.main_class});
  }
}

// A manifest is read to a bound, not to its end: one that inflates to a
// flood of line feeds ends there, with a debug line, and a Main-Class past
// the bound is not seen.
TEST(Sniff, JarManifestIsReadToABound) {
  struct Case {
    size_t feeds;  // line feeds before the Main-Class line
    bool found;
  };
  for (const Case& c : std::vector<Case>{{1000, true}, {kMaxJarManifest - 100, true}, {kMaxJarManifest, false},
                                         {8 * kMaxJarManifest, false}}) {
    SCOPED_TRACE(c.feeds);
    TempDir t;
    Sh(t.Path(), "mkdir -p META-INF");
    WriteFile(t / "META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n" + std::string(c.feeds, '\n') + "Main-Class: a.B\n");
    Sh(t.Path(), "zip -q -X a.zip META-INF/MANIFEST.MF");
    const std::string bytes = ReadFileText(t / "a.zip");
    std::vector<std::string> debug;
    quarn::state::Consumer consumer;
    consumer.OnMessage = [&](std::string_view level, std::string_view msg) {
      // Other levels are ignored, so the checks below concern debug lines alone.
      if (level == "debug") debug.emplace_back(msg);
    };
    core::io::BytesReader r{std::string_view(bytes)};
    std::shared_ptr<Candidate> cand = Sniff(r, "game.jar", int64_t(bytes.size()), &consumer);
    EXPECT_EQ(cand != nullptr, c.found);
    if (c.found) {
      EXPECT_TRUE(debug.empty());
    } else {
      // Comparing the whole list also proves that the line is written exactly once.
      EXPECT_EQ(debug, std::vector<std::string>{"Stopped reading the manifest of game.jar after 1 MiB: "
                                                "no Main-Class line before it"});
    }
  }
}

TEST(Sniff, ScriptSeekFailurePassesUp) {
  struct FailingSeeks final : core::io::ReadSeeker {
    core::io::BytesReader r{std::string_view("#!/bin/sh\n")};
    int seeks = 0;
    size_t Read(core::io::ByteSpan buf) override { return r.Read(buf); }
    int64_t Seek(int64_t off, core::io::Whence w) override {
      // The first-bytes read seeks once; the script test's seek fails.
      if (++seeks > 1) throw core::New("seek refused");
      return r.Seek(off, w);
    }
  } s;
  // The size matches the 10 bytes of the script, and "run" has no extension that would settle it
  // by name. The second seek lies outside any try block, unlike the read of the first bytes, so
  // its error must reach the caller.
  EXPECT_THROW(Sniff(s, "run", 10), core::Error);
}

}  // namespace
}  // namespace fennic
