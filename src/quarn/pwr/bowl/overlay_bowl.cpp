#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/core.h>

#include "core/error.h"
#include "core/io/buffer.h"
#include "core/io/confine.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "keplin/seek_source.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pwr/bowl/bowl.h"
#include "quarn/pwr/bowl/commit_journal.h"
#include "quarn/pwr/bowl/fresh_writer_impl.h"
#include "quarn/pwr/overlay/overlay.h"
#include "quarn/tlc/kinds.h"

namespace quarn::pwr::bowl {

namespace {

bool EnvOn(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}
bool OverlayVerbose() {
  static const bool on = EnvOn("BOWL_OVERLAY_VERBOSE");
  return on;
}
bool DebugBrokenRename() {
  static const bool on = EnvOn("BOWL_DEBUG_BROKEN_RENAME");
  return on;
}

template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (!OverlayVerbose()) return;
  fmt::print(stdout, "[overlayBowl] {}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stdout);
}

using RootPtr = std::shared_ptr<const core::io::Root>;

// --- the overlay entry writer ---

class OverlayEntryWriter final : public EntryWriter {
 public:
  OverlayEntryWriter(RootPtr stage, std::string rel, core::io::ReadSeeker& old, bool sync,
                     std::function<void()> on_finalized)
      : stage_(std::move(stage)),
        rel_(std::move(rel)),
        old_(&old),
        sync_(sync),
        onFinalized_(std::move(on_finalized)) {}

  int64_t Resume(std::shared_ptr<WriterCheckpoint> checkpoint) override {
    core::io::OsFile f = stage_->CreateBeneath(rel_, {.flags = O_WRONLY, .perm = 0644, .parents = 0755});
    if (checkpoint) {
      auto* oc = checkpoint->Data.As<OverlayEntryWriterCheckpoint>();
      if (oc == nullptr) throw core::New("invalid checkpoint for overlayEntryWriter");
      old_->Seek(oc->ReadOffset, core::io::Whence::kStart);
      f.Seek(oc->OverlayOffset, core::io::Whence::kStart);
      sourceOffset_ = checkpoint->Offset;
      Debugf("making overlaywriter with ReadOffset {}, OverlayOffset {}", oc->ReadOffset, oc->OverlayOffset);
      file_ = std::move(f);
      out_.Reset(&*file_);
      overlay_ = overlay::NewOverlayWriter(*old_, oc->ReadOffset, out_, oc->OverlayOffset);
    } else {
      old_->Seek(0, core::io::Whence::kStart);
      Debugf("making overlaywriter with 0 ReadOffset and OverlayOffset");
      sourceOffset_ = 0;
      file_ = std::move(f);
      out_.Reset(&*file_);
      overlay_ = overlay::NewOverlayWriter(*old_, 0, out_, 0);
    }
    return sourceOffset_;
  }

  void Write(core::io::ConstByteSpan data) override {
    if (!overlay_) throw core::Wrap(ErrUninitializedWriter(), "overlay entry writer");
    overlay_->Write(data);
    sourceOffset_ += static_cast<int64_t>(data.size());
  }

  int64_t Tell() const override { return sourceOffset_; }

  std::shared_ptr<WriterCheckpoint> Save() override {
    if (!overlay_ || !file_) throw core::Errorf("overlay entry writer: save outside a file ({})", rel_);
    overlay_->Flush();
    out_.Flush();
    file_->Sync();
    Debugf("saving checkpoint: Offset = {}, ReadOffset = {}, OverlayOffset = {}", sourceOffset_,
           overlay_->ReadOffset(), overlay_->OverlayOffset());
    auto c = std::make_shared<WriterCheckpoint>();
    c->Offset = sourceOffset_;
    c->Data = core::record::Variant::Of(OverlayEntryWriterCheckpoint{
        .OverlayOffset = overlay_->OverlayOffset(), .ReadOffset = overlay_->ReadOffset()});
    return c;
  }

  void Finalize() override {
    if (overlay_) {
      core::Wrapped("finalizing overlay writer", [&] { overlay_->Finalize(); });
      overlay_.reset();
    }
    if (!file_) throw core::Wrap(core::ErrnoError("sync", rel_, EINVAL), "syncing overlay patch file");
    core::Wrapped("finalizing overlay writer", [&] { out_.Flush(); });
    if (sync_) {
      core::Wrapped("syncing overlay patch file", [&] { file_->Sync(); });
    }
    if (onFinalized_) onFinalized_();
  }

