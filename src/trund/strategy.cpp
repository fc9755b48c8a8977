/*
 * Turns file names into strategies, strategies into text, and archive paths into a cleaned form,
 * by string work alone. The file system is never consulted, so a strategy chosen here is only what
 * the name suggests.
 */
#include "trund/strategy.h"

#include <cctype>
#include <vector>

namespace trund {

std::string ToString(Strategy s) {
  // There is no default case, so a compiler can warn about an enumerator that is not handled;
  // numbers outside the enum reach the final return.
  switch (s) {
    case StrategyZip:
    case StrategyZipUnsure: return "zip";
    case StrategyTar: return "tar";
    case StrategyTarGz: return "tar.gz";
    case StrategyTarBz2: return "tar.bz2";
    case StrategyTarXz: return "tar.xz";
    case StrategySevenZip:
    case StrategySevenZipUnsure: return "7-zip";
    case StrategyDmg: return "dmg";
    case StrategyNone: break;
  }
  return "<no strategy>";
}

std::string ToString(StageTwoStrategy s) {
  switch (s) {
    case StageTwoStrategyNone: return "none";
    case StageTwoStrategyMojoSetup: return "MojoSetup";
  }
  return "<unknown stage two strategy>";
}

Strategy StrategyForName(std::string_view base_name) {
  std::string name(base_name);
  // std::tolower is undefined for negative values, which bytes above 127 would be where char is
  // signed.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
  // "game.tar.gz" splits into "game.tar" and ".gz" and becomes ".tar.gz"; "x.tar.tar" becomes
  // ".tar.tar", which matches nothing below.
  if (stem.size() >= 4 && stem.substr(stem.size() - 4) == ".tar") ext = ".tar" + ext;
  if (ext == ".zip") return StrategyZip;
  if (ext == ".tar") return StrategyTar;
  if (ext == ".tar.gz") return StrategyTarGz;
  if (ext == ".tar.bz2") return StrategyTarBz2;
  if (ext == ".tar.xz") return StrategyTarXz;
  if (ext == ".7z" || ext == ".rar") return StrategySevenZip;
  if (ext == ".dmg") return StrategyDmg;
  return StrategySevenZipUnsure;
}

std::string CleanFileName(std::string_view path) {
  std::string p(path);
  for (auto& c : p) {
    if (c == '\\') c = '/';
  }
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(p);
  // The parts are views into p, so p must stay unchanged until they are joined.
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be cancelled by the next one: "a/../../x" pushes a, pops it, keeps
      // "..", then adds x.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace trund
