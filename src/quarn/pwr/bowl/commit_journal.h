// The record of how far an overlay commit got, so that a commit cut off
// (killed, a failing disk) goes on from the step it was in instead of
// replaying steps that moved or removed their inputs. Layout in
// docs/formats/overlay.md. Private to the bowl package.
//
// Thread safety: one commit, one thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/io/os_file.h"

namespace quarn::pwr::bowl {

class CommitJournal {
 public:
  // No journal: every commit starts at its first step and records nothing.
  CommitJournal() = default;

  // Opens the journal at `path`, creating it for a plan of `steps` steps
  // whose digest is `digest`. A journal of another plan is refused
  // ("<path>: journal of another commit ..."); a torn last record is
  // ignored. Throws the file system's errors.
  static CommitJournal Open(const std::string& path, uint64_t digest, int64_t steps);

  // Steps recorded as carried out; the first Done() steps are complete.
  int64_t Done() const { return done_; }
  // True when the journal was there already: step Done() may have been
  // carried out partly or wholly before the cut.
  bool Resumed() const { return resumed_; }
  // Records that the first `done` steps are complete (done = Done() + 1).
  // Throws the write's error.
  void Record(int64_t done);

 private:
  std::string path_;
  core::io::UniqueFd fd_;
  int64_t done_ = 0;
  bool resumed_ = false;
};

// FNV-1a, 64 bits: the plan digest is built from the steps' text with it.
uint64_t Fnv1a(uint64_t h, std::string_view bytes);
inline constexpr uint64_t kFnvOffset = 14695981039346656037ull;

}  // namespace quarn::pwr::bowl
