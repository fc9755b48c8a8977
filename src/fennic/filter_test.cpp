/*
 * Checks FilterPlatform's choice and order of candidates, and the text forms of a verdict, without
 * touching the disk. C builds candidates in memory with the fields the filter reads, and a table
 * of cases runs them through the filter for a given system and architecture. Paths reduces the
 * outcome to names, so absence of the list is checked apart from its content. The String test
 * builds its verdict with the same helper but never filters it.
 */
#include <gtest/gtest.h>

#include "fennic/fennic.h"

namespace fennic {
namespace {

// A candidate; `win` holds "gui" and/or "inno" for Windows details.
std::shared_ptr<Candidate> C(const std::string& path, const std::string& flavor, const std::string& arch = "",
                             int64_t size = 1, const std::string& win = "") {
  auto c = std::make_shared<Candidate>();
  c->Path = path;
  // Follows the rule that a top-level name has depth 1, so "bin/a" gets 2; the filter's
  // shallowest-only step depends on it.
  c->Depth = int64_t(std::count(path.begin(), path.end(), '/')) + 1;
  c->Flavor = flavor;
  c->Arch = arch;
  c->Size = size;
  if (flavor == "windows") {
    c->WindowsInfo = std::make_shared<WindowsInfo>();
    // Substring tests, so "gui inno" sets both details and an empty text leaves a console program
    // that is no installer.
    c->WindowsInfo->Gui = win.find("gui") != std::string::npos;
    if (win.find("inno") != std::string::npos) c->WindowsInfo->InstallerType = "inno";
  }
  return c;
}

std::vector<std::string> Paths(const Verdict& v) {
  std::vector<std::string> out;
  // An absent list and an empty one both come out as no paths, which is why the cases also carry a
  // flag for absence.
  if (v.Candidates) {
    for (const auto& c : *v.Candidates) out.push_back(c->Path);
  }
  return out;
}

TEST(FilterPlatform, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Candidate>> in;
    std::string os, arch;
    std::vector<std::string> want;  // paths in order
    bool absent = false;            // the list ends up null
  };
  // Several rows pin down the order of the steps. On Windows, Game.vshost.exe is larger (9 against
  // 1) but scores 50 against 100, so it comes second. The uninstaller marked "inno" goes in the
  // installer step, before scores are counted. In the jar row for 386, the HTML file is the
  // largest at 9 and still goes, leaving the jars sorted 2 before 1. Where no program for amd64
  // exists, g.jar beats two 386 programs.
  for (const Case& c : std::vector<Case>{
           {"one compatible, whatever its name", {C("game", "linux", "amd64"), C("unins000.exe", "windows")},
            "windows", "amd64", {"unins000.exe"}},
           {"386 drops amd64 in step 1", {C("a64", "linux", "amd64"), C("a32", "linux", "386")}, "linux", "386",
            {"a32"}},
           {"amd64 prefers amd64", {C("a32", "linux", "386", 9), C("a64", "linux", "amd64", 1)}, "linux", "amd64",
            {"a64"}},
           {"shallowest is incompatible",
            {C("setup.exe", "windows"), C("bin/a", "linux", "amd64"), C("bin/b", "linux", "amd64")}, "linux",
            "amd64", {}, true},
           {"two linux beat a jar, larger first",
            {C("small", "linux", "amd64", 1), C("big", "linux", "amd64", 5), C("game.jar", "jar")}, "linux",
            "amd64", {"big", "small"}},
           {"386 only and a jar: the jar", {C("a", "linux", "386"), C("b", "linux", "386"), C("g.jar", "jar")},
            "linux", "amd64", {"g.jar"}},
           {"uninstaller is an installer", {C("game.exe", "windows", "386", 1, "gui"),
                                            C("unins000.exe", "windows", "386", 9, "gui inno")},
            "windows", "386", {"game.exe"}},
           {"vshost scores less even when bigger", {C("Game.exe", "windows", "", 1, "gui"),
                                                    C("Game.vshost.exe", "windows", "", 9, "gui")},
            "windows", "amd64", {"Game.exe", "Game.vshost.exe"}},
           {"exclude and subtract drop it",
            {C("a.exe", "windows", "", 1, "gui"), C("unins-vcredist.exe", "windows", "", 9, "gui"),
             C("b.exe", "windows", "", 2, "gui")},
            "windows", "amd64", {"b.exe", "a.exe"}},
           {"everything excluded leaves null", {C("libA.so", "linux", "amd64"), C("libB.so", "linux", "amd64")},
            "linux", "amd64", {}, true},
           {"bundle beats its binary", {C("Foo.app", "app-macos"), C("Foo.app/Contents/MacOS/foo", "macos")},
            "darwin", "amd64", {"Foo.app"}},
           {"bat kept on darwin", {C("run.bat", "windows-script"), C("game.exe", "windows")}, "darwin", "amd64",
            {"run.bat"}},
           {"one love among several", {C("conf", "love"), C("game", "linux", "amd64"), C("x", "linux", "amd64")},
            "linux", "amd64", {"conf"}},
           {"one script on linux", {C("run.sh", "script"), C("a", "linux", "amd64"), C("b", "linux", "amd64")},
            "linux", "amd64", {"run.sh"}},
           {"html dropped beside others", {C("a.html", "html", "", 9), C("x.jar", "jar"), C("y.jar", "jar", "", 2)},
            "linux", "386", {"y.jar", "x.jar"}},
           {"unknown os keeps only neutral kinds", {C("a", "linux", "amd64"), C("b.html", "html")}, "unknown",
            "amd64", {"b.html"}},
           {"empty", {}, "linux", "amd64", {}, true},
       }) {
    // Names the failing row in the output, since all cases share the same two checks.
    SCOPED_TRACE(c.name);
    Verdict v;
    v.Candidates = c.in;
    FilterPlatform(v, c.os, c.arch);
    // A present but empty list fails here when absence is wanted, though the paths would look
    // alike.
    EXPECT_EQ(!v.Candidates.has_value(), c.absent);
    EXPECT_EQ(Paths(v), c.want);
  }
}

TEST(TextForms, VerdictAndCandidates) {
  Verdict v;
  v.BasePath = "/games/x";
  // Printed as "2.00 KiB", while the 1024 bytes of game.exe stay "1024 B": exactly one KiB is not
  // yet converted.
  v.TotalSize = 2048;
  auto win = C("game.exe", "windows", "386", 1024, "gui inno");
  auto sh = C("run.sh", "script", "", 10);
  sh->ScriptInfo = std::make_shared<ScriptInfo>();
  auto bare = C("start.sh", "script", "", 3);
  // Script details without an interpreter print as a bare " sh", without parentheses.
  bare->ScriptInfo = std::make_shared<ScriptInfo>();
  sh->ScriptInfo->Interpreter = "/bin/sh";
  // The last candidate has no details and so no suffix. The scripts have an empty arch, which
  // leaves the dash at the end of "script-".
  v.Candidates = {win, sh, bare, C("game", "linux", "amd64", 5)};
  EXPECT_EQ(String(v),
            "| 2.00 KiB /games/x\n"
            "|-- 1024 B game.exe windows-386 win(installerType=inno gui)\n"
            "|-- 10 B run.sh script- sh(interpreter=/bin/sh)\n"
            "|-- 3 B start.sh script- sh\n"
            "|-- 5 B game linux-amd64");
}

}  // namespace
}  // namespace fennic
