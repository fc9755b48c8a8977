/*
 * Turns a stream of tar bytes into calls on a sink, one entry per step, and makes checkpoints that
 * a later run can continue from. Resume settles where to begin (TryResume, else StartFresh),
 * repeats ExtractOne until the reader has no further header, then drains a compressed source.
 * Saving cuts across that path: while a file is being copied the source calls back into OnSave,
 * which works on the same cp_, state_, tr_, writer_ and copier_ as the copy. These must therefore
 * be set up before the source gets its save consumer.
 */
#include "keplin/tarextractor/tarextractor.h"

#include <optional>
#include <string>

#include "core/record/describe.h"
#include "core/scope_exit.h"
#include "webrig/progress/format.h"

namespace keplin::tarextractor {

// TryResume turns down a state in which either field is null, so both have to survive being
// stored.
VESTORIA_RECORD(TarExtractorState) {
  FIELD(Result);
  FIELD(TarCheckpoint);
}

void RegisterTypes() {
  if (core::record::FindVariant("TarExtractorState") == nullptr) {
    core::record::RegisterVariant<TarExtractorState>("TarExtractorState");
  }
  tessel::tar::RegisterTypes();
}

namespace {

namespace tar = tessel::tar;

// What a header becomes: an entry, and for a hard link its target.
struct Made {
  std::shared_ptr<Entry> entry;  // null: skipped
  std::optional<std::string> hardlink;
};

// Printable ASCII is shown quoted, other bytes as hex: 0x36 gives '6' with its quotes, a byte of 1
// gives 0x01.
std::string TypeName(uint8_t t) {
  if (t >= 0x20 && t < 0x7f) return fmt::format("'{}'", static_cast<char>(t));
  return fmt::format("0x{:02x}", t);
}

// A type the switch doesn't handle leaves the entry null, and ExtractOne turns that into a
// warning. A symlink's target travels in the entry, a hard link's beside it.
Made FromHeader(const tar::Header& h) {
  auto e = std::make_shared<Entry>();
  e->CanonicalPath = h.Name;
  e->Mode = static_cast<uint32_t>(h.Mode);
  Made m;
  switch (h.Typeflag) {
    case tar::kTypeRegA:
      // Old archives mark folders only by the trailing slash.
      if (!h.Name.empty() && h.Name.back() == '/') {
        e->Kind = EntryKindDir;
        break;
      }
      [[fallthrough]];
    case tar::kTypeReg:
    case tar::kTypeCont:
    case tar::kTypeGNUSparse:
      e->Kind = EntryKindFile;
      // ExtractOne later compares WriteOffset with this size to tell whether the file is whole,
      // and Consistent subtracts from it.
      e->UncompressedSize = h.Size;
      break;
    case tar::kTypeSymlink:
      e->Kind = EntryKindSymlink;
      e->Linkname = h.Linkname;
      break;
    case tar::kTypeDir:
      e->Kind = EntryKindDir;
      break;
    case tar::kTypeLink:
      // The kind alone doesn't tell a hard link from a file with data, so ExtractOne must look at
      // the target before it switches on Kind.
      e->Kind = EntryKindFile;
      m.hardlink = h.Linkname;
      break;
    default:
      return m;
  }
  m.entry = std::move(e);
  return m;
}

class TarExtractor final : public Extractor {
 public:
  explicit TarExtractor(Source& source)
      : source_(source), save_consumer_(NopSaveConsumer()), consumer_(NopConsumer()) {}

  ExtractorFeatures Features() const override {
    ExtractorFeatures f;
    f.Name = "tar";
    auto sf = std::make_shared<SourceFeatures>(source_.Features());
    // Anything less than block resume in the source counts as none here.
    f.ResumeSupport = sf->ResumeSupport == ResumeSupportBlock ? ResumeSupportBlock : ResumeSupportNone;
    f.SourceFeatures = std::move(sf);
    return f;
  }