  void Close() override {
    overlay_.reset();
    if (!file_) throw core::ErrnoError("close", stage_->FullPath(rel_), EINVAL);
    file_->Close();  // a second Close throws "file already closed"
  }

 private:
  RootPtr stage_;
  std::string rel_;
  core::io::ReadSeeker* old_;
  bool sync_;
  std::function<void()> onFinalized_;
  std::optional<core::io::OsFile> file_;
  // The overlay's small frames go out in large writes.
  core::io::BufferedWriter out_{nullptr, 64 << 10};
  std::unique_ptr<overlay::OverlayWriter> overlay_;
  int64_t sourceOffset_ = 0;
};

enum class MkdirBehavior { kNever, kIfNeeded };

enum GhostKind : int32_t { GhostKindDir = 0xFAF0, GhostKindFile = 0xFAF1, GhostKindSymlink = 0xFAF2 };
struct Ghost {
  GhostKind Kind;
  std::string Path;
};

struct PathTranspo {
  std::string TargetPath;
  std::string OutputPath;
};

// --- the overlay bowl ---

class OverlayBowl final : public Bowl {
 public:
  explicit OverlayBowl(const OverlayBowlParams& p)
      : target_(p.TargetContainer),
        source_(p.SourceContainer),
        targetPool_(*p.TargetContainer, p.OutputFolder),
        journalPath_(p.CommitJournal),
        syncStage_(p.SyncStage),
        onStep_(p.OnCommitStep) {
    // Every path that Commit turns into a file-system path comes from the
    // patch: refuse unclean ones before anything is staged.
    target_->Validate();
    source_->Validate();
    core::io::MkdirAll(p.StageFolder, 0755);
    out_ = std::make_shared<core::io::Root>(core::io::Root::Open(p.OutputFolder, {.force_walk = true}));
    stage_ = std::make_shared<core::io::Root>(core::io::Root::Open(p.StageFolder, {.force_walk = true}));
    for (size_t i = 0; i < target_->Files.size(); i++) {
      targetFilesByPath_.emplace(target_->Files[i].Path, static_cast<int64_t>(i));
    }
  }

  std::unique_ptr<EntryWriter> GetWriter(int64_t i) override {
    if (i < 0 || static_cast<size_t>(i) >= source_->Files.size()) {
      throw core::Errorf("overlayBowl: unknown source file {}", i);
    }
    const std::string& path = source_->Files[static_cast<size_t>(i)].Path;
    auto it = targetFilesByPath_.find(path);
    if (it != targetFilesByPath_.end()) {
      Debugf("returning overlay writer for '{}'", path);
      Mark(overlayFiles_, i);
      core::io::ReadSeeker& r = targetPool_.GetReadSeeker(it->second);
      stagedHere_.erase(i);
      return std::make_unique<OverlayEntryWriter>(stage_, path, r, syncStage_, [this, i] { stagedHere_.insert(i); });
    }
    Mark(moveFiles_, i);
    Debugf("returning move writer for '{}'", path);
    return std::make_unique<FreshEntryWriter>(stage_, path);
  }

  void Transpose(Transposition t) override {
    if (t.TargetIndex < 0 || static_cast<size_t>(t.TargetIndex) >= target_->Files.size() || t.SourceIndex < 0 ||
        static_cast<size_t>(t.SourceIndex) >= source_->Files.size()) {
      throw core::Errorf("overlayBowl: transposition {} -> {} outside the containers", t.TargetIndex,
                         t.SourceIndex);
    }
    // One per new file: a later one replaces the earlier (found by index,
    // as most files of a large build are transposed in place).
    int64_t& at = TransposedAt(t.SourceIndex);
    if (at >= 0) {
      transpositions_[static_cast<size_t>(at)] = t;
      return;
    }
    at = std::ssize(transpositions_);
    transpositions_.push_back(t);
  }

  std::shared_ptr<BowlCheckpoint> Save() override {
    auto c = std::make_shared<BowlCheckpoint>();
    c->Data = core::record::Variant::Of(OverlayBowlCheckpoint{
        .Transpositions = transpositions_, .OverlayFiles = overlayFiles_, .MoveFiles = moveFiles_});
    return c;
  }

