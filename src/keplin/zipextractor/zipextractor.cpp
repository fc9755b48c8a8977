/*
 * Unpacks a zip archive into a Sink entry by entry, in such a way that an interrupted run can go
 * on later. Resume wraps the live checkpoint in a Run, reserves disk space when it was given no
 * checkpoint, and walks the entries in archive order. The checkpoint is the shared state of a run:
 * its Entry's WriteOffset grows with the copy, and a save pairs that offset with the running CRC.
 * When the save consumer asks for a stop, the copier is stopped, a flag carries this up through
 * the calls, and the run ends with ErrStop.
 */
#include "keplin/zipextractor/zipextractor.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/io/section.h"
#include "core/record/describe.h"
#include "core/time.h"
#include "keplin/flate_source.h"
#include "keplin/seek_source.h"
#include "tessel/zip/reader.h"
#include "webrig/progress/format.h"

namespace keplin::zipextractor {

// The two fields belong together: Hash can continue a checksum only when HashOffset equals the
// entry's WriteOffset, which ExtractBlock checks before using it.
VESTORIA_RECORD(ZipExtractorState) {
  FIELD(Hash);
  FIELD(HashOffset);
}

void RegisterTypes() {
  if (core::record::FindVariant("ZipExtractorState") == nullptr) {
    core::record::RegisterVariant<ZipExtractorState>("ZipExtractorState");
  }
}

namespace {

// A symbolic link's target is a path, not a payload.
constexpr int64_t kMaxLinkTarget = 64 * 1024;

// Builds a new object on each call, so a caller may change it, as the preallocation does with the
// size, without touching what other callers get. Whatever is neither a folder nor a link counts as
// a file.
std::shared_ptr<Entry> EntryOf(const tessel::zip::File& f) {
  auto e = std::make_shared<Entry>();
  e->CanonicalPath = f.Name;
  e->CompressedSize = static_cast<int64_t>(f.CompressedSize64);
  e->UncompressedSize = static_cast<int64_t>(f.UncompressedSize64);
  core::io::FileMode mode = f.Mode();
  e->Mode = mode.Bits();
  if (f.FileInfo().IsDir()) {
    e->Kind = EntryKindDir;
  } else if (mode.IsSymlink()) {
    e->Kind = EntryKindSymlink;
  } else {
    e->Kind = EntryKindFile;
  }
  return e;
}

// Passes writes on and keeps the CRC-32 of everything that went through;
// refuses a write that would take the entry past its declared size, so a
// lying header never fills the disk.
class HashWriter final : public core::io::Writer {
 public:
  HashWriter(core::io::Writer& w, uint32_t hash, const Entry& entry) : w_(w), hash_(hash), entry_(entry) {}
  void Write(core::io::ConstByteSpan data) override {
    // Compares with the room left, before anything is written: with 1000 bytes declared and
    // WriteOffset at 900, a write of 100 passes and one of 101 throws. Subtracting avoids a sum
    // that could overflow.
    if (static_cast<int64_t>(data.size()) > entry_.UncompressedSize - entry_.WriteOffset) {
      throw core::WithCause(fmt::format("entry {} is larger than its header says ({} bytes)", entry_.CanonicalPath,
                                        entry_.UncompressedSize),
                            tessel::zip::ErrTooLarge());
    }
    w_.Write(data);
    // Updated only after the write returned, so a write that throws leaves the checksum at the
    // bytes before it.
    hash_ = static_cast<uint32_t>(crc32_z(hash_, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  }
  uint32_t Hash() const { return hash_; }

 private:
  core::io::Writer& w_;
  // Starts from the checksum of the bytes before the resume point, so the final value covers the
  // entire entry and not just this run's part.
  uint32_t hash_;
  const Entry& entry_;
};

// Stands in for a source where an entry has no safe points of its own: a
// save asked while it is copied is served at the boundary after it.
class BoundarySavable final : public Savable {
 public:
  // Only notes the wish; ExtractWhole looks at it once the copy is over.
  void WantSave() override { wanted = true; }
  bool wanted = false;
};

// A zero CRC without a data descriptor is taken as not recorded and is not compared. With a
// descriptor, zero is compared like any other value.
bool ChecksCRC(const tessel::zip::File& f) { return f.CRC32 != 0 || f.hasDataDescriptor(); }

// What a fresh extraction reserves for an entry: its declared size, but no
// more than its compressed bytes (within the archive) can hold.
int64_t PreallocSize(const tessel::zip::File& f) {
  // The header's sizes are unsigned 64-bit numbers. They are capped at INT64_MAX before the cast,
  // because a value above it would turn negative and then win every min.
  const int64_t csize = std::min<int64_t>(static_cast<int64_t>(std::min<uint64_t>(f.CompressedSize64, INT64_MAX)),
                                          f.zipsize);
  return std::min<int64_t>(static_cast<int64_t>(std::min<uint64_t>(f.UncompressedSize64, INT64_MAX)),
                           tessel::zip::MaxUncompressedSize(f.Method, csize));
}

// Errors after which an entry can never be completed: what was written of
// it goes.
bool EntryIsBad(const core::Error& e) {
  // Other errors, such as a failed write in the sink, leave the partial entry in place so that a
  // later resume can continue it.
  return core::Is(e, tessel::zip::ErrTooLarge()) || core::Is(e, core::ErrUnexpectedEOF()) ||
         core::Is(e, tessel::zip::ErrChecksum());
}

}  // namespace

// One Resume: the live checkpoint and the counters of the extraction.
struct ZipExtractor::Run {
  ZipExtractor& z;
  Sink& sink;
  std::shared_ptr<ExtractorCheckpoint> cp;
  std::unique_ptr<Copier> copier;
  int64_t total = 0;
  // Declared bytes of the entries already finished; the current entry's share is added by Progress
  // from its WriteOffset.
  int64_t done = 0;
  bool stopped = false;
  std::optional<core::Error> save_error;

