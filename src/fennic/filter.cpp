// FilterPlatform: narrowing a verdict to one machine.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <functional>

#include "fennic/fennic.h"

namespace fennic {

namespace {

using List = std::vector<std::shared_ptr<Candidate>>;

// kExclude sets the score to 0 and ignores delta; kSubtract takes delta off.
enum class PenaltyKind { kExclude = 0, kSubtract = 1 };

struct BlacklistEntry {
  const RE2* pattern;
  PenaltyKind kind;
  int64_t delta;
};

// Helper programs that ship beside games: demoted or dropped. Compiled on
// first use.
const std::vector<BlacklistEntry>& Blacklist() {
  // Held through a pointer that is never freed, so the patterns stay valid until the process ends.
  static const std::vector<BlacklistEntry>* table = [] {
    struct Row {
      const char* pattern;
      PenaltyKind kind;
      int64_t delta;
    };
    // Rows apply in this order and add up. The exclusions come last, so a zero is not lowered
    // further: "unins-vcredist.exe" goes from 100 to 50, then to 0.
    static constexpr std::array<Row, 10> kRows{{
        {R"((?i)unins.*\.exe$)", PenaltyKind::kSubtract, 50},
        {R"((?i)kick\.bin$)", PenaltyKind::kSubtract, 50},
        {R"((?i)\.vshost\.exe$)", PenaltyKind::kSubtract, 50},
        {R"((?i)nacl_helper)", PenaltyKind::kSubtract, 20},
        {R"((?i)nwjc\.exe$)", PenaltyKind::kSubtract, 20},
        {R"((?i)flixel\.exe$)", PenaltyKind::kSubtract, 20},
        {R"((?i)\.(so|dylib)$)", PenaltyKind::kExclude, 0},
        {R"((?i)dxwebsetup\.exe$)", PenaltyKind::kExclude, 0},
        {R"((?i)vcredist.*\.exe$)", PenaltyKind::kExclude, 0},
        {R"((?i)unitycrashhandler.*\.exe$)", PenaltyKind::kExclude, 0},
    }};
    auto* t = new std::vector<BlacklistEntry>;
    for (const Row& r : kRows) t->push_back({new RE2(r.pattern), r.kind, r.delta});
    return t;
  }();
  return *table;
}

// Keeps the input order and shares the candidates instead of copying them.
List SelectByFunc(const List& l, const std::function<bool(const Candidate&)>& test) {
  List out;
  for (const auto& c : l) {
    if (test(*c)) out.push_back(c);
  }
  return out;
}

List SelectByFlavor(const List& l, std::string_view flavor) {
  return SelectByFunc(l, [&](const Candidate& c) { return c.Flavor == flavor; });
}

List SelectByArch(const List& l, std::string_view arch) {
  return SelectByFunc(l, [&](const Candidate& c) { return c.Arch == arch; });
}

bool Compatible(const Candidate& c, std::string_view os, std::string_view arch) {
  // An amd64 machine also accepts 386 programs, while a 386 one accepts nothing else. The macos
  // and windows branches ignore arch, and flavors not named here pass on every system.
  if (c.Flavor == "linux") return os == "linux" && (arch != "386" || c.Arch == "386");
  if (c.Flavor == "macos") return os == "darwin";
  if (c.Flavor == "windows") return os == "windows";
  return true;
}

int64_t Score(const Candidate& c) {
  int64_t score = 100;
  for (const BlacklistEntry& row : Blacklist()) {
    // The whole path is searched, so a pattern without an end anchor can also match a folder's
    // name.
    if (!RE2::PartialMatch(c.Path, *row.pattern)) continue;
    score = row.kind == PenaltyKind::kExclude ? 0 : score - row.delta;
  }
  return score;
}

// The steps that may end early; returns the outcome of the whole filter.
std::optional<List> Narrow(const List& all, std::string_view os, std::string_view arch) {
  List l = SelectByFunc(all, [&](const Candidate& c) { return Compatible(c, os, arch); });
  // A sole survivor is returned without scoring, so even an uninstaller is kept when nothing else
  // fits.
  if (l.size() == 1) return l;

  int64_t depth = 4096;
  // The minimum is taken over all candidates, not just compatible ones. With setup.exe at depth 1
  // and Linux programs at depth 2, a Linux filter ends up with nothing.
  for (const auto& c : all) depth = std::min(depth, c->Depth);
  l = SelectByFunc(l, [&](const Candidate& c) { return c.Depth == depth; });
  if (l.size() == 1) return l;

  // Only a single love folder settles the matter; with two or more the list goes on unchanged.
  if (List love = SelectByFlavor(l, "love"); love.size() == 1) return love;

  if (os == "darwin") {
    if (List apps = SelectByFlavor(l, "app-macos"); !apps.empty()) l = std::move(apps);
  }
  if (os == "windows") {
    if (List scripts = SelectByFlavor(l, "windows-script"); scripts.size() == 1) return scripts;
  }
  if (os == "linux") {
    // One script beats any number of native programs, as it is likely their launcher.
    if (List scripts = SelectByFlavor(l, "script"); scripts.size() == 1) return scripts;
  }

  if (os == "linux" && arch == "amd64") {
    List native = SelectByArch(SelectByFlavor(l, "linux"), "amd64");
    if (native.empty()) {
      // Without an amd64 program, jars win over 386 ones and are returned in their present order,
      // unsorted and unscored.
      if (List jars = SelectByFlavor(l, "jar"); !jars.empty()) return jars;
      if (l.size() == 1) return l;
    } else {
      l = std::move(native);
      if (l.size() == 1) return l;
    }
  }

  if (os == "windows") {
    List plain = SelectByFunc(l, [](const Candidate& c) {
      return c.Flavor == "windows" && (!c.WindowsInfo || c.WindowsInfo->InstallerType.empty());
    });
    // Installers are dropped only if some ordinary program remains; the same holds for console
    // programs in the next step.
    if (!plain.empty()) l = std::move(plain);
    if (l.size() == 1) return l;

    List gui =
        SelectByFunc(l, [](const Candidate& c) { return c.Flavor == "windows" && c.WindowsInfo && c.WindowsInfo->Gui; });
    if (!gui.empty()) l = std::move(gui);
    if (l.size() == 1) return l;
  }

  for (std::string_view flavor : {"html", "jar"}) {
    List others = SelectByFunc(l, [&](const Candidate& c) { return c.Flavor != flavor; });
    // A flavor is removed only when something else is left, so a list of nothing but HTML
    // survives.
    if (!others.empty() && others.size() < l.size()) l = std::move(others);
  }

  // Sorting by size before the stable sort by score makes size the tie-breaker among equal scores.
  std::stable_sort(l.begin(), l.end(), [](const auto& a, const auto& b) { return a->Size > b->Size; });

  struct ScoredCandidate {
    std::shared_ptr<Candidate> candidate;
    int64_t score;
  };
  std::vector<ScoredCandidate> scored;
  for (const auto& c : l) {
    int64_t s = Score(*c);
    if (s > 0) scored.push_back({c, s});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  // Also reached when an earlier step emptied the list, so the caller gets an absent list, never
  // an empty one.
  if (scored.empty()) return std::nullopt;
  List out;
  for (auto& s : scored) out.push_back(std::move(s.candidate));
  return out;
}

}  // namespace

void FilterPlatform(Verdict& verdict, std::string_view os, std::string_view arch) {
  const List none;
  // An absent list is treated as an empty one. Narrow builds a new list before the assignment
  // replaces the one it reads.
  verdict.Candidates = Narrow(verdict.Candidates ? *verdict.Candidates : none, os, arch);
}

}  // namespace fennic
