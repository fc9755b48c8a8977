// The stage folder of an in-place application (private to the applier).
//
// Thread safety: one thread.
#pragma once

#include <string>
#include <vector>

namespace quarn::pwr {

// Removes the stage folder when the application ends, however it ends:
// everything below it (the applier made all of it: it had to be missing or
// empty), then the folder itself and the parents made for it, when the
// applier made them.
class StageGuard {
 public:
  StageGuard() = default;
  StageGuard(const StageGuard&) = delete;
  StageGuard& operator=(const StageGuard&) = delete;
  ~StageGuard() { Cleanup(); }

  // Makes `path` (and its missing parents) or takes it when it is an empty
  // folder; throws when it is something else or holds anything.
  void Prepare(const std::string& path);

  void Cleanup() noexcept;

 private:
  std::string path_;
  std::vector<std::string> made_;
  bool armed_ = false;
};

}  // namespace quarn::pwr
