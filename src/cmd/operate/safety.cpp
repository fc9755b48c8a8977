/*
 * Decides whether a folder may be removed and wipes it only when nothing speaks against it. The
 * path is first brought to canonical form, then compared with "/", the home folder and the stored
 * install locations; a path that equals one of these or lies above it yields a reason text, and an
 * empty text means no objection. The reason doubles as the answer and the log message, so callers
 * test it for emptiness.
 */
#include "cmd/operate/safety.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "bolvind/request_context.h"
#include "cmd/wipe/wipe.h"
#include "core/io/path.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "database/pool.h"
#include "quarn/state/consumer.h"

namespace cmd::operate {

namespace {

// Absolute, links resolved where the path exists, else cleaned as text.
std::string Canonical(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd)) != nullptr) abs = core::io::JoinPath(cwd, abs);
  }
  abs = core::io::CleanPath(abs);
  // realpath fails for a path that does not exist, and the cleaned text is then used. On success
  // it returns a malloc'ed buffer, which is copied and freed here.
  if (char* real = ::realpath(abs.c_str(), nullptr)) {
    std::string r(real);
    std::free(real);
    return r;
  }
  return abs;
}

// True when `a` is `b` or a folder above it.
bool Covers(const std::string& a, const std::string& b) {
  if (a == b || a == "/") return true;
  // The '/' check keeps a shared prefix from counting as a parent: "/home/u" covers
  // "/home/u/games" but not "/home/user", whose character at index 7 is 's'.
  return b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '/';
}

// Why `p` (canonical) is "/" or holds home; empty when it is neither.
std::string PlainReason(const std::string& p) {
  if (p == "/") return "it is /";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    // Only home itself and the folders above it match, so with HOME at "/home/u", "/home" is
    // refused while "/home/u/games" passes.
    if (Covers(p, Canonical(home))) return "it holds the home folder";
  }
  return {};
}

std::string LocationReason(const std::string& p,
                           const std::vector<std::shared_ptr<models::InstallLocation>>& locations) {
  for (const auto& loc : locations) {
    // An empty Path is skipped because Canonical would turn it into the working directory. Both
    // sides are canonical, so a location reached through a link still matches.
    if (loc && !loc->Path.empty() && Covers(p, Canonical(loc->Path))) {
      return fmt::format("it holds install location {} ({})", loc->ID, loc->Path);
    }
  }
  return {};
}

}  // namespace

std::string ProtectedReason(database::Conn& conn, const std::string& path) {
  std::string p = Canonical(path);
  if (auto reason = PlainReason(p); !reason.empty()) return reason;
  std::vector<std::shared_ptr<models::InstallLocation>> locations;
  models::MustSelect(conn, &locations, orvane::Cond());
  return LocationReason(p, locations);
}

std::string ProtectedReason(bolvind::RequestContext* rc, const std::string& path) {
  std::string p = Canonical(path);
  // Checked before the database is needed, so these refusals hold without a request context too.
  if (auto reason = PlainReason(p); !reason.empty()) return reason;
  if (rc == nullptr || rc->dbPool == nullptr) return {};
  std::vector<std::shared_ptr<models::InstallLocation>> locations;
  rc->WithConn([&](database::Conn& conn) { models::MustSelect(conn, &locations, orvane::Cond()); });
  return LocationReason(p, locations);
}

bool SafeWipe(const quarn::state::Consumer* consumer, bolvind::RequestContext& rc, const std::string& path) {
  if (auto reason = ProtectedReason(&rc, path); !reason.empty()) {
    quarn::state::Warnf(consumer, "Refusing to remove ({}): {}", path, reason);
    return false;
  }
  cmd::wipe::Do(consumer, path);
  return true;
}

}  // namespace cmd::operate
