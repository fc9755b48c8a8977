/*
 * Gives the checkpoint records their field lists and implements the fresh bowl, which puts every
 * new file straight into its final place. The bowl lays out the whole new tree when it is built,
 * so later steps only fill files in. A file then gets its bytes either from Transpose, which
 * copies an old file at once, or from a FreshEntryWriter, which opens its file on Resume. Since
 * nothing waits for Commit, the bowl has no state to save, and resuming rests on the writer's
 * offset alone.
 */
#include "quarn/pwr/bowl/bowl.h"

#include <fcntl.h>

#include <vector>

#include "core/io/confine.h"
#include "core/io/os_file.h"
#include "core/record/describe.h"
#include "keplin/keplin.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pwr/bowl/fresh_writer_impl.h"

namespace quarn::pwr::bowl {

VESTORIA_RECORD(Transposition) {
  FIELD(TargetIndex);
  FIELD(SourceIndex);
}
VESTORIA_RECORD(BowlCheckpoint) { FIELD(Data); }
VESTORIA_RECORD(WriterCheckpoint) {
  FIELD(Offset);
  FIELD(Data);
}
VESTORIA_RECORD(OverlayBowlCheckpoint) {
  FIELD(Transpositions);
  FIELD(OverlayFiles);
  FIELD(MoveFiles);
}
VESTORIA_RECORD(OverlayEntryWriterCheckpoint) {
  FIELD(OverlayOffset);
  FIELD(ReadOffset);
}

const core::Error& ErrUninitializedWriter() {
  // One object for the whole process, so callers can recognise it with core::Is even when it is
  // wrapped.
  static const core::Error e = core::Sentinel("tried to write to source before Resume() was called");
  return e;
}

void RegisterTypes() {
  // Looking each name up first is what makes a second call harmless; the two types are tested
  // separately.
  if (core::record::FindVariant("bowl.OverlayBowlCheckpoint") == nullptr) {
    core::record::RegisterVariant<OverlayBowlCheckpoint>("bowl.OverlayBowlCheckpoint");
  }
  if (core::record::FindVariant("bowl.OverlayEntryWriterCheckpoint") == nullptr) {
    core::record::RegisterVariant<OverlayEntryWriterCheckpoint>("bowl.OverlayEntryWriterCheckpoint");
  }
}

// --- the fresh entry writer ---

FreshEntryWriter::FreshEntryWriter(std::shared_ptr<const core::io::Root> root, std::string rel)
    : root_(std::move(root)), rel_(std::move(rel)) {}

int64_t FreshEntryWriter::Resume(std::shared_ptr<WriterCheckpoint> checkpoint) {
  // Never truncated: a resumed file keeps what was written before the
  // checkpoint. A link at the path is replaced, never followed.
  core::io::OsFile f = root_->CreateBeneath(rel_, {.flags = O_WRONLY, .perm = 0644, .parents = 0755});
  offset_ = 0;
  // A null checkpoint and one at offset 0 both start at the beginning, where a newly opened file
  // already stands.
  if (checkpoint && checkpoint->Offset != 0) {
    f.Seek(checkpoint->Offset, core::io::Whence::kStart);
    offset_ = checkpoint->Offset;
    keplin::Debugf("freshEntryWriter resuming at {}", offset_);
  }
  // Set last: if the open or the seek throws on a new writer, f_ stays empty and Write and Save
  // keep refusing.
  f_ = std::move(f);
  return offset_;
}

void FreshEntryWriter::Write(core::io::ConstByteSpan data) {
  if (!f_) throw core::Wrap(ErrUninitializedWriter(), "fresh entry writer");
  f_->Write(data);
  // Counted only after the write returned, so a write that throws does not move the offset.
  offset_ += static_cast<int64_t>(data.size());
}

std::shared_ptr<WriterCheckpoint> FreshEntryWriter::Save() {
  if (!f_) throw core::Errorf("fresh entry writer: save before resume ({})", root_->FullPath(rel_));
  // The sync comes before the checkpoint is made, so Offset never promises bytes that a crash
  // could still lose.
  f_->Sync();
  keplin::Debugf("freshEntryWriter saving at {}", offset_);
  auto c = std::make_shared<WriterCheckpoint>();
  c->Offset = offset_;
  return c;
}

void FreshEntryWriter::Close() {
  if (!f_) return;
  core::io::OsFile f = std::move(*f_);
  // Emptied before the close, so even when closing throws the writer counts as closed and a second
  // Close returns at once.
  f_.reset();
  f.Close();
}

// --- the fresh bowl ---

namespace {

class FreshBowl final : public Bowl {
 public:
  FreshBowl(const FreshBowlParams& p)
      : source_(p.SourceContainer),
        targetPool_(p.TargetPool),
        outputPool_(*p.SourceContainer, p.OutputFolder) {
    source_->Prepare(p.OutputFolder);
    // Opened after Prepare has laid out the folder; every writer shares this root and keeps it
    // alive.
    root_ = std::make_shared<core::io::Root>(core::io::Root::Open(p.OutputFolder, {.force_walk = true}));
  }

  void Commit() override {}

  std::unique_ptr<EntryWriter> GetWriter(int64_t i) override {
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (i < 0 || static_cast<size_t>(i) >= source_->Files.size()) {
      throw core::Errorf("freshbowl: unknown source file {}", i);
    }
    return std::make_unique<FreshEntryWriter>(root_, source_->Files[static_cast<size_t>(i)].Path);
  }

  void Resume(std::shared_ptr<BowlCheckpoint>) override {}

  std::shared_ptr<BowlCheckpoint> Save() override { return std::make_shared<BowlCheckpoint>(); }

  void Transpose(Transposition t) override {
    core::io::Reader& r = targetPool_->GetReader(t.TargetIndex);
    std::unique_ptr<core::io::WriteCloser> w = outputPool_.GetWriter(t.SourceIndex);
    // Made on the first copy and reused for later ones, so a patch without transpositions never
    // pays for the 32 KiB.
    if (buf_.empty()) buf_.resize(32 * 1024);
    try {
      core::io::Copy(*w, r, buf_);
    } catch (...) {
      try {
        w->Close();
      } catch (const core::Error&) {
        // The copy's failure is the one to report.
      }
      throw;
    }
    // Outside the try block, so a failure to close after a good copy reaches the caller instead of
    // being swallowed.
    w->Close();
  }

 private:
  const tlc::Container* source_;
  wsync::Pool* targetPool_;
  pools::fspool::FsPool outputPool_;
  std::shared_ptr<core::io::Root> root_;
  std::vector<std::byte> buf_;
};

}  // namespace

std::unique_ptr<Bowl> NewFreshBowl(const FreshBowlParams& p) {
  // These checks must come before the constructor, which dereferences SourceContainer in its
  // initialiser list.
  if (p.TargetContainer == nullptr) throw core::New("freshbowl: TargetContainer must not be nil");
  if (p.TargetPool == nullptr) throw core::New("freshbowl: TargetPool must not be nil");
  if (p.SourceContainer == nullptr) throw core::New("freshbowl: SourceContainer must not be nil");
  if (p.OutputFolder.empty()) throw core::New("freshbowl: must specify OutputFolder");
  return std::make_unique<FreshBowl>(p);
}

}  // namespace quarn::pwr::bowl
