#include "quarn/pwr/apply.h"

#include <fmt/core.h>

#include <exception>
#include <map>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/io/os_file.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pools/nullpool/nullpool.h"
#include "quarn/pools/pools.h"
#include "quarn/pwr/apply_fs.h"
#include "quarn/pwr/apply_series.h"
#include "quarn/pwr/apply_stage.h"
#include "quarn/pwr/apply_wounds.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/pwr/rediff.h"
#include "quarn/tlc/kinds.h"
#include "quarn/wire/read_context.h"

namespace quarn::pwr {
namespace {

// Runs a teardown step; its failure is reported only when nothing failed
// before it.
template <class Fn>
void KeepFirst(std::exception_ptr& failure, Fn&& fn) {
  try {
    fn();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
}

// Patches every file of result.SourceContainer from `patch` into `out`.
// Files found unchanged in place are left where they are and noted in
// `transpositions`.
void PatchFiles(const ApplyOptions& options, wire::ReadContext& patch, wsync::WritablePool& out,
                wsync::Pool& old_pool, bool fail_fast, ApplyResult& result, Transpositions& transpositions) {
  const tlc::Container& source = result.SourceContainer;
  SeriesPatcher series({
      .Patch = &patch,
      .Old = &result.TargetContainer,
      .New = &source,
      .OldPool = &old_pool,
      .Out = &out,
      .Consumer = options.Consumer,
      .InPlace = options.InPlace,
      .FailFast = fail_fast,
  });
  wire::SyncHeader header;
  for (size_t k = 0; k < source.Files.size(); k++) {
    const auto i = static_cast<int64_t>(k);
    const tlc::File& f = source.Files[k];
    if (options.Consumer != nullptr) {
      options.Consumer->ProgressLabel(f.Path);
      options.Consumer->Debug(f.Path);
      if (source.Size > 0) {
        options.Consumer->Progress(static_cast<double>(f.Offset) / static_cast<double>(source.Size));
      }
    }
    patch.ReadMessage(header);
    // Worded as the resumable patcher words them.
    if (header.FileIndex != i) {
      throw core::Errorf("corrupted patch or internal error: expected file {}, got file {}", i, header.FileIndex);
    }
    if (header.Type == wire::SyncHeaderType::RSYNC) {
      if (std::optional<Transposition> t = series.PatchRsync(i)) {
        transpositions[t->TargetPath].push_back(*t);
      } else {
        result.Stats.TouchedFiles++;
      }
    } else if (header.Type == wire::SyncHeaderType::BSDIFF) {
      series.PatchBsdiff(i);
      result.Stats.TouchedFiles++;
    } else {
      // Skipped, its ops would be read as the next header, and the file
      // left as laid out (zeros), or deleted in place.
      throw core::Errorf("unknown patch series kind {} for '{}'", static_cast<int32_t>(header.Type), f.Path);
    }
  }
}

}  // namespace

ApplyResult ApplyPatch(const ApplyOptions& options, keplin::SeekSource& source) {
  ApplyResult result;
  // Where the new files are written: the output folder, or in place the
  // stage beside it.
  std::string folder = options.OutputPath;
  StageGuard stage_guard;
  if (options.OutputPool != nullptr) {
    if (!options.OutputPath.empty()) throw core::New("cannot specify both OutputPath and OutputPool");
  } else if (options.DryRun) {
    if (!options.OutputPath.empty()) throw core::New("cannot specify both OutputPath and DryRun");
  } else if (options.InPlace) {
    folder = options.StagePath;
    if (folder.empty()) {
      folder = options.OutputPath + "-stage";
      if (options.Consumer != nullptr) options.Consumer->Infof("No staging path specified, using: {}", folder);
    }
    core::Stacked([&] { stage_guard.Prepare(folder); });
  } else {
    try {
      core::io::MkdirAll(options.OutputPath, 0755);
    } catch (const core::Error&) {
      // Laying the folder out below reports it.
    }
  }

  wire::ReadContext raw(source);
  std::unique_ptr<wire::ReadContext> patch = core::Stacked([&] {
    raw.ExpectMagic(wire::kPatchMagic);
    wire::PatchHeader header;
    raw.ReadMessage(header);
    std::unique_ptr<wire::ReadContext> rc =
        DecompressWire(raw, header.Compression ? &*header.Compression : nullptr);
    ContainerMessage target(result.TargetContainer, *rc);
    rc->ReadMessage(target);
    ContainerMessage src(result.SourceContainer, *rc);
    rc->ReadMessage(src);
    return rc;
  });

  const bool to_folder = options.OutputPool == nullptr && !options.DryRun;
  const bool in_place = options.InPlace && to_folder;
  std::vector<Ghost> ghosts;
  // In place: the new build's paths, for the ghosts now and the changes of
  // kind at the end.
  std::optional<tlc::KindIndex> new_index;
  core::Stacked([&] {
    if (to_folder) result.SourceContainer.Validate();
    if (in_place) {
      result.TargetContainer.Validate();
      new_index.emplace(result.SourceContainer);
      ghosts = DetectGhosts(*new_index, result.TargetContainer);
    } else if (to_folder) {
      result.SourceContainer.Prepare(folder);
    }
  });

  const tlc::Container& new_build = result.SourceContainer;
  std::unique_ptr<wsync::WritablePool> own_out;
  wsync::WritablePool* out = options.OutputPool;
  if (out == nullptr) {
    if (options.DryRun) {
      own_out = pools::nullpool::New(new_build);
    } else {
      own_out = pools::fspool::New(new_build, folder);
    }
    out = own_out.get();
  }
  std::optional<Validation> validation;
  if (options.Signature != nullptr) {
    validation.emplace(options, new_build, folder, *out);
    result.WoundsConsumer = validation->Consumer();
    out = &validation->Pool();
  }

  Transpositions transpositions;
  std::unique_ptr<wsync::Pool> old_pool;
  std::exception_ptr failure;
  try {
    if (options.TargetPath.empty()) throw core::New("apply: need either TargetPool or TargetPath");
    old_pool = pools::New(result.TargetContainer, options.TargetPath);
    PatchFiles(options, *patch, *out, *old_pool, result.WoundsConsumer == nullptr, result, transpositions);
  } catch (...) {
    failure = std::current_exception();
  }
  if (old_pool) KeepFirst(failure, [&] { old_pool->Close(); });
  KeepFirst(failure, [&] { out->Close(); });
  if (validation) failure = validation->Finish(failure);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const core::Error& e) {
      throw core::WithStack(e);
    }
  }