  void Resume(std::shared_ptr<BowlCheckpoint> c) override {
    if (!c) return;
    auto* oc = c->Data.As<OverlayBowlCheckpoint>();
    if (oc == nullptr) return;
    transpositions_ = oc->Transpositions;
    transposedAt_.clear();
    for (size_t k = 0; k < transpositions_.size(); k++) {
      const int64_t i = transpositions_[k].SourceIndex;
      // Entries outside the new build are refused by the commit's plan.
      if (i < 0 || static_cast<size_t>(i) >= source_->Files.size()) continue;
      int64_t& at = TransposedAt(i);
      if (at < 0) at = static_cast<int64_t>(k);
    }
    overlayFiles_ = oc->OverlayFiles;
    moveFiles_ = oc->MoveFiles;
  }

  // Plans every change of the output folder first, then carries the steps
  // out in order, recording each in the journal (when there is one): a
  // commit cut off goes on from the step it was in, and never replays a
  // step whose inputs an earlier one moved away.
  void Commit() override {
    targetPool_.Close();
    newIndex_.emplace(*source_);
    kinds_ = tlc::KindChanges(*target_, *newIndex_);
    const std::vector<CommitStep> plan = Plan();
    CommitJournal journal;
    if (!journalPath_.empty()) journal = CommitJournal::Open(journalPath_, Digest(plan), std::ssize(plan));
    const int64_t from = journal.Done();
    const bool resumed = journal.Resumed();
    if (resumed) Debugf("resuming commit at step {} of {}", from, plan.size());
    // Checked first, so that a damaged stage or an old file gone missing
    // stops the commit before anything more is changed.
    for (int64_t k = from; k < std::ssize(plan); k++) Check(plan[static_cast<size_t>(k)], resumed && k == from);
    for (int64_t k = from; k < std::ssize(plan); k++) {
      Carry(plan[static_cast<size_t>(k)], resumed && k == from);
      if (onStep_) onStep_(k, false);
      journal.Record(k + 1);
      if (onStep_) onStep_(k, true);
    }
  }

 private:
  // One change of the output folder. Each can be carried out again after
  // a cut in its middle: copies and overlays rewrite their output from
  // inputs no earlier step changes, a move whose source is gone while its
  // destination stands was done, and the others only remove, make or
  // chmod what is still to be.
  struct CommitStep {
    // kKinds removes the old entries whose path the new build has as
    // another kind; kChmod gives a file left in place its new mode. (The
    // numbers are part of the plan's digest.)
    enum Kind : int { kLayout, kCopy, kMove, kOverlay, kGhosts, kKinds, kChmod };
    Kind kind = kLayout;
    bool fromStage = false;  // kMove: the source is a plain stage file
    std::string src{};       // kCopy, kMove, kOverlay (a stage file)
    std::string dst{};       // below the output folder
    bool mkdirs = false;     // kCopy: make missing parents
    bool checkSrc = false;   // the source stands before the commit (not a temporary name)
    int64_t modeOf = -1;     // new file whose mode dst takes; -1: dst keeps its mode
  };

  // The place of new file i's transposition in transpositions_, or -1.
  // REQUIRES: i is a file of the new build.
  int64_t& TransposedAt(int64_t i) {
    if (transposedAt_.empty()) transposedAt_.assign(source_->Files.size(), -1);
    return transposedAt_[static_cast<size_t>(i)];
  }

  static void Mark(std::vector<int64_t>& list, int64_t i) {
    if (std::find(list.begin(), list.end(), i) == list.end()) list.push_back(i);
  }

  const tlc::File& SourceFile(int64_t i, std::string_view step) const {
    if (i < 0 || static_cast<size_t>(i) >= source_->Files.size()) {
      throw core::Errorf("overlaybowl: {}: no such file {}", step, i);
    }
    return source_->Files[static_cast<size_t>(i)];
  }

