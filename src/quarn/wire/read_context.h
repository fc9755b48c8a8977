// Reading a patch-family stream from a resumable source: the magic, then
// framed messages, with checkpoints between frames. See
// docs/formats/patch.md.
//
// Thread safety: one thread at a time per context; the source's save
// callback runs on the reading thread, inside ReadMessage.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "keplin/keplin.h"
#include "quarn/wire/messages.h"

namespace quarn::wire {

// Frames longer than this are refused: nothing we write comes near it, so a
// longer length is a corrupt prefix, and it is never allocated.
inline constexpr uint64_t kMaxFrameSize = uint64_t{256} << 20;

// The resumable position of a ReadContext, at a frame boundary.
// A stored format (docs/formats/checkpoints.md), registered by RegisterTypes.
struct MessageReaderCheckpoint {
  int64_t Offset = 0;  // reader offset of the next frame
  std::shared_ptr<keplin::SourceCheckpoint> SourceCheckpoint;  // at or before Offset
};
VESTORIA_RECORD_DECL(MessageReaderCheckpoint);

// "wrong magic (invalid input file)", thrown wrapped by ExpectMagic.
const core::Error& ErrFormat();

class ReadContext {
 public:
  // Reads `source`, borrowed (it must outlive the context), and installs
  // the context as the source's save consumer. The source must be resumed
  // (Resume below, or by the caller at 0) before the first read.
  explicit ReadContext(keplin::Source& source);
  // Reads the last source of `chain` and owns all of them; they are
  // destroyed last to first (each may borrow the one before it).
  // REQUIRES: !chain.empty().
  explicit ReadContext(std::vector<std::unique_ptr<keplin::Source>> chain);
  ReadContext(const ReadContext&) = delete;
  ReadContext& operator=(const ReadContext&) = delete;
  ~ReadContext();

  keplin::Source& GetSource() const { return *source_; }
  // Bytes taken from the source since position 0, the magic included.
  int64_t Offset() const { return offset_; }
  // Capacity of the decode buffer (32 KiB at first, powers of two after).
  size_t BufferCapacity() const { return cap_; }
  // Bytes of input that carry this stream: the size of the first seekable
  // source of the chain (for a decompressed stream, its compressed bytes);
  // -1 when no source tells. Readers bound what a message may expand to.
  int64_t CarriedBytes() const { return carried_; }

  // Reads 4 bytes as a little-endian int32. Throws ErrFormat() wrapped on
  // a mismatch; core::ErrEOF() (no byte) or core::ErrUnexpectedEOF() (1
  // to 3 bytes), wrapped, on a short stream.
  void ExpectMagic(int32_t magic);

  // Reads one frame into `msg` (reset first). Throws, wrapped with the
  // stack: core::ErrEOF() when the stream ends before or inside the length
  // prefix or before the body's first byte; core::ErrUnexpectedEOF()
  // inside the body; "binary: varint overflows a 64-bit integer"; a frame
  // above kMaxFrameSize; the decoder's "proto: ..." error. After a failure
  // the context is left where it failed; only Resume brings it back.
  void ReadMessage(Message& msg);

  // Asks the source for a checkpoint at its next safe point (once while a
  // request is pending or a checkpoint waits to be popped).
  void WantSave();
  // Between two ReadMessage calls: the checkpoint delivered since WantSave,
  // with Offset = the current offset; null when none has arrived yet.
  std::shared_ptr<MessageReaderCheckpoint> PopCheckpoint();

  // Restarts at 0 (null) or at the checkpoint. Throws the source's error
  // wrapped; "ReadContext: expected source to resume at 0 but got %d";
  // "wire.ReadContext: missing sourceCheckpoint"; "wire.ReadContext: source
  // (%d) resumed after our offset (%d), can't recover from that"; the
  // error of discarding the bytes between the source's position and Offset.
  void Resume(std::shared_ptr<MessageReaderCheckpoint> checkpoint);

 private:
  struct SaveState;
  void Install();
  void MeasureCarrier(keplin::Source& s);
  size_t CountedRead(char* dst, size_t n);
  std::optional<std::byte> CountedReadByte();
  uint64_t ReadUvarint();

  std::vector<std::unique_ptr<keplin::Source>> chain_;
  keplin::Source* source_;
  int64_t offset_ = 0;
  int64_t carried_ = -1;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  std::shared_ptr<SaveState> save_;  // shared with the source's save consumer
};

// A context over a borrowed source (see the constructor).
std::unique_ptr<ReadContext> NewReadContext(keplin::Source& source);

// Registers MessageReaderCheckpoint as "wire.MessageReaderCheckpoint" with
// the checkpoint serialiser. Called from main at start-up; harmless twice.
void RegisterTypes();

}  // namespace quarn::wire
