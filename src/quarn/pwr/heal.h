// Healing: a wounds consumer that repairs what the wounds name. The one
// kind is the archive healer, which extracts every wounded file whole from
// the build's zip archive into the target folder again and re-creates
// missing folders and links. A lock map lets a healer run while a patch is
// being written into the same folder: it heals a file only after the
// writer released that file's lock.
//
// Every path is joined below the target folder and opened beneath it
// without following links; a path that would lead outside it ends the
// healing with an error naming it, and nothing is written for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/signal.h"
#include "quarn/pwr/wounds.h"
#include "quarn/tlc/container.h"

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace quarn::pwr {

// Healing workers when none are set.
inline constexpr int kDefaultHealWorkers = 2;

// One lock per file of a container, by file index. A lock starts held and
// is released once, for good. Thread safety: every operation may be called
// from any thread.
class LockMap {
 public:
  explicit LockMap(size_t files);
  size_t Size() const { return locks_.size(); }
  // Releases file i's lock; releasing again does nothing. Out of range:
  // nothing.
  void Release(int64_t i) const;
  // Blocks until file i's lock is released. Throws
  // quarn::werrors::ErrCancelled() (unwrapped) when `ctx` ends first, and
  // "lock map: file index %d out of range" for a bad index.
  void Wait(const core::Context& ctx, int64_t i) const;

 private:
  std::vector<core::Signal> locks_;
};

// A lock map with one held lock per file of `container`.
std::shared_ptr<LockMap> NewLockMap(const tlc::Container& container);

// A wounds consumer that repairs. The setters are called before Do, the
// readers after it has returned.
class Healer : public WoundsConsumer {
 public:
  // Progress, labels and debug messages (borrowed, may be null; must
  // outlive Do).
  virtual void SetConsumer(const state::Consumer* consumer) = 0;
  // Makes the healer wait for each file's lock before healing it.
  virtual void SetLockMap(std::shared_ptr<LockMap> lock_map) = 0;
  // Healing workers; 0 means kDefaultHealWorkers.
  virtual void SetNumWorkers(int n) = 0;
  // Bytes written into the target folder while healing.
  virtual int64_t TotalHealed() const = 0;
};

// The healer for `spec`, "<type>,<location>" split at the first comma, to
// repair `target`. "archive,<path or URL of the build's zip>" gives an
// ArchiveHealer; nothing is opened here. Throws "Manifest healer: stub",
// "Unknown healer type %s" (types compare exactly) or "Invalid healer
// spec: expected 'type,url' but got '%s'" (no comma).
std::unique_ptr<Healer> NewHealer(const std::string& spec, const std::string& target);

// Re-extracts whole wounded files from a zip archive into Target.
//
// Do: FILE wounds queue their file once (whatever their count): it is
// written whole with the build's mode (a folder standing there goes
// first); SYMLINK wounds make the link (its parents 0755), replacing
// whatever stands at the path (a file, a folder tree, a link elsewhere);
// DIR wounds make the folder and its parents (0755), replacing a file or
// link standing there; CLOSED_FILE markers for a file's last block count
// it healthy for progress. Links on the way to an entry are refused, never
// followed. The archive is opened once, lazily, by the first worker that
// gets a file; each worker reads it through its own zip reader. Throws the
// first failure of a worker or of a link/folder creation, "unknown wound
// kind: %d", "healer: wound index %d outside the container" for a wound
// naming no entry, and ErrCancelled() when ctx ends. On return every
// worker has ended. Files already rewritten stay rewritten; a file whose
// copy was cut is left partly written.
class ArchiveHealer final : public Healer {
 public:
  ArchiveHealer(std::string target, std::string archive_path);
  ~ArchiveHealer() override;

  void Do(const core::Context& ctx, const tlc::Container& container, WoundChannel wounds) override;
  bool HasWounds() const override;
  int64_t TotalCorrupted() const override;
  void SetConsumer(const state::Consumer* consumer) override;
  void SetLockMap(std::shared_ptr<LockMap> lock_map) override;
  void SetNumWorkers(int n) override;
  int64_t TotalHealed() const override;

  const std::string& Target() const;
  const std::string& ArchivePath() const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace quarn::pwr