  // The steps of the commit, from the bowl's lists alone: the same lists
  // give the same plan in every process.
  std::vector<CommitStep> Plan() const {
    struct Transpo {
      std::string TargetPath, OutputPath;
      int64_t SourceIndex;
      int64_t TargetIndex;
      bool temporary = false;
    };
    std::map<std::string, std::vector<Transpo>> groups;
    std::vector<std::string> order;
    for (const auto& t : transpositions_) {
      if (t.TargetIndex < 0 || static_cast<size_t>(t.TargetIndex) >= target_->Files.size()) {
        throw core::Errorf("overlaybowl: applyTranspositions: no such old file {}", t.TargetIndex);
      }
      const std::string& tp = target_->Files[static_cast<size_t>(t.TargetIndex)].Path;
      const std::string& op = SourceFile(t.SourceIndex, "applyTranspositions").Path;
      auto [it, inserted] = groups.try_emplace(tp);
      if (inserted) order.push_back(tp);
      it->second.push_back({tp, op, t.SourceIndex, t.TargetIndex});
    }
    std::vector<CommitStep> plan;
    // Old files in the way of a change of kind wait under temporary names
    // while the old entries there are removed; their steps read them there.
    std::map<std::string, std::string> aside;
    if (!kinds_.empty()) {
      const std::vector<std::string_view> sources(order.begin(), order.end());
      for (auto& [path, name] : tlc::AsideNames(kinds_, sources, *target_, *source_)) {
        plan.push_back({.kind = CommitStep::kMove, .src = path, .dst = name, .checkSrc = true});
        aside.emplace(std::move(path), std::move(name));
      }
      plan.push_back({.kind = CommitStep::kKinds});
    }
    plan.push_back({.kind = CommitStep::kLayout});
    // A destination that is an old file some step still has to read gets
    // a temporary name, renamed at the end.
    int counter = 0;
    std::vector<CommitStep> renames;
    for (const auto& tp : order) {
      for (auto& step : groups[tp]) {
        if (step.OutputPath != step.TargetPath && groups.count(step.OutputPath) != 0) {
          counter++;
          std::string tmp = fmt::format("{}.bolvin-rename-{}", step.OutputPath, counter);
          renames.push_back({.kind = CommitStep::kMove, .src = tmp, .dst = step.OutputPath, .modeOf = step.SourceIndex});
          step.OutputPath = tmp;
          step.temporary = true;
        }
      }
    }
    std::set<std::string> overlay_paths;
    for (int64_t i : overlayFiles_) overlay_paths.insert(SourceFile(i, "applyOverlays").Path);
    // A file that stays where it is but has another mode in the new build.
    std::vector<CommitStep> chmods;
    auto keep = [&](const Transpo& t) {
      const uint32_t was = core::io::OsPermissions(target_->Files[static_cast<size_t>(t.TargetIndex)].Mode, 0644);
      if (was != NewPerm(t.SourceIndex)) {
        chmods.push_back({.kind = CommitStep::kChmod, .dst = t.OutputPath, .modeOf = t.SourceIndex});
      }
    };
    for (const auto& p : order) {
      const auto& steps = groups[p];
      const bool is_overlay = overlay_paths.count(p) != 0;
      const auto moved = aside.find(p);
      const std::string& from = moved == aside.end() ? p : moved->second;
      const bool check = moved == aside.end();
      auto copy = [&](const Transpo& t, bool mkdirs) {
        plan.push_back({.kind = CommitStep::kCopy, .src = from, .dst = t.OutputPath, .mkdirs = mkdirs,
                        .checkSrc = check, .modeOf = t.temporary ? -1 : t.SourceIndex});
      };
      // An overlay's base stays where it is: its overlay is played onto it.
      auto bring = [&](const Transpo& t) {
        if (is_overlay) {
          copy(t, false);
        } else {
          plan.push_back({.kind = CommitStep::kMove, .src = from, .dst = t.OutputPath, .checkSrc = check,
                          .modeOf = t.temporary ? -1 : t.SourceIndex});
        }
      };
      if (steps.size() == 1) {
        if (steps[0].OutputPath != p) {
          bring(steps[0]);
        } else {
          keep(steps[0]);
        }
        continue;
      }
      bool stays = std::any_of(steps.begin(), steps.end(), [&](const Transpo& t) { return t.OutputPath == p; });
      if (stays) {
        for (const auto& t : steps) {
          if (t.OutputPath != p) {
            copy(t, true);
          } else {
            keep(t);
          }
        }
      } else {
        for (size_t k = 1; k < steps.size(); k++) copy(steps[k], true);
        bring(steps[0]);
      }
    }
    plan.insert(plan.end(), renames.begin(), renames.end());
    for (int64_t i : moveFiles_) {
      const tlc::File& f = SourceFile(i, "applyMoves");
      plan.push_back({.kind = CommitStep::kMove, .fromStage = true, .src = f.Path, .dst = f.Path, .checkSrc = true,
                      .modeOf = i});
    }
    for (int64_t i : overlayFiles_) {
      const tlc::File& f = SourceFile(i, "applyOverlays");
      plan.push_back({.kind = CommitStep::kOverlay, .src = f.Path, .dst = f.Path, .modeOf = i});
    }
    plan.insert(plan.end(), chmods.begin(), chmods.end());
    plan.push_back({.kind = CommitStep::kGhosts});
    return plan;
  }

