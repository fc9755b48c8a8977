/*
 * Serves the two halves of a download clean-up: Search lists what lies directly in the given roots
 * with sizes, and Apply wipes the entries a client sends. Nothing is remembered between them, so
 * Apply checks every path afresh against the install locations in the database. A root that cannot
 * be listed or an entry that cannot be wiped is logged and passed over, and the reply does not
 * mention it.
 */
#include "endpoints/cleandownloads/cleandownloads.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bolvind/messages/downloads.h"
#include "bolvind/request_context.h"
#include "cmd/sizeof/sizeof.h"
#include "cmd/wipe/wipe.h"
#include "core/error.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "webrig/progress/format.h"

namespace endpoints::cleandownloads {

namespace {

// The names in `root`, sorted; nullopt when it does not exist. Throws
// core::Error for any other failure to list it.
std::optional<std::vector<std::string>> ReadNames(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::nullopt;
    throw core::ErrnoError("open", root);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before every call because the work in between may set it.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  // Saved because closedir may overwrite it, then put back for ErrnoError.
  int err = errno;
  ::closedir(dir);
  if (err != 0) {
    errno = err;
    throw core::ErrnoError("readdirent", root);
  }
  // Directory order is arbitrary; sorting makes the results repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Join(const std::string& root, const std::string& name) {
  if (!root.empty() && root.back() == '/') return root + name;
  return root + "/" + name;
}

bolvind::CleanDownloadsSearchResult Search(bolvind::RequestContext& rc,
                                           const bolvind::CleanDownloadsSearchParams& params) {
  std::set<std::string> whitelist;
  // Holds bare names, not paths, so a listed name is skipped in every root.
  if (params.Whitelist) whitelist.insert(params.Whitelist->begin(), params.Whitelist->end());
  bolvind::CleanDownloadsSearchResult res;
  for (const std::string& root : params.Roots.value_or(std::vector<std::string>{})) {
    std::optional<std::vector<std::string>> names;
    try {
      names = ReadNames(root);
    } catch (const core::Error& e) {
      rc.Consumer.Warnf("Cannot scan root ({}): {}", root, e.Message());
      continue;
    }
    if (!names) continue;
    for (const std::string& name : *names) {
      if (whitelist.count(name) != 0) {
        rc.Consumer.Debugf("Ignoring whitelisted ({})", name);
        continue;
      }
      auto entry = std::make_shared<bolvind::CleanDownloadsEntry>();
      entry->Path = Join(root, name);
      entry->Size = cmd::sizeof_::Do(entry->Path);
      // Created with the first entry, so Entries stays unset when nothing was found.
      if (!res.Entries) res.Entries.emplace();
      res.Entries->push_back(std::move(entry));
    }
  }
  return res;
}

// `path` in its lexical and its resolved forms, so that a location reached
// through another spelling or a link is still recognised.
std::vector<std::filesystem::path> Forms(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  std::vector<std::filesystem::path> out{abs.lexically_normal()};
  // Follows links in the part of the path that exists and keeps the rest as written, so a folder
  // that is gone still gets a form.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(abs, ec);
  if (!ec) out.push_back(resolved.lexically_normal());
  for (auto& p : out) {
    // "/a/b/" ends in an empty component that would never match "/a/b", so it is dropped. The root
    // itself is left alone.
    if (p.has_filename() == false && p != p.root_path()) p = p.parent_path();
  }
  return out;
}

// True when `ancestor` is `path` or one of its parents.
bool Contains(const std::filesystem::path& ancestor, const std::filesystem::path& path) {
  auto a = ancestor.begin();
  auto p = path.begin();
  // Compares whole components: "/a/b" contains "/a/b/c" but not "/a/bc". A path that runs out
  // first is above `ancestor`, hence not inside it.
  for (; a != ancestor.end(); ++a, ++p) {
    if (p == path.end() || *a != *p) return false;
  }
  return true;
}

// True when wiping `path` would take an install location with it.
bool HoldsLocation(const std::string& path, const std::vector<std::vector<std::filesystem::path>>& locations) {
  // One match between any two forms is enough. With a location at "/games/main", both "/games" and
  // "/games/main" are refused, while "/games/main/x" is not.
  for (const auto& entry_form : Forms(path)) {
    for (const auto& loc : locations) {
      for (const auto& loc_form : loc) {
        if (Contains(entry_form, loc_form)) return true;
      }
    }
  }
  return false;
}

bolvind::CleanDownloadsApplyResult Apply(bolvind::RequestContext& rc,
                                         const bolvind::CleanDownloadsApplyParams& params) {
  std::vector<std::vector<std::filesystem::path>> locations;
  // Read once before the first wipe, so no connection is held during the slow deletions.
  rc.WithConn([&](database::Conn& conn) {
    std::vector<std::shared_ptr<models::InstallLocation>> rows;
    models::MustSelect(conn, &rows, orvane::Cond());
    for (const auto& l : rows) locations.push_back(Forms(l->Path));
  });
  for (const auto& entry : params.Entries.value_or(std::vector<std::shared_ptr<bolvind::CleanDownloadsEntry>>{})) {
    if (!entry) continue;
    rc.Consumer.Infof("Wiping ({}) - {}", entry->Path, webrig::progress::FormatBytes(entry->Size));
    try {
      // The entries come from the client: never let one take a whole
      // install location (or a folder above it) with it.
      if (!entry->Path.empty() && HoldsLocation(entry->Path, locations)) {
        // Caught just below, so a refusal costs this entry only and the remaining ones are still
        // handled.
        throw core::New("refusing to wipe an install location or a folder that holds one");
      }
      cmd::wipe::Do(&rc.Consumer, entry->Path);
    } catch (const core::Error& e) {
      rc.Consumer.Warnf("Could not wipe ({}): {}", entry->Path, e.Message());
    }
  }
  return {};
}

}  // namespace

void Register(bolvind::messages::router& r) {
  bolvind::messages::CleanDownloadsSearch.Register(r, &Search);
  bolvind::messages::CleanDownloadsApply.Register(r, &Apply);
}

}  // namespace endpoints::cleandownloads
