// Extractors walk an archive entry by entry into a Sink and hand
// ExtractorCheckpoint records (entry.h) to a SaveConsumer, whose
// answer decides whether extraction goes on or stops with ErrStop().
//
// The save chain: the copier copies a chunk and asks ShouldSave; on yes it
// calls WantSave of the source (Savable); at its next safe point the source
// hands a SourceCheckpoint to the extractor's callback, which stores it and
// calls SaveAfterSync with the entry writer's SyncLater job: by default the
// entry is synced (the bytes counted in WriteOffset are on disk) and then
// Save is called; a background consumer keeps that order on its own thread.
// AfterSaveStop makes the callback Stop the copier, and the extractor ends
// with ErrStop() itself, unwrapped.
//
// Resuming: a new extractor, given the last saved checkpoint in Resume. The
// sink's writer continues the entry's file at its WriteOffset.
//
// Thread safety: an extractor, its source, copier and sink belong to the
// one thread that calls Resume; every callback runs on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/io.h"
#include "keplin/keplin.h"
#include "keplin/save_consumer.h"
#include "quarn/state/consumer.h"

namespace keplin {

struct ExtractorFeatures {
  std::string Name;  // "zip", "tar", "sz"
  keplin::ResumeSupport ResumeSupport = ResumeSupportNone;
  bool Preallocate = false;   // a fresh extraction reserves every file first
  bool RandomAccess = false;  // needs random access to the archive
  // The features of the source read through; null when none.
  std::shared_ptr<keplin::SourceFeatures> SourceFeatures;
};
VESTORIA_RECORD_DECL(ExtractorFeatures);
// "zip: resume=block +preallocate +randomaccess", "tar: resume=block (via
// source gzip: resume=block)".
std::string ToString(const ExtractorFeatures& f);

// Writes one file entry. Owned jointly by the sink (its open writer) and
// the caller; closing twice is harmless.
class EntryWriter : public core::io::Writer {
 public:
  // Writes all of data or throws; the entry's WriteOffset grows by every
  // byte that reached the file, also when the write fails part-way. On a
  // closed writer throws core::ErrClosed() and writes nothing.
  void Write(core::io::ConstByteSpan data) override = 0;
  // Makes everything written so far durable. Throws the system's error, or
  // core::ErrClosed() when closed.
  virtual void Sync() = 0;
  // The same sync, to be run later on any thread, also after Close: it
  // makes durable at least what was written before this call (the folder
  // sink's: everything its file system holds, so the entries finished
  // since the last save too), so the extraction can go on while the disk
  // catches up. Throws
  // core::ErrClosed() when closed. This default syncs now and returns an
  // empty job.
  virtual SyncFunc SyncLater();
  // Closes the file once; later calls succeed. Throws the close's error.
  virtual void Close() = 0;
  // Whether WriteHole leaves the bytes unwritten. Copies skip a source's
  // holes only into such a writer; every other writer gets the zeros by
  // Write, with the usual save checks between chunks. Default: false.
  virtual bool SkipsHoles() const;
  // Continues n bytes further on without writing them: they read as zeros
  // and take no disk (the file reaches its length by the time it is
  // closed), and WriteOffset grows by n. REQUIRES: n >= 0. Throws like
  // Write. The default writes n zero bytes through Write.
  virtual void WriteHole(int64_t n);
};

// A reader whose data may hold holes (a sparse file's unstored zeros).
class HoleReader : public core::io::Reader {
 public:
  // Passes the hole at the read position and gives its length; 0 when the
  // next byte is data or the data has ended.
  virtual int64_t SkipHole() = 0;
};

// Where extracted entries go. Paths are the entries' CanonicalPath; a sink
// refuses entries that would leave its destination (throws, naming the
// path). One thread at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  // Closes the entry writer still open, if any, and throws its close error.
  // The user calls it once Resume has returned, whatever the outcome.
  virtual void Close() = 0;
  // A writer for a file entry, positioned at entry->WriteOffset; anything
  // after that offset is dropped, a shorter file is extended with zeros.
  // The writer advances entry->WriteOffset (the entry is shared for that).
  // Closes the previously open writer (a failure there is only warned
  // about). Throws on failure.
  virtual std::shared_ptr<EntryWriter> GetWriter(std::shared_ptr<Entry> entry) = 0;
  // Makes a directory entry. Throws on failure.
  virtual void Mkdir(const Entry& entry) = 0;
  // Closes the open writer and removes everything under the destination.
  virtual void Nuke() = 0;
  // Reserves entry.UncompressedSize for a file entry; never shrinks.
  virtual void Preallocate(const Entry& entry) = 0;
  // Removes the files Preallocate made that nothing has written since:
  // what a failed extraction leaves of its reservation (a resume makes
  // them again). Throws the first failure after trying them all. The
  // default does nothing.
  virtual void RemovePreallocated();
  // Makes a symbolic link entry pointing at `target`, stored unchanged.
  virtual void Symlink(const Entry& entry, std::string_view target) = 0;
  // Closes the entry's writer if it is open and removes what the sink made
  // of the entry, which can never be completed (its data is corrupt or
  // larger than declared). Missing is success. The default does nothing.
  virtual void Discard(const Entry& entry);
  // Makes a file entry a copy of the earlier entry at `target` (a hard link
  // of an archive; the path is the archive's, confined like any other). The
  // default refuses: "hard links are not supported by this sink".
  virtual void Hardlink(const Entry& entry, std::string_view target);
};