  static uint64_t Digest(const std::vector<CommitStep>& plan) {
    uint64_t h = kFnvOffset;
    for (const auto& s : plan) {
      h = Fnv1a(h, fmt::format("{} {} {} {} {} {}\n", static_cast<int>(s.kind), s.fromStage, s.mkdirs, s.modeOf,
                               s.src.size(), s.dst.size()));
      h = Fnv1a(h, s.src);
      h = Fnv1a(h, s.dst);
    }
    return h;
  }

  static bool Missing(const core::io::Root& root, const std::string& path) {
    try {
      root.LstatBeneath(path);
      return false;
    } catch (const core::Error& e) {
      if (core::IsNotExist(e)) return true;
      throw;
    }
  }

  // `inProgress`: the step a cut commit was in, which may be done already.
  void Check(const CommitStep& s, bool inProgress) const {
    switch (s.kind) {
      case CommitStep::kCopy:
      case CommitStep::kMove: {
        if (!s.checkSrc || (inProgress && s.kind == CommitStep::kMove)) return;
        const core::io::Root& from = s.fromStage ? *stage_ : *out_;
        if (!from.LstatBeneath(s.src).Mode().IsRegular()) {
          throw core::Errorf("overlaybowl: {} file '{}' is not a regular file", s.fromStage ? "stage" : "old", s.src);
        }
        return;
      }
      case CommitStep::kOverlay: {
        // Also after a cut inside this overlay: every skip stays within
        // what the file holds, whether it was cut to its new length or
        // grew.
        core::io::FileInfo old_info = out_->LstatBeneath(s.dst);
        if (!old_info.Mode().IsRegular()) {
          throw core::Errorf("overlaybowl: old file '{}' is not a regular file", s.dst);
        }
        // A stage that a writer of this bowl finished is not read back:
        // only what an earlier process left is in doubt. (An overlay
        // step's modeOf is its new file.)
        if (!inProgress && stagedHere_.count(s.modeOf) != 0) return;
        core::io::OsFile stage = stage_->OpenBeneath(s.src);
        auto src = keplin::seeksource::FromFile(stage);
        src->Resume(nullptr);
        overlay::OverlayPatchContext().Check(*src, old_info.Size());
        return;
      }
      case CommitStep::kKinds: return tlc::CheckKindChanges(*out_, kinds_, *target_, "overlaybowl");
      case CommitStep::kChmod:
        if (!out_->LstatBeneath(s.dst).Mode().IsRegular()) {
          throw core::Errorf("overlaybowl: old file '{}' is not a regular file", s.dst);
        }
        return;
      case CommitStep::kLayout:
      case CommitStep::kGhosts: return;
    }
  }

  void Carry(const CommitStep& s, bool inProgress) {
    switch (s.kind) {
      case CommitStep::kLayout: return EnsureDirsAndSymlinks();
      case CommitStep::kGhosts: return DeleteGhosts();
      case CommitStep::kCopy:
        Copy(*out_, s.src, *out_, s.dst, s.mkdirs ? MkdirBehavior::kIfNeeded : MkdirBehavior::kNever);
        break;
      case CommitStep::kMove: {
        const core::io::Root& from = s.fromStage ? *stage_ : *out_;
        if (inProgress && Missing(from, s.src) && !Missing(*out_, s.dst)) {
          Debugf("'{}' was moved before the cut", s.dst);
        } else {
          if (s.fromStage) Debugf("applying move '{}'", s.dst);
          Move(from, s.src, *out_, s.dst);
        }
        break;
      }
      case CommitStep::kOverlay: return ApplyOverlay(s);
      case CommitStep::kKinds: return tlc::ClearKindChanges(*out_, kinds_);
      case CommitStep::kChmod: break;
    }
    if (s.modeOf >= 0) out_->ChmodBeneath(s.dst, NewPerm(s.modeOf));
  }

