/*
 * Checks upload filtering and ordering with a table of small lists, then a tie in a list long
 * enough for position to outweigh format, then launch detection on ELF headers written to a
 * temporary folder. The helpers fill in the upload and game fields that the selection reads and
 * reduce lists to file names, so expected results are plain strings in order.
 */
#include "manager/manager.h"

#include <gtest/gtest.h>

#include "quarn/tlc/tree_test_util.h"

namespace manager {
namespace {

// name, type, demo, windows, linux, osx
std::shared_ptr<vestapi::Upload> U(const std::string& name, const std::string& type, bool demo,
                                   const std::string& win, const std::string& linux_, const std::string& osx) {
  // An empty platform string means that the upload does not list that platform.
  auto u = std::make_shared<vestapi::Upload>();
  u->Filename = name;
  u->Type = type;
  u->Demo = demo;
  u->Platforms.Windows = win;
  u->Platforms.Linux = linux_;
  u->Platforms.OSX = osx;
  return u;
}

std::vector<std::string> Names(const UploadList& l) {
  std::vector<std::string> out;
  for (const auto& u : l) out.push_back(u->Filename);
  return out;
}

vestapi::Game G(const std::string& classification) {
  vestapi::Game g;
  g.Classification = classification;
  return g;
}

TEST(NarrowDownUploads, Cases) {
  const vaska::Runtime osx64{.Platform = "osx", .Is64 = true};
  const vaska::Runtime linux64{.Platform = "linux", .Is64 = true};
  const vaska::Runtime win32{.Platform = "windows", .Is64 = false};
  struct Case {
    const char* name;
    std::string classification;
    UploadList in;
    vaska::Runtime runtime;
    std::vector<std::string> want;
    // Rows that omit these expect false, including those where only the platform step removes
    // something.
    bool wrong_format = false, wrong_arch = false;
  };
  // In the worked example b.zip falls at the platform step, so c.tar.gz and d.zip are scored at
  // positions 1 and 2: 400 - 1 + 400 = 799 against 600 - 2 + 400 - 500 + 300 = 798, and the
  // soundtrack beats the demo by one point. In the exclusivity case mac.zip gets 1399 and both.zip
  // 1300, despite coming second.
  for (const Case& c : std::vector<Case>{
           {"empty", "game", {}, linux64, {}},
           {"worked example", "game",
            {U("a.zip", "default", false, "", "", "all"), U("b.zip", "default", false, "all", "", ""),
             U("c.tar.gz", "soundtrack", false, "", "", ""), U("d.zip", "default", true, "all", "", "all")},
            osx64, {"a.zip", "c.tar.gz", "d.zip"}},
           {"assets keep a platformless default", "assets", {U("x.zip", "default", false, "", "", "")}, linux64,
            {"x.zip"}},
           {"games drop it", "game", {U("x.zip", "default", false, "", "", "")}, linux64, {}},
           {"amd64 removes 386", "game",
            {U("a32.tar.gz", "default", false, "", "386", ""), U("a64.tar.gz", "default", false, "", "amd64", "")},
            linux64, {"a64.tar.gz"}, false, true},
           {"386 alone stays", "game", {U("a32.zip", "default", false, "", "386", "")}, linux64, {"a32.zip"}},
           {"32-bit windows removes amd64, keeps all", "tool",
            {U("w64.zip", "default", false, "amd64", "", ""), U("w32.zip", "default", false, "386", "", ""),
             U("any.zip", "default", false, "all", "", "")},
            win32, {"w32.zip", "any.zip"}, false, true},
           {"bad formats any case; ZIP lowered", "game",
            {U("x.PKG", "default", false, "", "all", ""), U("y.deb", "default", false, "", "all", ""),
             U("z.exe", "default", false, "", "all", ""), U("GAME.ZIP", "default", false, "", "all", "")},
            linux64, {"GAME.ZIP", "z.exe"}, true},
           {"exclusivity", "game",
            {U("both.zip", "default", false, "", "all", "all"), U("mac.zip", "default", false, "", "", "all")},
            osx64, {"mac.zip", "both.zip"}},
           {"soundtrack kept on an unknown platform", "game",
            {U("x.zip", "default", false, "all", "all", "all"), U("ost.zip", "soundtrack", false, "", "", "")},
            vaska::Runtime{.Platform = "beos", .Is64 = true}, {"ost.zip"}},
       }) {
    // Names the row in failure messages, as all rows share the same expectations.
    SCOPED_TRACE(c.name);
    NarrowDownUploadsResult r = NarrowDownUploads(nullptr, G(c.classification), c.in, c.runtime);
    EXPECT_EQ(Names(r.InitialUploads), Names(c.in));
    EXPECT_EQ(Names(r.Uploads), c.want);
    EXPECT_EQ(r.HadWrongFormat, c.wrong_format);
    EXPECT_EQ(r.HadWrongArch, c.wrong_arch);
  }
}

TEST(NarrowDownUploads, TiesKeepTheirOrder) {
  // Positions 0 and 100 of otherwise equal uploads: "a.zip" at 0 scores
  // 600+400+400 = 1400, a ".tar.gz" at 0 scores 1200, so a ".zip" at 200
  // ties with the ".tar.gz" at 0 and stays after it.
  UploadList in;
  in.push_back(U("src.tar.gz", "default", false, "", "all", ""));
  // These demos score 800 - i, from 799 down to 601, so they stay below the two tied uploads and
  // serve only to push late.zip to position 200.
  for (int i = 1; i < 200; i++) in.push_back(U("f" + std::to_string(i) + ".bin", "default", true, "", "all", ""));
  in.push_back(U("late.zip", "default", false, "", "all", ""));
  NarrowDownUploadsResult r = NarrowDownUploads(nullptr, G("game"), in, vaska::Runtime{.Platform = "linux", .Is64 = true});
  ASSERT_EQ(r.Uploads.size(), in.size());
  EXPECT_EQ(r.Uploads[0]->Filename, "src.tar.gz");
  EXPECT_EQ(r.Uploads[1]->Filename, "late.zip");
}

TEST(Configure, FiltersForTheRuntimeAndFixesModes) {
  quarn::tlc::testing::TempDir t;
  std::string elf(64, '\0');
  // The literal is split because a hex escape takes in all hex digits that follow, and the E of
  // ELF is one. The bytes after the magic mean 64-bit, little-endian, version 1.
  elf.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
  // Low bytes of the little-endian header fields: type 2 (executable), machine 0x3e (x86-64),
  // version 1.
  elf[16] = 2, elf[18] = 0x3e, elf[20] = 1;
  quarn::tlc::testing::WriteFile(t / "game", elf, 0644);
  // Class byte 1 marks a 32-bit file, and 7 + 45 = 52 bytes is the size of a 32-bit ELF header.
  quarn::tlc::testing::WriteFile(t / "game32", std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(45, '\0'), 0644);
  fennic::Verdict v = Configure(nullptr, t.Path(), vaska::Runtime{.Platform = "linux", .Is64 = true});
  ASSERT_TRUE(v.Candidates.has_value());
  // Only the 64-bit file may remain; game32 must not pass for an amd64 runtime.
  ASSERT_EQ(v.Candidates->size(), 1u);
  EXPECT_EQ((*v.Candidates)[0]->Path, "game");
  EXPECT_TRUE((*v.Candidates)[0]->Spell.empty());
  // The file was written as 0644, so the execute bits come from the detection itself.
  EXPECT_EQ(quarn::tlc::testing::PermOf(t / "game"), 0755u);
  // With no macOS target in the folder, the candidates are expected to be unset, not an empty
  // list.
  v = Configure(nullptr, t.Path(), vaska::Runtime{.Platform = "osx", .Is64 = true});
  EXPECT_FALSE(v.Candidates.has_value());
}

}  // namespace
}  // namespace manager
