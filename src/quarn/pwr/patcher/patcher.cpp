/*
 * Reads a patch stream message by message and turns it into the files of the new build. The
 * constructor checks the magic, reads the header and switches to the decompressed stream for both
 * containers; Resume then walks the new files in order and hands each series to the rsync or the
 * bsdiff routine. Both write through a bowl entry writer held by a guard, and both pass through
 * one checkpoint step between messages, where the stream, bowl and writer positions are saved
 * together. A checkpoint is therefore taken inside a series, and resuming means re-entering that
 * series without reading its header again.
 */
#include "quarn/pwr/patcher/patcher.h"

#include <exception>
#include <optional>

#include "core/error.h"
#include "core/record/describe.h"
#include "core/scope_exit.h"
#include "quarn/bsdiff/patch.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/pwr/rsync_series.h"
#include "quarn/pwr/series_writer.h"
#include "quarn/wire/write_context.h"
#include "quarn/wsync/wsync.h"
#include "webrig/progress/format.h"

namespace quarn::pwr::patcher {

VESTORIA_RECORD(SeriesHeader) {
  FIELD(Type);
  FIELD(FileIndex);
}
VESTORIA_RECORD(RsyncCheckpoint) { FIELD(WriterCheckpoint); }
VESTORIA_RECORD(BsdiffCheckpoint) {
  FIELD(WriterCheckpoint);
  FIELD(OldOffset);
  FIELD(TargetIndex);
}
VESTORIA_RECORD(Checkpoint) {
  FIELD(MessageCheckpoint);
  FIELD(FileIndex);
  FIELD(FileKind);
  FIELD(BowlCheckpoint);
  FIELD(SyncHeader);
  FIELD(RsyncCheckpoint);
  FIELD(BsdiffCheckpoint);
}

// Built on first use and then shared, so callers in other files can compare against it without
// depending on the order of static initialisation.
const core::Error& ErrStop() {
  static const core::Error e = core::Sentinel("patching was stopped after save!");
  return e;
}

void RegisterTypes() { bowl::RegisterTypes(); }

namespace {

using webrig::progress::FormatBytes;

// The patcher's words for a series it cannot read.
core::Error UnknownOp(wire::SyncOpType type) {
  return core::Errorf("unknown sync op type: {}", wire::ToString(type));
}
constexpr RsyncSeriesTexts kRsyncTexts{.UnknownOp = UnknownOp};

// Stands in when no consumer was set, so that the checkpoint step can call sc_ without a null
// check.
class NopSaveConsumer final : public SaveConsumer {
 public:
  bool ShouldSave() override { return false; }
  AfterSaveAction Save(std::shared_ptr<Checkpoint>) override { return AfterSaveContinue; }
};

// Closes the entry writer exactly once on every way out; a close failure
// counts only when everything before it succeeded.
class WriterGuard {
 public:
  explicit WriterGuard(std::unique_ptr<bowl::EntryWriter> w) : w_(std::move(w)) {}
  ~WriterGuard() {
    if (!w_) return;
    try {
      w_->Close();
    } catch (const core::Error&) {
      // Another failure is already on its way out.
    } catch (const std::exception&) {
      // Nothing may leave a destructor.
    }
  }
  bowl::EntryWriter& operator*() const { return *w_; }
  bowl::EntryWriter* operator->() const { return w_.get(); }
  // The writer leaves w_ before it is closed. If Close throws, the destructor finds w_ empty and
  // does not close a second time, while the error still reaches the caller.
  void Close() {
    auto w = std::move(w_);
    w->Close();
  }

