// The one-shot applier: one patch applied to an old build in a single pass,
// without checkpoints, into a fresh folder, into a writable pool, nowhere
// (a dry run), or in place (changed files staged, then moved over the old
// folder). With the new build's signature every file written is checked,
// and corruption is an error, a wounds file or healed from an archive.
//
// Every path from the patch's containers is joined below the folder it
// belongs to and opened beneath it without following links.
//
// Thread safety: ApplyPatch may run on several threads at once with
// separate options; each call starts worker threads of its own (an
// operation reader per large rsync series, one wound consumer), all ended
// when it returns or throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "keplin/keplin.h"
#include "quarn/pwr/sign.h"
#include "quarn/pwr/wounds.h"
#include "quarn/state/consumer.h"
#include "quarn/tlc/container.h"
#include "quarn/tlc/kinds.h"
#include "quarn/wsync/pool.h"

namespace quarn::pwr {

struct ApplyStats {
  // New files handed to the output pool, plus extra copies of old files
  // made for transpositions.
  int64_t TouchedFiles = 0;
  // Transpositions carried out by moving an old file to a new path.
  int64_t MovedFiles = 0;
  // Ghost files removed (or found already gone).
  int64_t DeletedFiles = 0;
  // Bytes moved from the stage folder into the output folder.
  int64_t StageSize = 0;
};

// A new file found identical to an old one (in place only).
struct Transposition {
  std::string TargetPath = {};  // old file
  std::string OutputPath = {};  // new file with the same bytes
  uint32_t TargetMode = 0;      // the old file's mode in the old container
  uint32_t OutputMode = 0;      // the new file's mode in the new container
  friend bool operator==(const Transposition&, const Transposition&) = default;
};

enum class GhostKind { Dir, File, Symlink };

// An entry of the old build whose path the new build has under no kind.
struct Ghost {
  GhostKind Kind = GhostKind::File;
  std::string Path;
  friend bool operator==(const Ghost&, const Ghost&) = default;
};

// Every file, then every link, then every folder of `old_container` whose
// path `new_container` (`new_index`, an index of it) lists under no kind.
std::vector<Ghost> DetectGhosts(const tlc::Container& new_container,
                                const tlc::Container& old_container);
std::vector<Ghost> DetectGhosts(const tlc::KindIndex& new_index, const tlc::Container& old_container);

struct ApplyOptions {
  // Messages and progress; borrowed, may be null.
  const state::Consumer* Consumer = nullptr;
  // The old build: a folder, a zip, a single file or "/dev/null"; required.
  std::string TargetPath = {};
  // The output folder; must be empty with OutputPool or DryRun; with
  // InPlace the folder patched (normally TargetPath).
  std::string OutputPath = {};
  bool InPlace = false;
  bool DryRun = false;
  // Receives the new files instead of a folder; borrowed, may be null.
  wsync::WritablePool* OutputPool = nullptr;
  // With Signature: write wounds to this file / heal with this spec
  // ("archive,<zip>"). Not both.
  std::string WoundsPath = {};
  std::string HealPath = {};
  // Stage folder of an in-place application; empty: OutputPath + "-stage".
  // It must be missing or empty; afterwards only what the applier made in
  // it (and the folder itself, when it made it) is removed.
  std::string StagePath = {};
  // The new build's signature; borrowed, may be null. Enables validation.
  const SignatureInfo* Signature = nullptr;
};

struct ApplyResult {
  // The containers as read from the patch.
  tlc::Container TargetContainer;
  tlc::Container SourceContainer;
  // The wounds writer or healer used, when one was.
  std::shared_ptr<pwr::WoundsConsumer> WoundsConsumer;
  ApplyStats Stats;
};

// Reads the patch from `source` (borrowed, resumed at 0) once, front to
// back, builds the new build as `options` say and returns what it did.
// Throws, with a stack, the first failure: a conflict of options, a stage
// folder that is not empty, a patch that cannot be read or is corrupt
// (ErrMalformedPatch() when a series is out of order or an operation
// unknown), or a failure of the old files, the output, the validation or
// the wound consumer. In place, the old folder is unchanged until every
// file is patched, validated and closed, and an old folder that becomes a
// file or link while it holds entries of no build fails it then, still
// unchanged; a failure after that leaves it partly transformed. A fresh
// folder keeps what was written; a dry run writes nothing.
ApplyResult ApplyPatch(const ApplyOptions& options, keplin::SeekSource& source);

}  // namespace quarn::pwr
