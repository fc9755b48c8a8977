#include "quarn/pwr/apply_stage.h"

#include <unistd.h>

#include <exception>
#include <filesystem>

#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/os_file.h"
#include "core/io/path.h"

namespace quarn::pwr {

void StageGuard::Prepare(const std::string& path) {
  namespace fs = std::filesystem;
  path_ = path;
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (!ec && fs::exists(st)) {
    if (!fs::is_directory(st)) throw core::Errorf("stage folder {} is not a folder", path);
    if (!fs::is_empty(path, ec) || ec) {
      throw core::Errorf("stage folder {} must be missing or empty", path);
    }
    armed_ = true;
    return;
  }
  // Note the ancestors that are missing, deepest first.
  for (std::string p = path; !p.empty() && p != "." && p != "/";) {
    std::error_code ec2;
    if (fs::exists(fs::symlink_status(p, ec2))) break;
    made_.push_back(p);
    const std::string parent = core::io::DirName(p);
    if (parent == p) break;
    p = parent;
  }
  core::io::MkdirAll(path, 0755);
  armed_ = true;
}

void StageGuard::Cleanup() noexcept {
  if (!armed_) return;
  armed_ = false;
  try {
    core::io::Root root = core::io::Root::Open(path_);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
      root.RemoveAllBeneath(entry.path().filename().string());
    }
  } catch (const core::Error&) {
    // Best effort: the stage is ours and holds nothing of the build.
  } catch (const std::exception&) {
    // The walk's own failures (std::filesystem) alike; nothing may leave a noexcept function.
  }
  for (const auto& p : made_) {
    if (::rmdir(p.c_str()) != 0) break;
  }
}

}  // namespace quarn::pwr