 private:
  std::unique_ptr<bowl::EntryWriter> w_;
};

class SavingPatcher final : public Patcher {
 public:
  SavingPatcher(keplin::SeekSource& source, const state::Consumer* consumer, Options options)
      : consumer_(consumer), readAhead_(options.ReadAhead) {
    // The magic and header are read from the start of the stream, so a source that begins anywhere
    // else is refused before a byte is interpreted.
    int64_t start = source.Resume(nullptr);
    if (start != 0) throw core::Errorf("expected source to resume at 0, got {}", start);
    raw_ = std::make_unique<wire::ReadContext>(source);
    raw_->ExpectMagic(wire::kPatchMagic);
    raw_->ReadMessage(header_);
    // The magic and header are read through raw_; from here on messages come from rctx_, the
    // decompressed view built on top of it.
    rctx_ = DecompressWire(*raw_, header_.Compression ? &*header_.Compression : nullptr,
                           {.ReadAhead = options.ReadAhead});
    // The stream holds the old build first and the new build second. "Target" is the old build and
    // "source" the new one, here and in the messages.
    ContainerMessage tm(target_, *rctx_);
    rctx_->ReadMessage(tm);
    ContainerMessage sm(source_, *rctx_);
    rctx_->ReadMessage(sm);
    Debugf("→ Created patcher");
    Debugf("before: {}", target_.Stats());
    Debugf(" after: {}", source_.Stats());
  }

  const tlc::Container& GetSourceContainer() const override { return source_; }
  const tlc::Container& GetTargetContainer() const override { return target_; }
  const wire::PatchHeader& GetHeader() const override { return header_; }
  double Progress() const override { return rctx_ ? rctx_->GetSource().Progress() : -2; }
  void SetSaveConsumer(std::shared_ptr<SaveConsumer> sc) override {
    // Null is still accepted for a patcher that reads ahead; Resume then falls back to the
    // consumer that never saves.
    if (readAhead_ && sc) throw core::New("patcher: no checkpoint can be taken while reading ahead");
    sc_ = std::move(sc);
  }

  void Resume(std::shared_ptr<Checkpoint> c, wsync::Pool& pool, bowl::Bowl& bowl) override {
    // Covers the ways out by exception: the pool is closed and a close error is swallowed. The
    // successful path dismisses this and closes the pool itself, so that there a close error is
    // thrown.
    core::ScopeExit closer([&pool] {
      try {
        pool.Close();
      } catch (const core::Error&) {
        // The failure that ended Resume is the one reported.
      } catch (const std::exception&) {
        // Nothing may leave a destructor.
      }
    });
    if (!sc_) sc_ = std::make_shared<NopSaveConsumer>();
    pool_ = &pool;
    bowl_ = &bowl;
    // A checkpoint moves the stream to the saved message. Without one, an empty Checkpoint gives
    // the loop below the same shape to work on: file 0, no saved header, and a null state for the
    // bowl. A checkpoint passed in is advanced in place by the loop, so the caller's object
    // changes.
    if (c) {
      rctx_->Resume(c->MessageCheckpoint);
    } else {
      c = std::make_shared<Checkpoint>();
    }
    core::Wrapped("while resuming bowl", [&] { bowl.Resume(c->BowlCheckpoint); });
    const auto n = static_cast<int64_t>(source_.Files.size());
    Debugf("↺ Resuming from file {} / {}", c->FileIndex, n);
    // An index equal to n is accepted: the loop does not run and only the pool is closed. The
    // check also keeps the later casts to size_t within the file list.
    if (c->FileIndex < 0 || c->FileIndex > n) {
      throw core::Errorf("corrupted checkpoint: file index {} outside the new build ({} files)", c->FileIndex, n);
    }
    while (c->FileIndex < n) {
      // A saved header means the stream position already lies behind that message. Reading one
      // here would take an op for a header, so the stored copy is used, and FileKind comes from
      // the checkpoint too.
      if (c->SyncHeader) {
        Debugf("...from checkpoint");
        if (c->SyncHeader->FileIndex != c->FileIndex) {
          throw core::Errorf("corrupted checkpoint: header of file {} saved for file {}", c->SyncHeader->FileIndex,
                             c->FileIndex);
        }
        header_in_progress_ = *c->SyncHeader;
      } else {
        wire::SyncHeader sh;
        rctx_->ReadMessage(sh);
        if (sh.FileIndex != c->FileIndex) {
          throw core::Errorf("corrupted patch or internal error: expected file {}, got file {}", c->FileIndex,
                             sh.FileIndex);
        }
        // Kept so that a checkpoint taken later in this series can carry the header along.
        header_in_progress_ = SeriesHeader{.Type = static_cast<int32_t>(sh.Type), .FileIndex = sh.FileIndex};
        switch (sh.Type) {
          case wire::SyncHeaderType::RSYNC: c->FileKind = FileKindRsync; break;
          case wire::SyncHeaderType::BSDIFF: c->FileKind = FileKindBsdiff; break;
          default:
            throw core::Errorf("unknown patch series kind {} for '{}'", static_cast<int32_t>(sh.Type),
                               source_.Files[static_cast<size_t>(c->FileIndex)].Path);
        }
      }
      ProcessFile(*c);
      // From here the next file starts fresh. After resuming inside file 4, for example, FileIndex
      // becomes 5 and SyncHeader is null, so the header of file 5 is read from the stream;
      // leftover writer state would make file 5 look half written.
      c->FileIndex++;
      c->RsyncCheckpoint.reset();
      c->BsdiffCheckpoint.reset();
      c->MessageCheckpoint.reset();
      c->SyncHeader.reset();
    }
    closer.Dismiss();
    pool.Close();
  }

