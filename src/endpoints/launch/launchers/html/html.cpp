/*
 * Launches an HTML game by asking the front-end to open it. Do turns the target into a path
 * relative to the install folder, announces the start and blocks in the HTMLLaunch call. The end
 * is announced even when that call fails, but play time is recorded only after a success.
 */
#include "endpoints/launch/launchers/html/html.h"

#include <vector>

#include "bolvind/messages/launch.h"
#include "bolvind/request_context.h"
#include "core/io/path.h"

namespace endpoints::launch::launchers::html {

namespace {

// The views point into `cleaned`, which must outlive the result. Empty and "." elements are left
// out, so "/" and "." both give no elements.
std::vector<std::string_view> Elements(const std::string& cleaned) {
  std::vector<std::string_view> out;
  std::string_view s = cleaned;
  while (!s.empty()) {
    const size_t slash = s.find('/');
    std::string_view e = s.substr(0, slash);
    if (!e.empty() && e != ".") out.push_back(e);
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

void Notify(bolvind::RequestContext& rc, bool running) {
  try {
    if (running) {
      bolvind::messages::LaunchRunning.Notify(rc, {});
    } else {
      bolvind::messages::LaunchExited.Notify(rc, {});
    }
  } catch (const core::Error&) {
    // The front-end may be gone; the page still opened or closed.
  }
}

}  // namespace

// Drops the common leading elements, climbs out of what is left of `base`, then descends to the
// target: from "/g/bin" to "/g/web/index.html" the common part is "g", giving "../web/index.html".
// Equal paths give ".".
std::string Rel(const std::string& base, const std::string& target) {
  const std::string b = core::io::CleanPath(base);
  const std::string t = core::io::CleanPath(target);
  if (b.starts_with('/') != t.starts_with('/')) {
    throw core::Errorf("Rel: can't make {} relative to {}", target, base);
  }
  const std::vector<std::string_view> be = Elements(b);
  const std::vector<std::string_view> te = Elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  for (size_t i = common; i < be.size(); ++i) {
    // A ".." left in the base can't be undone: the name of the folder to go back into is unknown.
    if (be[i] == "..") throw core::Errorf("Rel: can't make {} relative to {}", target, base);
  }
  std::string out;
  for (size_t i = common; i < be.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out.empty() ? "." : out;
}

void Register() { RegisterLauncher(kStrategyHTML, std::make_shared<Launcher>()); }

void Launcher::Do(LauncherParams p) {
  bolvind::RequestContext& rc = *p.RequestContext;
  const std::string index = Rel(p.InstallFolder, p.FullTargetPath);
  const auto start = p.Ctx.GetClock().MonotonicNow();
  Notify(rc, true);
  bolvind::HTMLLaunchParams params;
  params.RootFolder = p.InstallFolder;
  params.IndexPath = index;
  params.Args = p.Args;
  params.Env = p.Env;
  // Held back so that LaunchExited goes out before the error leaves Do.
  std::optional<core::Error> failure;
  try {
    bolvind::messages::HTMLLaunch.Call(rc, params);
  } catch (const core::Error& e) {
    failure = e;
  }
  Notify(rc, false);
  if (failure) throw *failure;
  p.RecordPlayTime(core::Duration(p.Ctx.GetClock().MonotonicNow() - start));
}

}  // namespace endpoints::launch::launchers::html