  double Progress() const {
    // An archive without entries, or with only empty ones, has a total of zero and reports 0
    // instead of dividing by it. Otherwise, with total 1000, done 400 and WriteOffset 100, the
    // result is 0.5.
    if (total <= 0) return 0;
    int64_t w = cp->Entry ? cp->Entry->WriteOffset : 0;
    return static_cast<double>(done + w) / static_cast<double>(total);
  }

  void Save(SyncFunc sync) {
    // Set first, because the consumer is handed the checkpoint in the next step.
    cp->Progress = Progress();
    if (z.save_consumer_->SaveAfterSync(*cp, std::move(sync)) == AfterSaveStop) {
      // Stop ends the copy early, and the flag tells the callers why; without it ExtractBlock
      // would take the short entry for a truncated one.
      copier->Stop();
      stopped = true;
    }
  }

  void Extract(size_t i);
  void ExtractBlock(const tessel::zip::File& f, const std::shared_ptr<Entry>& entry);
  void ExtractWhole(const tessel::zip::File& f, const std::shared_ptr<Entry>& entry);
};

ZipExtractor::ZipExtractor(core::io::ReaderAt& reader, std::unique_ptr<tessel::zip::Reader> zr)
    : reader_(reader), zr_(std::move(zr)), save_consumer_(NopSaveConsumer()), consumer_(NopConsumer()) {
  for (const auto& f : zr_->File) {
    // One such entry lowers the promise for the whole archive, since it cannot be continued from
    // its middle.
    if (f->Method == tessel::zip::kLZMA) resume_support_ = ResumeSupportEntry;
  }
}

ZipExtractor::~ZipExtractor() = default;

std::unique_ptr<ZipExtractor> New(core::io::ReaderAt& reader, int64_t size) {
  auto zr = tessel::zip::NewReader(reader, size);
  return std::unique_ptr<ZipExtractor>(new ZipExtractor(reader, std::move(zr)));
}

ExtractorFeatures ZipExtractor::Features() const {
  ExtractorFeatures f;
  f.Name = "zip";
  f.ResumeSupport = resume_support_;
  f.Preallocate = true;
  f.RandomAccess = true;
  return f;
}

void ZipExtractor::SetConsumer(std::shared_ptr<const quarn::state::Consumer> consumer) {
  // Null puts the no-op consumer back, so the rest of the class calls it without a check.
  consumer_ = consumer ? std::move(consumer) : NopConsumer();
}

void ZipExtractor::SetSaveConsumer(std::shared_ptr<SaveConsumer> save_consumer) {
  save_consumer_ = save_consumer ? std::move(save_consumer) : NopSaveConsumer();
}

std::vector<std::shared_ptr<Entry>> ZipExtractor::Entries() const {
  std::vector<std::shared_ptr<Entry>> out;
  out.reserve(zr_->File.size());
  for (const auto& f : zr_->File) out.push_back(EntryOf(*f));
  return out;
}

ExtractorResult ZipExtractor::Resume(std::shared_ptr<ExtractorCheckpoint> checkpoint, Sink& sink) {
  const bool fresh = checkpoint == nullptr;
  if (fresh) {
    consumer_->Infof("→ Starting fresh extraction");
    checkpoint = std::make_shared<ExtractorCheckpoint>();
  } else {
    consumer_->Infof("↻ Resuming @ {:.1f}%", 100 * checkpoint->Progress);
    // Extract casts the index to size_t, where a negative one would become huge, skip every entry
    // and pass for success. An index at or past the end simply leaves nothing to do.
    if (checkpoint->EntryIndex < 0) {
      throw core::Errorf("zipextractor: invalid checkpoint: negative entry index {}", checkpoint->EntryIndex);
    }
  }
  // The copier receives the save consumer here, so SetSaveConsumer has to be called before Resume.
  Run run{*this, sink, checkpoint, NewCopier(save_consumer_), 0, 0, false, std::nullopt};
  const size_t n = zr_->File.size();
  for (size_t i = 0; i < n; ++i) {
    int64_t size = static_cast<int64_t>(zr_->File[i]->UncompressedSize64);
    // Entries before the checkpoint's count as done: with sizes 100, 200, 300 and EntryIndex 2,
    // total is 600 and done is 300.
    run.total += size;
    if (static_cast<int64_t>(i) < checkpoint->EntryIndex) run.done += size;
  }

  try {
    Extract(run, fresh);
  } catch (const core::Error& e) {
    // Files reserved and never written would read as extracted zeros.
    if (fresh && !core::Is(e, ErrStop())) {
      // A stop is left out because the run is expected to go on and can still use its
      // reservations. A failure of the clean-up is only logged, so the caller gets the error that
      // ended the extraction.
      try {
        sink.RemovePreallocated();
      } catch (const core::Error& r) {
        consumer_->Warnf("could not remove the preallocated files: {}", r.Message());
      }
    }
    throw;
  }

  ExtractorResult res;
  // Taken from the archive and not from the run, so the result also lists entries finished before
  // a resume.
  res.Entries = Entries();
  consumer_->Statf("Extracted {}", res.Stats());
  return res;
}

void ZipExtractor::Extract(Run& run, bool fresh) {
  Sink& sink = run.sink;
  const std::shared_ptr<ExtractorCheckpoint>& checkpoint = run.cp;
  const size_t n = zr_->File.size();
  if (fresh) {
    int64_t reserve = 0;
    for (const auto& f : zr_->File) {
      // The first pass only adds up, so the message can name the amount before the reserving
      // starts.
      if (EntryOf(*f)->Kind == EntryKindFile) reserve += PreallocSize(*f);
    }
    consumer_->Infof("⇓ Pre-allocating {} on disk", webrig::progress::FormatBytes(reserve));
    auto start = std::chrono::steady_clock::now();
    for (const auto& f : zr_->File) {
      auto e = EntryOf(*f);
      if (e->Kind != EntryKindFile) continue;
      // The capped size goes into a throwaway entry; the one extracted later carries the declared
      // size again, which the size checks need.
      e->UncompressedSize = PreallocSize(*f);
      sink.Preallocate(*e);
    }
    core::Duration took(std::chrono::steady_clock::now() - start);
    consumer_->Infof("⇒ Pre-allocated in {}, nothing can stop us now", took.String());
  }

  for (size_t i = static_cast<size_t>(checkpoint->EntryIndex); i < n && !run.stopped; ++i) {
    Debugf("doing entryIndex {}", i);
    run.Extract(i);
    if (run.stopped) break;
    // Clears the finished entry's state. Otherwise a following entry with the same name would take
    // over its WriteOffset and start at the end. A stopped run leaves the loop before this.
    checkpoint->SourceCheckpoint.reset();
    checkpoint->Entry.reset();
    checkpoint->Data = {};
  }
  // A stop at the boundary after the last entry also ends here, so the caller gets ErrStop and no
  // result.
  if (run.stopped) throw ErrStop();
}

void ZipExtractor::Run::Extract(size_t i) {
  const tessel::zip::File& f = *z.zr_->File[i];
  cp->EntryIndex = static_cast<int64_t>(i);
  // A checkpoint's entry is used only when it is this archive's entry.
  if (cp->Entry && cp->Entry->CanonicalPath != f.Name) {
    Debugf("{}: checkpoint entry is {}, starting the entry over", f.Name, cp->Entry->CanonicalPath);
    cp->Entry.reset();
    cp->SourceCheckpoint.reset();
    cp->Data = {};
  }
  if (!cp->Entry) cp->Entry = EntryOf(f);
  // Holds the entry for the whole call, because ExtractWhole empties cp->Entry for a while.
  std::shared_ptr<Entry> entry = cp->Entry;
  z.consumer_->Debugf("→ {}", ToString(*entry));

  switch (entry->Kind) {
    case EntryKindDir:
      sink.Mkdir(*entry);
      break;
    case EntryKindSymlink: {
      // Checked before reading, since the whole target is read into memory.
      if (entry->UncompressedSize > kMaxLinkTarget) {
        throw core::Errorf("{}: symbolic link target of {} bytes is too long", f.Name, entry->UncompressedSize);
      }
      auto rc = f.Open();
      std::string target = core::io::ReadAllString(*rc);
      rc->Close();
      sink.Symlink(*entry, target);
      break;
    }
    case EntryKindFile:
      try {
        if (f.Method == tessel::zip::kStore || f.Method == tessel::zip::kDeflate) {
          ExtractBlock(f, entry);
        } else {
          ExtractWhole(f, entry);
        }
      } catch (const core::Error& e) {
        if (!EntryIsBad(e)) throw;
        try {
          sink.Discard(*entry);
        } catch (const core::Error& d) {
          z.consumer_->Warnf("could not remove the partial entry {}: {}", f.Name, d.Message());
        }
        throw;
      }
      break;
    default:
      break;
  }
  // A stopped entry is not counted, as its written part already shows through WriteOffset.
  if (!stopped) done += entry->UncompressedSize;
}

void ZipExtractor::Run::ExtractBlock(const tessel::zip::File& f, const std::shared_ptr<Entry>& entry) {
  const int64_t data_offset = f.DataOffset();
  const int64_t csize = static_cast<int64_t>(f.CompressedSize64);
  core::io::SectionReader section(z.reader_, data_offset, csize);
  std::unique_ptr<SeekSource> seek = seeksource::NewWithSize(section, csize);
  std::unique_ptr<Source> flate;
  // The deflate source reads from the seek source, which is declared first and therefore destroyed
  // last.
  Source* src = seek.get();
  if (f.Method == tessel::zip::kDeflate) {
    flate = flatesource::New(*seek);
    src = flate.get();
  }

  uint32_t hash = 0;
  if (entry->WriteOffset != 0) {
    auto* st = cp->Data.As<ZipExtractorState>();
    // The CRC of bytes already written is not recomputed, so an offset without a matching state is
    // useless: WriteOffset 5000 with HashOffset 4096 starts again at 0. The source checkpoint goes
    // too, or the source would resume past the writer.
    if (entry->WriteOffset < 0 || st == nullptr || st->HashOffset != entry->WriteOffset) {
      Debugf("{}: no checksum state for offset {}, starting the entry over", f.Name, entry->WriteOffset);
      entry->WriteOffset = 0;
      cp->SourceCheckpoint.reset();
    } else {
      hash = st->Hash;
    }
  }
  int64_t at = src->Resume(cp->SourceCheckpoint);
  if (at > entry->WriteOffset) {
    // Only an inconsistent checkpoint gets here; a gap is never written.
    Debugf("{}: source resumed at {} past the writer at {}, starting the entry over", f.Name, at,
           entry->WriteOffset);
    // Offset, checksum and source go back to the start together; resetting only some would leave a
    // gap or a wrong CRC.
    entry->WriteOffset = 0;
    hash = 0;
    cp->SourceCheckpoint.reset();
    at = src->Resume(nullptr);
  }
  if (at < entry->WriteOffset) {
    Debugf("{}: discarding {} bytes to align source and writer", f.Name, entry->WriteOffset - at);
    Debugf("{}: (source resumed at {}, writer was at {})", f.Name, at, entry->WriteOffset);
    // A source may resume earlier than the writer. With the source at 32768 and the writer at
    // 40000, 7232 bytes are read and dropped. They bypass HashWriter because the restored checksum
    // already includes them.
    DiscardByRead(*src, entry->WriteOffset - at);
  }
  Debugf("{}: zipextractor resuming from {}", f.Name, webrig::progress::FormatBytes(entry->WriteOffset));

  // Requested only now that WriteOffset is settled, because the entry passed along carries it.
  std::shared_ptr<EntryWriter> writer = sink.GetWriter(entry);
  HashWriter hw(*writer, hash, *entry);
  save_error.reset();
  // The callback refers to locals of this function, so it is taken off the source again whether
  // the copy returns or throws.
  src->SetSourceSaveConsumer(
      std::make_shared<CallbackSourceSaveConsumer>([&](std::shared_ptr<SourceCheckpoint> c) {
        try {
          Debugf("{}: saving, has source checkpoint? {}", f.Name, c != nullptr);
          if (c) Debugf("{}: source checkpoint is at {}", f.Name, c->Offset);
          cp->SourceCheckpoint = std::move(c);
          SyncFunc sync = writer->SyncLater();
          // Checksum and offset are read together between two writes, so both describe the same
          // byte position.
          cp->Data = core::record::Variant::Of(ZipExtractorState{hw.Hash(), entry->WriteOffset});
          Save(std::move(sync));
        } catch (const core::Error& e) {
          // Some sources swallow their consumer's errors; this one must
          // end the extraction.
          save_error = e;
          copier->Stop();
          throw;
        }
      }));
  CopyParams p;
  p.Src = src;
  p.Dst = &hw;
  p.Entry = entry.get();
  p.Savable = src;
  p.EmitProgress = [this] { z.consumer_->Progress(Progress()); };
  try {
    copier->Do(p);
  } catch (const core::Error&) {
    src->SetSourceSaveConsumer(nullptr);
    if (save_error) throw *save_error;
    throw;
  }
  src->SetSourceSaveConsumer(nullptr);
  if (save_error) throw *save_error;
  // Must come before the size check, which an entry stopped halfway would fail.
  if (stopped) return;
  // Only a short entry can get here, as HashWriter has already refused one that is too long.
  if (entry->WriteOffset != entry->UncompressedSize) {
    throw core::Wrap(core::ErrUnexpectedEOF(), f.Name);
  }
  if (ChecksCRC(f) && hw.Hash() != f.CRC32) throw core::Wrap(tessel::zip::ErrChecksum(), f.Name);
}

void ZipExtractor::Run::ExtractWhole(const tessel::zip::File& f, const std::shared_ptr<Entry>& entry) {
  // The reader's stream starts at the first byte, so any saved position inside the entry is
  // dropped.
  entry->WriteOffset = 0;
  cp->SourceCheckpoint.reset();
  cp->Data = {};
  auto rc = f.Open();  // checks size and CRC-32 at its end
  std::shared_ptr<EntryWriter> writer = sink.GetWriter(entry);
  BoundarySavable boundary;
  CopyParams p;
  p.Src = rc.get();
  p.Dst = writer.get();
  p.Entry = entry.get();
  p.Savable = &boundary;
  p.EmitProgress = [this] { z.consumer_->Progress(Progress()); };
  copier->Do(p);
  rc->Close();
  if (!boundary.wanted) return;
  // The entry is whole: offer the boundary after it as the checkpoint.
  SyncFunc sync = writer->SyncLater();
  // Moves the checkpoint past this entry for the save: entry 7 is saved as index 8 with no Entry,
  // and its bytes count in done instead of through WriteOffset. Afterwards everything is put back,
  // because Run::Extract adds the size to done itself and its loop moves the index.
  done += entry->UncompressedSize;
  cp->EntryIndex += 1;
  cp->Entry.reset();
  Save(std::move(sync));
  cp->EntryIndex -= 1;
  cp->Entry = entry;
  done -= entry->UncompressedSize;
}

}  // namespace keplin::zipextractor