 private:
  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    if (consumer_) consumer_->Debugf(format, std::forward<Args>(args)...);
  }

  const tlc::File& NewFile(const Checkpoint& c) const { return source_.Files[static_cast<size_t>(c.FileIndex)]; }

  void ProcessFile(Checkpoint& c) {
    if (consumer_) consumer_->ProgressLabel(NewFile(c).Path);
    // The kind may come from a stored checkpoint, not only from the header switch in Resume, so an
    // unknown value is still possible here.
    switch (c.FileKind) {
      case FileKindRsync: return ProcessRsync(c);
      case FileKindBsdiff: return ProcessBsdiff(c);
      default: throw core::Errorf("unknown file kind {}", c.FileKind);
    }
  }

  // Runs before each op or control read while a writer is open. Returns
  // normally to go on; throws ErrStop or the save consumer's error.
  template <class Fill>
  void CheckpointStep(const Checkpoint& c, bowl::EntryWriter& w, Fill&& fill) {
    if (!sc_->ShouldSave()) return;
    // Asking for a save need not yield one at once. When the reader has no checkpoint to give,
    // patching goes on and the consumer is asked again before the next message.
    rctx_->WantSave();
    std::shared_ptr<wire::MessageReaderCheckpoint> mc = rctx_->PopCheckpoint();
    if (!mc) return;
    auto saved = std::make_shared<Checkpoint>();
    saved->MessageCheckpoint = std::move(mc);
    saved->FileIndex = c.FileIndex;
    saved->FileKind = c.FileKind;
    saved->SyncHeader = std::make_shared<SeriesHeader>(header_in_progress_);
    // Bowl and writer are saved at the same point between two messages as the stream, so the three
    // positions agree; no op is applied between these calls.
    saved->BowlCheckpoint = bowl_->Save();
    fill(*saved, w.Save());
    // The wrap keeps ErrStop as the root cause. The throw passes through the writer guard, which
    // closes the entry without finalizing it.
    if (sc_->Save(saved) == AfterSaveStop) throw core::Wrap(ErrStop(), "patcher");
  }

