/*
 * Runs Configure and FixPermissions on real files in temporary folders and compares candidates,
 * sizes, log lines and the modes left on disk. A test lays out its files with WriteFile or Sh,
 * calls the function and reads the result through Summary, where order counts as much as content.
 * Recorder collects log lines so that messages can be compared word for word. The permission tests
 * pass a verdict, from Configure or built by hand, to FixPermissions, which alters the verdict's
 * modes as well as the disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "core/error.h"
#include "fennic/fennic.h"
#include "quarn/state/consumer.h"
#include "quarn/tlc/tree_test_util.h"

// Option structs name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fennic {
namespace {

using quarn::tlc::testing::PermOf;
using quarn::tlc::testing::Sh;
using quarn::tlc::testing::TempDir;
using quarn::tlc::testing::WriteFile;

std::string Elf64() {
  std::string b(64, '\0');
  // The literal is split after \x7f because E is a hex digit and would be read as part of the
  // escape.
  b.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
  // An executable (type 2) for x86-64 (machine 0x3e), which is where the "amd64" expected below
  // comes from.
  b[16] = 2, b[18] = 0x3e, b[20] = 1;
  return b;
}

struct Recorder {
  std::vector<std::string> lines;
  // The callback captures this, so a Recorder has to stay where it was built: a copy's callback
  // would still write to the first object's lines.
  quarn::state::Consumer consumer{.OnMessage = [this](std::string_view level, std::string_view msg) {
    lines.push_back(std::string(level) + ": " + std::string(msg));
  }};
};

// "path flavor" per candidate, in order.
std::vector<std::string> Summary(const Verdict& v) {
  std::vector<std::string> out;
  // Needs Candidates to be present; an absent list must be ruled out before calling.
  for (const auto& c : *v.Candidates) out.push_back(c->Path + " " + c->Flavor);
  return out;
}

TEST(Configure, EmptyFolder) {
  TempDir t;
  Verdict v = Configure(t.Path(), {});
  EXPECT_EQ(v.BasePath, t.Path());
  EXPECT_EQ(v.TotalSize, 0);
  // Finding nothing gives a present but empty list, unlike FilterPlatform, which leaves the list
  // absent. The assertion stops the test before the next line would dereference an absent one.
  ASSERT_TRUE(v.Candidates.has_value());
  EXPECT_TRUE(v.Candidates->empty());
}

TEST(Configure, FolderOfEveryKind) {
  TempDir t;
  Sh(t.Path(), "mkdir -p .tovik sub Foo.app Bar.app/Contents bin");
  // Dropped by the default filter, so it is neither a candidate nor part of TotalSize.
  WriteFile(t / ".tovik/hidden.sh", "#!/bin/sh\nexit 0\n");
  WriteFile(t / "sub/conf.lua", "t.version = \"11.4\"\n");
  WriteFile(t / "Bar.app/Contents/INFO.PLIST", "<plist/>");
  WriteFile(t / "bin/game", Elf64(), 0644);
  WriteFile(t / "run.sh", "#!/bin/bash\necho\n", 0755);
  WriteFile(t / "page.html", "<html>");
  Recorder rec;
  Verdict v = Configure(t.Path(), {.Consumer = &rec.consumer});
  // The bundle leads although bin sorts near it, and conf.lua is reported as its folder, sub.
  // page.html is missing because other targets were found.
  EXPECT_EQ(Summary(v), (std::vector<std::string>{"Bar.app app-macos", "bin/game linux", "run.sh script", "sub love"}));
  // The plist, conf.lua, the ELF header, run.sh and page.html: 114 bytes. The HTML file counts
  // even though it is no candidate.
  EXPECT_EQ(v.TotalSize, 8 + 19 + 64 + 17 + 6);
  EXPECT_EQ(rec.lines, std::vector<std::string>{"info: Found app bundle without an Info.plist: Foo.app"});
  const Candidate& game = *(*v.Candidates)[1];
  // Detection goes by content: the ELF file is found without any execute bit, and its mode is kept
  // for FixPermissions to judge.
  EXPECT_EQ(game.Mode & 0777, 0644u);
  EXPECT_EQ(game.Arch, "amd64");
  EXPECT_EQ(game.Depth, 2);
  // A bundle reports size 0, while the love folder below reports the 19 bytes of its conf.lua.
  EXPECT_EQ((*v.Candidates)[0]->Size, 0);
  EXPECT_EQ((*v.Candidates)[3]->Size, 19);
}

// A folder large enough to be sniffed by several threads: the candidates
// come in container order, from the first file, the last, and either side
// of where the ranges meet.
TEST(Configure, LargeFolderKeepsContainerOrder) {
  TempDir t;
  const int n = 1100;
  std::vector<std::string> want;
  int64_t total = 0;
  for (int i = 0; i < n; i++) {
    char name[16];
    // Zero padding makes name order equal to creation order, so want can be filled in the same
    // loop.
    std::snprintf(name, sizeof name, "f%04d", i);
    // 275 is a quarter of 1100, so scripts sit on both sides of each quarter mark: 274 and 275,
    // 549 and 550, 824 and 825, besides 0 and 1099. The multiples of 137 add some in between.
    const bool script = i == n - 1 || i % 137 == 0 || i % 275 == 0 || i % 275 == 274;
    // Other files hold 0 to 6 bytes, so every seventh index can give an empty file.
    std::string body = script ? "#!/bin/sh\nexit 0\n" : std::string(size_t(i % 7), 'x');
    WriteFile(t / name, body, script ? 0755 : 0644);
    total += int64_t(body.size());
    if (script) want.push_back(std::string(name) + " script");
  }
  Verdict v = Configure(t.Path(), {});
  EXPECT_EQ(Summary(v), want);
  EXPECT_EQ(v.TotalSize, total);
}

TEST(Configure, HtmlOnlyWhenNothingElse) {
  TempDir t;
  WriteFile(t / "Page.HTML", "<html>");
  EXPECT_EQ(Summary(Configure(t.Path(), {})), std::vector<std::string>{"Page.HTML html"});
  Sh(t.Path(), "mkdir docs && echo x > docs/b.html && echo y > a.html");
  // docs/b.html is left out because with several pages only top-level ones count. Page.HTML comes
  // first as upper case sorts before lower case in byte order.
  EXPECT_EQ(Summary(Configure(t.Path(), {})), (std::vector<std::string>{"Page.HTML html", "a.html html"}));
}

// A filter given by the caller takes the place of the one that drops .tovik instead of adding to
// it, so the script inside turns up.
TEST(Configure, CallerFilterReplacesDefault) {
  TempDir t;
  Sh(t.Path(), "mkdir .tovik && printf '#!/bin/sh\\n\\n\\n' > .tovik/x.sh");
  EXPECT_EQ(Summary(Configure(t.Path(), {.Filter = quarn::tlc::DefaultFilter})),
            std::vector<std::string>{".tovik/x.sh script"});
}

TEST(FixPermissions, FolderDryRunThenForReal) {
  TempDir t;
  WriteFile(t / "game", Elf64(), 0644);
  WriteFile(t / "run.sh", "#!/bin/sh\necho hi\n", 0600);
  // 0744 already has the owner's execute bit, the only one looked at, so this file is neither
  // listed nor widened to 0755.
  WriteFile(t / "ok.sh", "#!/bin/sh\necho hi\n", 0744);
  WriteFile(t / "setup.bin", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1pad", 11), 0644);
  // The dry run has to come first: it must leave the files as they were for the real round to
  // report the same two names.
  for (bool dry : {true, false}) {
    SCOPED_TRACE(dry);
    // Configured anew in each round, since FixPermissions sets every Mode to 0 and the next round
    // needs the real ones.
    Verdict v = Configure(t.Path(), {});
    Recorder rec;
    std::vector<std::string> fixed = FixPermissions(v, {.Consumer = &rec.consumer, .DryRun = dry});
    EXPECT_EQ(fixed, (std::vector<std::string>{"game", "run.sh"}));
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"info: Fixing permissions for game",
                                                   "info: Fixing permissions for run.sh"}));
    for (const auto& c : *v.Candidates) EXPECT_EQ(c->Mode, 0u) << c->Path;
    EXPECT_EQ(PermOf(t / "game"), dry ? 0644u : 0755u);
    EXPECT_EQ(PermOf(t / "run.sh"), dry ? 0600u : 0755u);
    EXPECT_EQ(PermOf(t / "ok.sh"), 0744u);
    EXPECT_EQ(PermOf(t / "setup.bin"), 0644u);
  }
}

TEST(FixPermissions, NeverFollowsLinksOrLeavesTheFolder) {
  TempDir outside;
  WriteFile(outside / "victim", "#!/bin/sh\n", 0600);
  TempDir t;
  Sh(t.Path(), "mkdir real && ln -s '" + outside.Path() + "' out && ln -s '" + (outside / "victim") +
                   "' direct && mkdir adir");
  auto make = [&](const std::string& path) {
    Verdict v;
    v.BasePath = t.Path();
    auto c = std::make_shared<Candidate>();
    c->Path = path;
    c->Flavor = "script";
    // Lacks the owner's execute bit, so the candidate gets past the mode test and the path
    // handling is what decides.
    c->Mode = 0644;
    v.Candidates = {c};
    return v;
  };
  // A link at the leaf or a folder: passed over, nothing listed.
  for (const char* p : {"direct", "adir"}) {
    Verdict v = make(p);
    EXPECT_TRUE(FixPermissions(v, {}).empty()) << p;
    EXPECT_EQ((*v.Candidates)[0]->Mode, 0u);
  }
  // A link on the way: refused.
  Verdict v = make("out/victim");
  EXPECT_THROW(FixPermissions(v, {}), core::Error);
  Verdict climbing = make("../victim");
  EXPECT_THROW(FixPermissions(climbing, {}), core::Error);
  // Checked through the outside folder itself: neither the link at the leaf nor the one on the way
  // let the change through.
  EXPECT_EQ(PermOf(outside / "victim"), 0600u);
  EXPECT_EQ(PermOf(t / "adir"), 0755u);
}

TEST(FixPermissions, SingleFileIsItsOwnTarget) {
  TempDir t;
  WriteFile(t / "game.bin", Elf64(), 0640);
  // BasePath is the file here, so the candidate's path must not be joined to it when the mode is
  // set.
  Verdict v = Configure(t / "game.bin", {});
  EXPECT_EQ(Summary(v), std::vector<std::string>{"game.bin linux"});
  EXPECT_EQ(FixPermissions(v, {}), std::vector<std::string>{"game.bin"});
  EXPECT_EQ(PermOf(t / "game.bin"), 0755u);
}

TEST(FixPermissions, NothingChangesInsideAZip) {
  TempDir t;
  Sh(t.Path(), "mkdir d && printf '#!/bin/sh\\necho hi\\n' > d/run.sh && chmod 644 d/run.sh && cd d && zip -q ../g.zip run.sh");
  ::chmod((t / "g.zip").c_str(), 0644);
  Verdict v = Configure(t / "g.zip", {});
  ASSERT_EQ(Summary(v), std::vector<std::string>{"run.sh script"});
  // A nonzero mode beforehand makes the zero checked below proof that the call cleared it.
  EXPECT_NE((*v.Candidates)[0]->Mode, 0u);
  EXPECT_TRUE(FixPermissions(v, {}).empty());
  EXPECT_EQ((*v.Candidates)[0]->Mode, 0u);
  EXPECT_EQ(PermOf(t / "g.zip"), 0644u);
}

// The stored verdict is JSON, whose writer replaces bytes that are not
// UTF-8: a candidate named so would name a file that does not exist.
TEST(Configure, NamesThatAreNotUtf8AreSkippedWithAWarning) {
  TempDir t;
  Sh(t.Path(), "mkdir -p 'B\xff.app/Contents' 'l\xe9vel' && touch 'B\xff.app/Contents/Info.plist'");
  WriteFile(t / "run\xff.sh", "#!/bin/sh\n", 0755);
  // The file's own name is fine, but the candidate would be its folder, whose name is not UTF-8.
  WriteFile(t / "l\xe9vel/conf.lua", "\n");
  WriteFile(t / "caf\xc3\xa9.sh", "#!/bin/sh\n", 0755);
  WriteFile(t / "page\xfe.html", "<html>");
  Recorder rec;
  Verdict v = Configure(t.Path(), {.Consumer = &rec.consumer});
  EXPECT_EQ(Summary(v), std::vector<std::string>{"caf\xc3\xa9.sh script"});
  // The list has no line for page.html: a valid script was found, so the HTML step did not run.
  EXPECT_EQ(rec.lines, (std::vector<std::string>{
                           "warning: Skipping launch target whose name is not valid UTF-8: B\xff.app",
                           "warning: Skipping launch target whose name is not valid UTF-8: l\xe9vel",
                           "warning: Skipping launch target whose name is not valid UTF-8: run\xff.sh",
                       }));
  // Nothing else: the HTML fallback is no way around it either.
  Sh(t.Path(), "rm 'caf\xc3\xa9.sh'");
  rec.lines.clear();
  v = Configure(t.Path(), {.Consumer = &rec.consumer});
  EXPECT_TRUE(v.Candidates->empty());
  EXPECT_EQ(rec.lines.back(), "warning: Skipping launch target whose name is not valid UTF-8: page\xfe.html");
}

// A missing path is an error, not an empty verdict.
TEST(Configure, MissingPathFails) {
  TempDir t;
  EXPECT_THROW(Configure(t / "nope", {}), core::Error);
}

}  // namespace
}  // namespace fennic