  // What a file the patch writes gets: its own mode in the new build, less
  // setuid, setgid and sticky.
  uint32_t NewPerm(int64_t i) const {
    return core::io::OsPermissions(source_->Files[static_cast<size_t>(i)].Mode, 0644);
  }

  void EnsureDirsAndSymlinks() {
    for (const auto& d : source_->Dirs) out_->MkdirAllBeneath(d.Path, 0755);
    for (const auto& l : source_->Symlinks) {
      std::string current;
      bool missing = false;
      try {
        core::io::Beneath b = out_->ResolveParent(l.Path);
        std::vector<char> buf(4096);
        ssize_t n = ::readlinkat(b.parent.Get(), b.leaf.c_str(), buf.data(), buf.size());
        if (n < 0) {
          if (errno == ENOENT) {
            missing = true;
          } else {
            throw core::ErrnoError("readlink", out_->FullPath(l.Path));
          }
        } else {
          current.assign(buf.data(), static_cast<size_t>(n));
        }
      } catch (const core::Error& e) {
        if (!core::IsNotExist(e)) throw;
        missing = true;
      }
      if (missing) {
        out_->SymlinkBeneath(l.Dest, l.Path, 0755);
      } else if (current != l.Dest) {
        out_->RemoveBeneath(l.Path);
        out_->SymlinkBeneath(l.Dest, l.Path);
      }
    }
  }

  // Copies src (below `from`) to dst (below `to`), created or truncated with
  // the source's permission bits plus 0644.
  static void Copy(const core::io::Root& from, const std::string& src, const core::io::Root& to,
                   const std::string& dst, MkdirBehavior mk) {
    Debugf("cp '{}' '{}'", src, dst);
    core::io::OsFile in = from.OpenBeneath(src);
    uint32_t perm = core::io::OsPermissions(in.Stat().Mode(), 0644);
    core::io::CreateOptions opts{.flags = O_WRONLY | O_TRUNC, .perm = perm};
    if (mk == MkdirBehavior::kIfNeeded) opts.parents = 0755;
    core::io::OsFile out = to.CreateBeneath(dst, opts);
    core::io::Copy(out, in);
    out.Close();
  }

  static void Move(const core::io::Root& from, const std::string& src, const core::io::Root& to,
                   const std::string& dst) {
    Debugf("mv '{}' '{}'", src, dst);
    try {
      to.RemoveBeneath(dst);
    } catch (const core::Error& e) {
      if (!core::IsNotExist(e)) throw;
    }
    std::string parent = core::io::DirName(dst);
    if (parent != ".") to.MkdirAllBeneath(parent, 0755);
    std::string why = "simulated rename failure";
    bool source_missing = false;
    if (!DebugBrokenRename()) {
      core::io::Beneath s = from.ResolveParent(src);
      core::io::Beneath d = to.ResolveParent(dst);
      if (::renameat(s.parent.Get(), s.leaf.c_str(), d.parent.Get(), d.leaf.c_str()) == 0) return;
      int e = errno;
      source_missing = e == ENOENT;
      why = core::ErrnoError("rename", from.FullPath(src), e).what();
    }
    Debugf("falling back to copy because of {}", why);
    if (source_missing) Debugf("mhh our rename error was that old does not exist");
    Copy(from, src, to, dst, MkdirBehavior::kNever);
    from.RemoveBeneath(src);
  }

  void ApplyOverlay(const CommitStep& s) {
    Debugf("applying overlay '{}'", s.dst);
    core::io::OsFile stage = stage_->OpenBeneath(s.src);
    auto src = keplin::seeksource::FromFile(stage);
    src->Resume(nullptr);
    core::io::FileInfo info = out_->LstatBeneath(s.dst);
    if (!info.Mode().IsRegular()) throw core::Errorf("overlaybowl: old file '{}' is not a regular file", s.dst);
    core::io::OsFile out = out_->CreateBeneath(s.dst, {.flags = O_WRONLY});
    overlay::OverlayPatchContext().Patch(*src, out, info.Size());
    int64_t end = out.Seek(0, core::io::Whence::kCurrent);
    // Writes never reach past the end, so a file that did not shrink has
    // its length already.
    if (end < info.Size()) out.Truncate(end);
    // Most patched files keep their mode: no call for them.
    const uint32_t perm = NewPerm(s.modeOf);
    const core::io::FileMode special = core::io::kModeSetuid | core::io::kModeSetgid | core::io::kModeSticky;
    if (info.Mode().Perm().Bits() != perm || (info.Mode() & special).Bits() != 0) out.Chmod(perm);
    out.Close();
  }

