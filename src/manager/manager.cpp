/*
 * Picks the uploads of a game that suit the running machine and orders them by a numeric score,
 * best first. The list passes through platform, format and architecture filters and then the sort;
 * the resulting lists share the same upload objects. The order of steps matters: the score
 * subtracts the position in the already filtered list, and the two flags of the result come from
 * comparing list sizes around a step. Launch-target detection is separate and only forwards to the
 * configure worker.
 */
#include "manager/manager.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>

#include "cmd/configure/configure.h"

namespace manager {

namespace {

struct Patterns {
  // Matched against the raw file name, hence the case-insensitive flag; the two patterns below are
  // case-sensitive and rely on SortUploads lowering the name first.
  RE2 known_bad_format{R"((?i)\.(rpm|deb|pkg)$)"};
  RE2 preferred_format{R"(\.(zip)$)"};
  RE2 usually_source_format{R"(\.tar\.(gz|bz2|xz)$)"};
};

// Compiled on first use.
const Patterns& Regexps() {
  // Never freed, so no destructor runs at exit; the language guarantees that concurrent first
  // calls build it just once.
  static const Patterns* p = new Patterns;
  return *p;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so non-ASCII bytes must arrive
  // as unsigned char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// The upload's architectures for `platform`; null for another platform.
const vestapi::Architectures* ArchitecturesFor(const vestapi::Upload& u, std::string_view platform) {
  if (platform == vaska::kPlatformOSX) return &u.Platforms.OSX;
  if (platform == vaska::kPlatformLinux) return &u.Platforms.Linux;
  if (platform == vaska::kPlatformWindows) return &u.Platforms.Windows;
  return nullptr;
}

bool IsCompatible(const vestapi::Upload& u, const vaska::Runtime& runtime) {
  const vestapi::Architectures* a = ArchitecturesFor(u, runtime.Platform);
  return a != nullptr && !a->empty();
}

UploadList Keep(const UploadList& in, const std::function<bool(const vestapi::Upload&)>& keep) {
  UploadList out;
  for (const auto& u : in) {
    if (keep(*u)) out.push_back(u);
  }
  return out;
}

UploadList ExcludeWrongPlatform(const vestapi::Game& game, const UploadList& in, const vaska::Runtime& runtime) {
  if (game.Classification != vestapi::kGameClassificationGame &&
      game.Classification != vestapi::kGameClassificationTool) {
    return in;
  }
  return Keep(in, [&](const vestapi::Upload& u) {
    // Only default uploads are judged by platform; a soundtrack stays even when it lists none. On
    // a platform unknown to ArchitecturesFor, default uploads are all dropped.
    return u.Type != vestapi::kUploadTypeDefault || IsCompatible(u, runtime);
  });
}

UploadList ExcludeWrongFormat(const UploadList& in) {
  return Keep(in, [](const vestapi::Upload& u) { return !RE2::PartialMatch(u.Filename, Regexps().known_bad_format); });
}

UploadList ExcludeWrongArch(const UploadList& in, const vaska::Runtime& runtime) {
  // Past this line ArchitecturesFor cannot return null, which the dereferences below depend on.
  if (runtime.Platform != vaska::kPlatformLinux && runtime.Platform != vaska::kPlatformWindows) return in;
  const std::string own = runtime.Is64 ? "amd64" : "386";
  const std::string other = runtime.Is64 ? "386" : "amd64";
  const bool has_own = std::any_of(in.begin(), in.end(), [&](const auto& u) {
    return *ArchitecturesFor(*u, runtime.Platform) == own;
  });
  // Without an upload for our own word size the other one stays: a lone "386" is still offered on
  // 64-bit Linux. "all" equals neither string, so it is kept in both cases.
  if (!has_own) return in;
  return Keep(in, [&](const vestapi::Upload& u) { return *ArchitecturesFor(u, runtime.Platform) != other; });
}

// Gives 400 when neither of the other two platforms is listed, 300 for one and 200 for both; the
// runtime's own platform is not looked at.
int64_t ExclusivityScore(const vestapi::Upload& u, std::string_view platform) {
  const vestapi::Architectures* others[2];
  if (platform == vaska::kPlatformOSX) {
    others[0] = &u.Platforms.Linux, others[1] = &u.Platforms.Windows;
  } else if (platform == vaska::kPlatformLinux) {
    others[0] = &u.Platforms.OSX, others[1] = &u.Platforms.Windows;
  } else if (platform == vaska::kPlatformWindows) {
    others[0] = &u.Platforms.Linux, others[1] = &u.Platforms.OSX;
  } else {
    return 0;
  }
  int64_t score = 400;
  for (const auto* a : others) {
    if (!a->empty()) score -= 100;
  }
  return score;
}

UploadList SortUploads(const UploadList& in, const vaska::Runtime& runtime) {
  struct ScoredUpload {
    int64_t score;
    std::shared_ptr<vestapi::Upload> upload;
  };
  std::vector<ScoredUpload> scored;
  for (size_t i = 0; i < in.size(); i++) {
    const vestapi::Upload& u = *in[i];
    const std::string name = Lower(u.Filename);
    int64_t score = 500;
    if (RE2::PartialMatch(name, Regexps().preferred_format)) {
      score = 600;
    } else if (RE2::PartialMatch(name, Regexps().usually_source_format)) {
      score = 400;
    }
    // One point per position favours earlier uploads, but it is not just a tie-breaker: 100 places
    // cancel the zip bonus of 100.
    score -= int64_t(i);
    if (u.Type == vestapi::kUploadTypeDefault) score += 400;
    // Outweighs the default bonus: a default demo zip at position 0 for one platform gets 600 +
    // 400 - 500 + 400 = 900, against 1400 for the full version.
    if (u.Demo) score -= 500;
    score += ExclusivityScore(u, runtime.Platform);
    scored.push_back({score, in[i]});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  UploadList out;
  for (auto& s : scored) out.push_back(std::move(s.upload));
  return out;
}

}  // namespace

NarrowDownUploadsResult NarrowDownUploads(const quarn::state::Consumer* /*consumer*/, const vestapi::Game& game,
                                          const UploadList& uploads, const vaska::Runtime& runtime) {
  NarrowDownUploadsResult res;
  res.InitialUploads = uploads;
  UploadList platform = ExcludeWrongPlatform(game, uploads, runtime);
  UploadList format = ExcludeWrongFormat(platform);
  // Filters only remove, so a shorter list means a loss. Uploads dropped by the platform step set
  // no flag.
  res.HadWrongFormat = format.size() < platform.size();
  UploadList arch = ExcludeWrongArch(format, runtime);
  res.HadWrongArch = arch.size() < format.size();
  res.Uploads = SortUploads(arch, runtime);
  return res;
}

fennic::Verdict Configure(const quarn::state::Consumer* consumer, const std::string& install_folder,
                          const vaska::Runtime& runtime) {
  return cmd::configure::Do(cmd::configure::Params{.Path = install_folder,
                                                   .ShowSpell = false,
                                                   .OsFilter = runtime.OS(),
                                                   .ArchFilter = runtime.Arch(),
                                                   .NoFilter = false,
                                                   .Consumer = consumer});
}

}  // namespace manager