  // In place, the old folder changes only from here on, once every new file
  // is written and checked.
  if (!in_place) {
    core::Stacked([&] {
      ApplyTranspositions(options.Consumer, new_build, options.OutputPath, transpositions, {}, options.DryRun,
                          result.Stats);
    });
    return result;
  }
  core::Stacked([&] {
    const std::vector<tlc::KindChange> changes = tlc::KindChanges(result.TargetContainer, *new_index);
    const std::map<std::string, std::string> aside =
        MakeRoomForKinds(options.OutputPath, result.TargetContainer, new_build, changes, transpositions);
    // Ghosts in a folder that became a file or link went with the folder.
    if (!changes.empty()) {
      std::erase_if(ghosts, [&](const Ghost& g) { return tlc::BelowClearedFolder(changes, g.Path); });
    }
    ApplyTranspositions(options.Consumer, new_build, options.OutputPath, transpositions, aside, false,
                        result.Stats);
    EnsureDirsAndSymlinks(result.SourceContainer, result.TargetContainer, options.OutputPath);
    result.Stats.StageSize = MergeFolders(options.OutputPath, folder, result.SourceContainer);
    result.Stats.DeletedFiles += DeleteGhosts(options.OutputPath, ghosts, transpositions);
  });
  return result;
}

}  // namespace quarn::pwr
