#include "filtering/filtering.h"

namespace filtering {

namespace {

const std::vector<std::string>& Defaults() {
  static const std::vector<std::string> kDefaults = {
      ".git", ".hg", ".svn", ".DS_Store", "__MACOSX", "._*", "Thumbs.db", ".tovik", ".vestoria",
  };
  return kDefaults;
}

std::vector<std::string>& List() {
  static std::vector<std::string> list = Defaults();
  return list;
}

}  // namespace

const std::vector<std::string>& IgnoredPaths() { return List(); }

void AddIgnorePatterns(const std::vector<std::string>& patterns) {
  std::vector<std::string>& list = List();
  list.insert(list.end(), patterns.begin(), patterns.end());
}

bool FilterPaths(const core::io::FileInfo& info) {
  std::string_view name = info.Name();
  // Name() is normally the base name already; a walker that hands over a
  // longer name is still judged by its last element.
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1) {
    name.remove_prefix(slash + 1);
  }
  for (const std::string& pattern : List()) {
    if (Match(pattern, name)) return false;
  }
  return true;
}

void ResetIgnoredPathsForTesting() { List() = Defaults(); }

}  // namespace filtering