  // The first operation of a fresh series may copy an old file whole: the
  // new file is then that old one, moved by the bowl, and its writer is
  // never opened. Returns true when the series went that way.
  bool TransposeWholeFile(const Checkpoint& c, RsyncSeriesReader& reader, const tlc::File& nf) {
    // The message read here stays current in the reader. When this returns false, ProcessRsync
    // decodes that same message instead of reading another, so no op is lost.
    const wire::SyncOp& first = reader.Read();
    if (first.Type != wire::SyncOpType::BLOCK_RANGE || first.BlockIndex != 0) return false;
    wsync::Operation op;
    reader.Decode(op);
    if (!CopiesWholeFile(op, target_, nf)) return false;
    bowl_->Transpose({.TargetIndex = op.FileIndex, .SourceIndex = c.FileIndex});
    // Reads on to the end marker even though the file is settled, because the next message after
    // it has to be the header of the next file.
    for (;;) {
      const wire::SyncOp& trailing = reader.Read();
      if (trailing.Type == wire::SyncOpType::HEY_YOU_DID_IT) return true;
      Debugf("{} has trailing {} op after full-file op", nf.Path, wire::ToString(trailing.Type));
    }
  }

  void ProcessRsync(Checkpoint& c) {
    const tlc::File& nf = NewFile(c);
    RsyncSeriesReader reader(*rctx_, target_, kRsyncTexts);
    std::optional<WriterGuard> w;
    int64_t written = 0;
    // A fresh series may end in a transposition, which takes no checkpoint. Otherwise the writer
    // starts from nothing, and `written` stays 0.
    if (!c.RsyncCheckpoint) {
      if (TransposeWholeFile(c, reader, nf)) return;
      Debugf("→ Patching (RSync) ({})", nf.Path);
      w.emplace(bowl_->GetWriter(c.FileIndex));
      (*w)->Resume(nullptr);
    } else {
      if (!c.RsyncCheckpoint->WriterCheckpoint) throw core::New("corrupted checkpoint: rsync series without writer state");
      w.emplace(bowl_->GetWriter(c.FileIndex));
      (*w)->Resume(c.RsyncCheckpoint->WriterCheckpoint);
      // The writer says how far the file had got. If it resumes at 4096, the size check against
      // nf.Size counts on from 4096 and not from 0.
      written = (*w)->Tell();
      Debugf("↺ Resuming rsync entry @ {} / {}", FormatBytes(written), FormatBytes(nf.Size));
      CheckpointRsync(c, **w);
      reader.Read();
    }
    // A fresh series has its first message read; a resumed one, the first
    // after its checkpoint. Before every further read, a checkpoint may be
    // taken.
    SeriesWriter out(**w, nf, written);
    wsync::Operation op;
    if (reader.Decode(op)) {
      // Apply pulls further ops through the callback, which first offers a checkpoint and then
      // reads. That order keeps a saved stream position in front of the op that has not been
      // applied yet.
      rsync_.Apply(out, *pool_, op,
                   [&](wsync::Operation& next) {
                     CheckpointRsync(c, **w);
                     return reader.Next(next);
                   },
                   true);
    } else {
      // A series without ops: an empty file (or, resumed, one complete).
      // As the one-shot applier, a series that falls short of its declared
      // size is corrupt, never a file with a hole or a wrong length.
      out.Finish();
    }
    (*w)->Finalize();
    w->Close();
  }

  void CheckpointRsync(const Checkpoint& c, bowl::EntryWriter& w) {
    CheckpointStep(c, w, [](Checkpoint& s, std::shared_ptr<bowl::WriterCheckpoint> wc) {
      s.RsyncCheckpoint = std::make_shared<RsyncCheckpoint>();
      s.RsyncCheckpoint->WriterCheckpoint = std::move(wc);
    });
  }