  void SetConsumer(std::shared_ptr<const quarn::state::Consumer> consumer) override {
    consumer_ = consumer ? std::move(consumer) : NopConsumer();
  }
  void SetSaveConsumer(std::shared_ptr<SaveConsumer> save_consumer) override {
    save_consumer_ = save_consumer ? std::move(save_consumer) : NopSaveConsumer();
  }

  ExtractorResult Resume(std::shared_ptr<ExtractorCheckpoint> checkpoint, Sink& sink) override;

 private:
  // A false result may come after the source has already been moved; StartFresh puts it back to
  // the start.
  bool TryResume(const std::shared_ptr<ExtractorCheckpoint>& checkpoint);
  void StartFresh();
  // One entry step; false at the end of the archive.
  bool ExtractOne(Sink& sink);
  void OnSave(std::shared_ptr<SourceCheckpoint> c);

  Source& source_;
  std::shared_ptr<SaveConsumer> save_consumer_;
  std::shared_ptr<const quarn::state::Consumer> consumer_;

  // State of one Resume.
  std::shared_ptr<ExtractorCheckpoint> cp_;
  // Owns what state_ points to. It has to outlast cp_->Data, which ExtractOne empties after an
  // entry.
  core::record::Variant state_var_;
  TarExtractorState* state_ = nullptr;
  std::unique_ptr<tar::SaverReader> tr_;
  std::unique_ptr<Copier> copier_;
  std::shared_ptr<Entry> current_;
  std::shared_ptr<EntryWriter> writer_;
  bool stop_ = false;
  // Set by OnSave and rethrown by ExtractOne, since the error may not come back through the
  // source.
  std::optional<core::Error> save_error_;
};

// A checkpoint is used only when its three positions agree; otherwise the
// extraction starts over (a gap or a repeat in a file would be silent).
bool Consistent(const ExtractorCheckpoint& c, const tar::Checkpoint& t) {
  // Without an entry there is no write position that could disagree.
  if (!c.Entry) return true;
  const Entry& e = *c.Entry;
  if (e.Kind != EntryKindFile || e.WriteOffset < 0) return false;
  // RegNb is what the reader still has to deliver: with a size of 1000 and RegNb of 400, 600 bytes
  // were read, so WriteOffset must be 600.
  if (t.CurrType == tar::kCurrRegular) return e.WriteOffset == e.UncompressedSize - t.RegNb;
  // SparsePos counts holes as well as data, as WriteOffset does, so the two compare directly.
  if (t.CurrType == tar::kCurrSparse) return e.WriteOffset == t.SparsePos;
  return false;
}

bool TarExtractor::TryResume(const std::shared_ptr<ExtractorCheckpoint>& checkpoint) {
  if (!checkpoint) return false;
  auto* st = checkpoint->Data.As<TarExtractorState>();
  if (st == nullptr || !st->Result || !st->TarCheckpoint || !Consistent(*checkpoint, *st->TarCheckpoint)) {
    return false;
  }
  consumer_->Infof("↻ Resuming @ {:.1f}%", 100 * checkpoint->Progress);
  Debugf("tarextractor: resuming source from {}", checkpoint->SourceCheckpoint ? checkpoint->SourceCheckpoint->Offset : 0);
  const int64_t roffset = st->TarCheckpoint->Roffset;
  int64_t at = source_.Resume(checkpoint->SourceCheckpoint);
  if (at > roffset) {
    // Bytes the tar reader never saw cannot be read again: start over.
    Debugf("tarextractor: source resumed at {}, past the tar checkpoint at {}", at, roffset);
    return false;
  }
  // The source may come back earlier than the tar reader stood. At 1000 with a Roffset of 1300,
  // 300 bytes are read and dropped, so that the reader's next byte is the one it expects.
  if (at < roffset) {
    Debugf("tarextractor: discarding {} bytes to align source and tar checkpoint", roffset - at);
    Debugf("tarextractor: source was at {}, tar checkpoint was at {}", at, roffset);
    DiscardByRead(source_, roffset - at);
  }
  tr_ = st->TarCheckpoint->Resume(source_);
  // The caller's checkpoint is shared, not copied: this run goes on changing it.
  cp_ = checkpoint;
  state_var_ = checkpoint->Data;
  state_ = st;
  return true;
}

void TarExtractor::StartFresh() {
  consumer_->Infof("→ Starting fresh extraction");
  auto st = std::make_shared<TarExtractorState>();
  st->Result = std::make_shared<ExtractorResult>();
  state_var_ = core::record::Variant::Of(st);
  state_ = st.get();
  // Needed even when TryResume failed first, because it may have left the source in mid-stream.
  // The new reader must start at the first byte.
  source_.Resume(nullptr);
  cp_ = std::make_shared<ExtractorCheckpoint>();
  tr_ = tar::NewSaverReader(source_);
}

ExtractorResult TarExtractor::Resume(std::shared_ptr<ExtractorCheckpoint> checkpoint, Sink& sink) {
  stop_ = false;
  save_error_.reset();
  current_.reset();
  if (!TryResume(checkpoint)) StartFresh();
  copier_ = NewCopier(save_consumer_);
  source_.SetSourceSaveConsumer(std::make_shared<CallbackSourceSaveConsumer>(
      [this](std::shared_ptr<SourceCheckpoint> c) { OnSave(std::move(c)); }));
  // The callback holds `this`, and the source outlives the extractor, so it is taken back on every
  // way out, exceptions included.
  core::ScopeExit detach([this] { source_.SetSourceSaveConsumer(nullptr); });

  // A resumed entry keeps its index: a checkpoint inside entry 7 gives 7 to the first step and 8
  // to the next.
  int64_t index = cp_->EntryIndex;
  for (;;) {
    // Checked before the next header is read, so a stop during the last file also ends in ErrStop
    // and not in a normal result.
    if (stop_) throw ErrStop();
    cp_->EntryIndex = index++;
    if (!ExtractOne(sink)) break;
  }
  // The archive ends before a compressed stream does: its trailer (gzip's
  // CRC-32 and length, the checks of bzip2 and xz) vouches for everything
  // extracted, so the stream is read to its end. A plain tar needs nothing
  // past its end blocks.
  if (source_.Features().Name != "seek") {
    for (auto b = source_.Borrow(); !b.empty(); b = source_.Borrow()) source_.Consume(b.size());
  }
  consumer_->Statf("Extracted {}", state_->Result->Stats());
  return *state_->Result;
}

bool TarExtractor::ExtractOne(Sink& sink) {
  current_.reset();
  std::optional<std::string> hardlink;
  // An entry already present means a resume inside its data. The reader then stands past the
  // header, and calling Next would skip the rest of the file. Such an entry is no hard link, as
  // OnSave needs a writer.
  if (!cp_->Entry) {
    std::optional<tar::Header> h = tr_->Next();
    if (!h) return false;
    Made m = FromHeader(*h);
    if (!m.entry) {
      consumer_->Warnf("Skipping {}: unsupported tar entry type {}", h->Name, TypeName(h->Typeflag));
      return true;
    }
    cp_->Entry = m.entry;
    hardlink = std::move(m.hardlink);
  }
  current_ = cp_->Entry;
  const std::shared_ptr<Entry> entry = current_;
  consumer_->Debugf("→ {}", ToString(*entry));

  if (hardlink) {
    Debugf("tar: extracting hard link {}", entry->CanonicalPath);
    sink.Hardlink(*entry, *hardlink);
  } else {
    switch (entry->Kind) {
      case EntryKindDir:
        Debugf("tar: extracting dir {}", entry->CanonicalPath);
        sink.Mkdir(*entry);
        break;
      case EntryKindSymlink:
        Debugf("tar: extracting symlink {}", entry->CanonicalPath);
        sink.Symlink(*entry, entry->Linkname);
        break;
      case EntryKindFile: {
        Debugf("tar: extracting file {}", entry->CanonicalPath);
        writer_ = sink.GetWriter(entry);
        // Runs on success and on failure. Errors are caught because one escaping a destructor
        // would end the process, and clearing writer_ keeps OnSave from using a closed writer.
        core::ScopeExit close_at_end([this] {
          try {
            if (writer_) writer_->Close();
          } catch (const core::Error&) {
            // The copy's outcome is what counts.
          }
          writer_.reset();
        });
        // Sparse files' holes go to the writer as holes (Copier).
        struct TarData final : HoleReader {
          tar::SaverReader& tr;
          explicit TarData(tar::SaverReader& r) : tr(r) {}
          size_t Read(core::io::ByteSpan buf) override { return tr.Read(buf); }
          int64_t SkipHole() override { return tr.SkipHole(); }
        } data(*tr_);
        CopyParams p;
        p.Src = &data;
        p.Dst = writer_.get();
        p.Entry = entry.get();
        p.Savable = &source_;
        p.EmitProgress = [this] { consumer_->Progress(source_.Progress()); };
        try {
          copier_->Do(p);
        } catch (const core::Error&) {
          // The save's own error goes first; what the copier threw may be just its consequence.
          if (save_error_) throw *save_error_;
          throw;
        }
        if (save_error_) throw *save_error_;
        // A file must be whole, also after a resume (a resumed entry may
        // have been cut by the archive's end only now).
        if (!stop_ && entry->WriteOffset != entry->UncompressedSize) {
          // A stopped copy doesn't get here: its file is short on purpose, and Resume throws
          // ErrStop at its next turn.
          throw core::Wrap(core::ErrUnexpectedEOF(), entry->CanonicalPath);
        }
        break;
      }
      default:
        break;
    }
  }
  state_->Result->Entries.push_back(entry);
  if (entry->Kind == EntryKindFile) consumer_->Progress(source_.Progress());
  // Left in place, the finished entry would be taken for one to resume, and Next would not be
  // called.
  cp_->Entry.reset();
  cp_->SourceCheckpoint.reset();
  cp_->Data = {};
  current_.reset();
  return true;
}

void TarExtractor::OnSave(std::shared_ptr<SourceCheckpoint> c) {
  // Inside Next (headers, skipped data) there is no entry to resume in.
  if (!current_ || !writer_) return;
  try {
    Debugf("tarextractor: making checkpoint at entry {}", cp_->EntryIndex);
    // The reader is saved during the source's callback, so that both positions belong to the same
    // moment.
    state_->TarCheckpoint = std::make_shared<tar::Checkpoint>(tr_->Save());
    Debugf("tarextractor: at checkpoint, tar read offset is {}",
           webrig::progress::FormatBytes(state_->TarCheckpoint->Roffset));
    // The sync is handed over along with the checkpoint, so that no stored offset runs ahead of
    // the data on disk.
    SyncFunc sync = writer_->SyncLater();
    cp_->SourceCheckpoint = std::move(c);
    cp_->Data = state_var_;
    cp_->Progress = source_.Progress();
    if (save_consumer_->SaveAfterSync(*cp_, std::move(sync)) == AfterSaveStop) {
      // Two stops are needed: one ends the copy in progress, the other ends the loop in Resume.
      copier_->Stop();
      stop_ = true;
    }
  } catch (const core::Error& e) {
    // Some sources swallow their consumer's errors; this one must end the
    // extraction.
    save_error_ = e;
    copier_->Stop();
    throw;
  }
}

}  // namespace

std::unique_ptr<Extractor> New(Source& source) { return std::make_unique<TarExtractor>(source); }

}  // namespace keplin::tarextractor