  // REQUIRES: Commit made newIndex_.
  std::vector<Ghost> DetectGhosts() const {
    struct Paths {
      const tlc::KindIndex& index;
      size_t count(std::string_view path) const {
        const tlc::KindIndex::Entry* e = index.Find(path);
        return e != nullptr && e->Listed ? 1 : 0;
      }
    } paths{*newIndex_};
    std::vector<Ghost> ghosts;
    for (const auto& f : target_->Files) {
      if (!paths.count(f.Path)) ghosts.push_back({GhostKindFile, f.Path});
    }
    for (const auto& l : target_->Symlinks) {
      if (!paths.count(l.Path)) ghosts.push_back({GhostKindSymlink, l.Path});
    }
    for (const auto& d : target_->Dirs) {
      if (!paths.count(d.Path)) ghosts.push_back({GhostKindDir, d.Path});
    }
    return ghosts;
  }

  void DeleteGhosts() {
    std::vector<Ghost> ghosts = DetectGhosts();
    // Those in a folder that became a file or link went with the folder.
    if (!kinds_.empty()) {
      std::erase_if(ghosts, [this](const Ghost& g) { return tlc::BelowClearedFolder(kinds_, g.Path); });
    }
    Debugf("{} total ghosts", ghosts.size());
    std::stable_sort(ghosts.begin(), ghosts.end(),
                     [](const Ghost& a, const Ghost& b) { return a.Path.size() > b.Path.size(); });
    for (const auto& g : ghosts) {
      Debugf("ghost: {{{} {}}}", static_cast<int32_t>(g.Kind), g.Path);
      try {
        out_->RemoveBeneath(g.Path);
        Debugf("ghost removed or already gone '{}'", g.Path);
      } catch (const core::Error& e) {
        if (core::IsNotExist(e)) {
          Debugf("ghost removed or already gone '{}'", g.Path);
        } else if (g.Kind == GhostKindDir) {
          Debugf("ghost dir left behind '{}'", g.Path);
        } else {
          throw;
        }
      }
    }
  }

  const tlc::Container* target_;
  const tlc::Container* source_;
  pools::fspool::FsPool targetPool_;
  RootPtr out_;
  RootPtr stage_;
  std::map<std::string, int64_t> targetFilesByPath_;
  std::vector<Transposition> transpositions_;
  std::vector<int64_t> transposedAt_;  // by new file: index in transpositions_, -1
  std::vector<int64_t> overlayFiles_;
  std::vector<int64_t> moveFiles_;
  std::set<int64_t> stagedHere_;  // overlay stages finalized by this bowl's writers
  std::optional<tlc::KindIndex> newIndex_;  // the new build's paths; made by Commit
  std::vector<tlc::KindChange> kinds_;      // set by Commit
  std::string journalPath_;
  bool syncStage_;
  std::function<void(int64_t, bool)> onStep_;
};

}  // namespace

std::unique_ptr<Bowl> NewOverlayBowl(const OverlayBowlParams& p) {
  if (p.TargetContainer == nullptr) throw core::New("overlaybowl: TargetContainer must not be nil");
  if (p.SourceContainer == nullptr) throw core::New("overlaybowl: SourceContainer must not be nil");
  if (p.OutputFolder.empty()) throw core::New("overlaybowl: OutputFolder must not be nil");
  core::io::FileInfo info;
  try {
    info = core::io::Stat(p.OutputFolder);
  } catch (const core::Error&) {
    throw core::New("overlaybowl: OutputFolder must exist");
  }
  if (!info.IsDir()) throw core::New("overlaybowl: OutputFolder must exist and be a directory");
  if (p.StageFolder.empty()) throw core::New("overlaybowl: StageFolder must not be nil");
  return std::make_unique<OverlayBowl>(p);
}

}  // namespace quarn::pwr::bowl