// Walks an archive into a sink. Made per attempt; Resume once.
class Extractor {
 public:
  virtual ~Extractor() = default;
  virtual ExtractorFeatures Features() const = 0;
  // Extracts into `sink`, afresh (checkpoint null) or from a checkpoint
  // that an earlier Save handed over (the extractor takes it over and
  // changes it). Returns every entry of the archive. Throws ErrStop()
  // itself when the save consumer answered AfterSaveStop (that Save's
  // checkpoint is the one to resume from), else the first failure; what
  // was written stays. Never closes the sink.
  virtual ExtractorResult Resume(std::shared_ptr<ExtractorCheckpoint> checkpoint, Sink& sink) = 0;
  // Messages and progress; NopConsumer() until set. Null counts as NopConsumer().
  virtual void SetConsumer(std::shared_ptr<const quarn::state::Consumer> consumer) = 0;
  // NopSaveConsumer() until set. Null counts as NopSaveConsumer().
  virtual void SetSaveConsumer(std::shared_ptr<SaveConsumer> save_consumer) = 0;
};

using EmitProgressFunc = std::function<void()>;

// What one Copier::Do moves. Everything is borrowed for the call.
struct CopyParams {
  core::io::Reader* Src = nullptr;
  core::io::Writer* Dst = nullptr;
  keplin::Entry* Entry = nullptr;        // informative; not read
  keplin::Savable* Savable = nullptr;    // asked WantSave when a save is wanted
  EmitProgressFunc EmitProgress;         // may be empty
};

// The loop through which every byte of an extracted entry passes: 256 KiB
// chunks, ShouldSave after each, progress after every 512 KiB written.
// When Src is a HoleReader and Dst an EntryWriter that SkipsHoles, holes go
// over as WriteHole, asking nothing.
// One per extraction (it reuses its buffer). One thread.
class Copier {
 public:
  explicit Copier(std::shared_ptr<SaveConsumer> save_consumer);

  // Copies Src to Dst until Src's end (success) or until Stop was called
  // (success, after the chunk in progress). Throws "CopyWithSaver called
  // with nil params" when Src or Dst is null, else the first error of the
  // read, the write, WantSave's chain or EmitProgress. Clears the stop flag
  // when it starts.
  void Do(const CopyParams& params);
  // Makes Do end before its next read. Called from inside the save chain.
  void Stop() { stop_ = true; }
  bool Stopped() const { return stop_; }

 private:
  std::shared_ptr<SaveConsumer> save_consumer_;
  std::vector<std::byte> buf_;
  bool stop_ = false;
};

// A copier over `save_consumer` (null: NopSaveConsumer()), 256 KiB buffer.
std::unique_ptr<Copier> NewCopier(std::shared_ptr<SaveConsumer> save_consumer);

// A consumer whose five callbacks are set and do nothing. One shared
// instance; thread-safe.
std::shared_ptr<const quarn::state::Consumer> NopConsumer();

}  // namespace keplin