  void ProcessBsdiff(Checkpoint& c) {
    const tlc::File& nf = NewFile(c);
    int64_t target_index = 0;
    int64_t old_offset = 0;
    std::shared_ptr<bowl::WriterCheckpoint> wc;
    // The bsdiff header is a message of its own, read once per series. On resume the stream is
    // past it, so the old file's index and read offset come from the checkpoint.
    if (!c.BsdiffCheckpoint) {
      wire::BsdiffHeader bh;
      rctx_->ReadMessage(bh);
      target_index = bh.TargetIndex;
    } else {
      if (!c.BsdiffCheckpoint->WriterCheckpoint) {
        throw core::New("corrupted checkpoint: bsdiff series without writer state");
      }
      target_index = c.BsdiffCheckpoint->TargetIndex;
      old_offset = c.BsdiffCheckpoint->OldOffset;
      wc = c.BsdiffCheckpoint->WriterCheckpoint;
    }
    // Checked for both origins of the index, before it reaches the pool.
    if (target_index < 0 || static_cast<size_t>(target_index) >= target_.Files.size()) {
      throw core::Errorf("corrupted patch: bsdiff series names old file {} of {}", target_index,
                         target_.Files.size());
    }
    core::io::ReadSeeker& old = pool_->GetReadSeeker(target_index);
    if (!c.BsdiffCheckpoint) Debugf("→ Patching (BSDiff) ({})", nf.Path);
    WriterGuard w(bowl_->GetWriter(c.FileIndex));
    w->Resume(wc);
    if (c.BsdiffCheckpoint) {
      Debugf("↺ Resuming bsdiff entry @ {} / {}", FormatBytes(w->Tell()), FormatBytes(nf.Size));
    }
    SeriesWriter out(*w, nf, w->Tell());
    bsdiff::IndividualPatchContext ipc = bsdiff_.NewIndividualPatchContext(old, old_offset, out);
    for (;;) {
      // OldOffset is taken from the live context, so it reflects the controls applied so far, as
      // the writer's position does. The next control read after a resume continues from both.
      CheckpointStep(c, *w, [&](Checkpoint& s, std::shared_ptr<bowl::WriterCheckpoint> swc) {
        s.BsdiffCheckpoint = std::make_shared<BsdiffCheckpoint>();
        s.BsdiffCheckpoint->WriterCheckpoint = std::move(swc);
        s.BsdiffCheckpoint->OldOffset = ipc.OldOffset;
        s.BsdiffCheckpoint->TargetIndex = target_index;
      });
      rctx_->ReadMessage(control_);
      if (control_.Eof) break;
      ipc.Apply(control_);
    }
    // The Eof control ends the bsdiff part only; the series itself still closes with the same end
    // marker as an rsync one, which must be consumed before the next header.
    wire::SyncOp op;
    rctx_->ReadMessage(op);
    if (op.Type != wire::SyncOpType::HEY_YOU_DID_IT) {
      throw core::Errorf("corrupt patch: expected sentinel SyncOp after bsdiff series, got {}",
                         wire::ToString(op.Type));
    }
    // An Eof may arrive before the file is full. With 10 bytes declared and 7 written, Tell gives
    // 7 and this throws before the entry is finalized.
    if (w->Tell() != nf.Size) {
      throw core::Errorf("corrupted patch: expected '{}' to be {} ({} bytes) after patching, but it's {} ({} bytes)",
                         nf.Path, FormatBytes(nf.Size), nf.Size, FormatBytes(w->Tell()), w->Tell());
    }
    w->Finalize();
    w.Close();
  }

  const state::Consumer* consumer_;
  bool readAhead_;
  std::shared_ptr<SaveConsumer> sc_;
  // Declared before rctx_, so it is destroyed after the context that was built on it.
  std::unique_ptr<wire::ReadContext> raw_;
  std::unique_ptr<wire::ReadContext> rctx_;
  wire::PatchHeader header_;
  tlc::Container target_;
  tlc::Container source_;
  RsyncSeriesEngine rsync_;
  bsdiff::PatchContext bsdiff_;
  wire::Control control_;
  SeriesHeader header_in_progress_;
  // Borrowed from the running Resume call, which sets both before any file is processed.
  wsync::Pool* pool_ = nullptr;
  bowl::Bowl* bowl_ = nullptr;
};

}  // namespace

std::unique_ptr<Patcher> New(keplin::SeekSource& source, const state::Consumer* consumer, Options options) {
  return std::make_unique<SavingPatcher>(source, consumer, options);
}

}  // namespace quarn::pwr::patcher
