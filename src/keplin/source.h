// The resumable source model: byte streams that can stop at a safe point,
// describe it as a SourceCheckpoint and continue there in a later process.
//
// A Source is a core::io::BufferedInput: decoders read it through
// Borrow/Consume (no call per byte) and everyone else through Read/ReadByte.
// "Bytes delivered" are the bytes consumed. End of stream is an empty
// Borrow (Read gives 0). Saving is asked, never taken: WantSave raises a
// request that the source serves at its next safe point, inside a later
// Borrow and before it lends more bytes, by handing a SourceCheckpoint to
// its SourceSaveConsumer; an error thrown by that consumer (ErrStop of an
// extractor, say) leaves the Borrow or Read that saved.
//
// Thread safety: a source and everything chained under it are used by one
// thread at a time; save callbacks run on that thread, inside its reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/io/input.h"
#include "core/record/record.h"

namespace keplin {

enum ResumeSupport : int32_t {
  ResumeSupportNone = 0,   // a new attempt starts from the beginning
  ResumeSupportEntry = 1,  // at the start of the entry in progress
  ResumeSupportBlock = 2,  // inside the entry in progress
};
// "none", "entry", "block"; anything else "unknown resume support".
std::string ToString(ResumeSupport r);

struct SourceFeatures {
  std::string Name;  // "seek", "flate", ...
  keplin::ResumeSupport ResumeSupport = ResumeSupportNone;
};
VESTORIA_RECORD_DECL(SourceFeatures);

// A stored format (docs/formats/checkpoints.md).
struct SourceCheckpoint {
  int64_t Offset = 0;         // bytes the source had delivered at the safe point
  core::record::Variant Data;  // the source's own state; empty when Offset says all
};
VESTORIA_RECORD_DECL(SourceCheckpoint);

// Receives checkpoints of a source. Save may throw; the source lets the
// error out of the read that saved.
class SourceSaveConsumer {
 public:
  virtual ~SourceSaveConsumer() = default;
  virtual void Save(std::shared_ptr<SourceCheckpoint> checkpoint) = 0;
};

class CallbackSourceSaveConsumer final : public SourceSaveConsumer {
 public:
  explicit CallbackSourceSaveConsumer(std::function<void(std::shared_ptr<SourceCheckpoint>)> on_save)
      : OnSave(std::move(on_save)) {}
  void Save(std::shared_ptr<SourceCheckpoint> checkpoint) override { OnSave(std::move(checkpoint)); }
  std::function<void(std::shared_ptr<SourceCheckpoint>)> OnSave;
};

// Whatever can be asked for a checkpoint at its next safe point: every
// Source, and what an extractor hands its copier in place of one.
class Savable {
 public:
  virtual ~Savable() = default;
  // Asks for one checkpoint at the next safe point. Does not throw.
  virtual void WantSave() = 0;
};

class Source : public core::io::BufferedInput, public Savable {
 public:
  virtual SourceFeatures Features() const = 0;
  // Fraction 0..1 of the source's input consumed so far.
  virtual double Progress() const = 0;
  // Positions the source at the checkpoint (nullptr: the beginning) and
  // returns the output offset it now stands at. Must be called once before
  // the first read: Borrow, Read and ReadByte throw ErrUninitializedSource()
  // until then. Throws on failure (each source says which).
  virtual int64_t Resume(std::shared_ptr<SourceCheckpoint> checkpoint) = 0;
  // The consumer of this source's checkpoints (may be null: requests are
  // then dropped). Shared: chained sources keep it alive.
  virtual void SetSourceSaveConsumer(std::shared_ptr<SourceSaveConsumer> ssc) = 0;
  // Asks for one checkpoint at the next safe point.
  void WantSave() override = 0;
};

class SeekSource : public Source {
 public:
  // A new, unresumed source over bytes [start, start+size) of this one's
  // data, sharing the underlying object (resume before reading after
  // another user moved it). Throws "can't make section with negative
  // start", "... negative size", "section too large: start+size (%d) >
  // original size (%d)".
  virtual std::unique_ptr<SeekSource> Section(int64_t start, int64_t size) = 0;
  virtual int64_t Size() const = 0;
  // Bytes delivered so far: the output offset.
  virtual int64_t Tell() const = 0;
};

// "tried to read from source before Resume() was called"
const core::Error& ErrUninitializedSource();

// Reads and drops n bytes (nothing for n <= 0). Throws core::ErrEOF() when
// the source ends first, or the source's error.
void DiscardByRead(Source& source, int64_t n);

}  // namespace keplin
