// The inflate decoder itself (private to zolder/flate and zolder/gzip).
//
// Bits come from the input's lent buffer through a 64-bit bit buffer. While
// Read runs, the decoder may hold bytes of the lent view that it has put in
// the bit buffer but not used yet; before Read returns (or throws) it gives
// back every whole unused byte of the current view and consumes exactly the
// rest, so between calls the input's position is the checkpoint's Roffset.
// Bits of an earlier view that can no longer be given back stay in the bit
// buffer (fewer than 16 of them, so they fit the checkpoint's 32-bit B).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/io/buffer.h"
#include "core/io/input.h"
#include "zolder/flate/flate.h"
#include "zolder/flate/huffman.h"

namespace zolder::flate {

class Decompressor {
 public:
  Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // A new stream over `in` (see Resetter::Reset).
  void Reset(core::io::Reader& in, core::io::ConstByteSpan dict);
  // Continues from a checkpoint; the window is moved out of it.
  // REQUIRES: ValidateCheckpoint(c) passed.
  void ResumeFrom(core::io::Reader& in, Checkpoint& c);

  core::io::ReadResult Read(core::io::ByteSpan buf);
  std::shared_ptr<Checkpoint> Save();
  void WantSave() { want_save_ = true; }
  // Throws the recorded failure, if any.
  void Close() const;
  int64_t InputOffset() const;

  // After the end of the stream: whole bytes that followed the final block
  // and sit in the bit buffer because they came from an earlier view of the
  // input (at most a few); a reader of what follows the stream takes them
  // first. Clears them.
  std::vector<std::byte> TakeTrailingBytes();

 private:
  enum class Step : uint8_t { kNextBlock, kHuffmanBlock, kCopyData };

  void SetInput(core::io::Reader& in);
  void ClearState();
  void RunStep();
  void NextBlock();
  void ReadHuffman();
  void HuffmanBlock();
  void StoredHeader();
  void CopyData();
  void FinishBlock();
  void HandOver();
  void CopyBack(size_t dist, size_t len);

  // Input.
  bool NextView();  // a new view; false at end of input
  void GiveBack();  // returns unused whole bytes, consumes the rest
  bool NeedSlow(unsigned n);  // at least n bits, false when the input ends first
  uint32_t TakeBits(unsigned n);  // throws unexpected EOF when short
  uint32_t DecodeSlow(const HuffmanTable& t);
  void Drop(unsigned n) {
    bits_ >>= n;
    nb_ -= n;
  }
  int64_t TakenOffset() const;
  [[noreturn]] void Corrupt() const;
  [[noreturn]] static void UnexpectedEOF();

  core::io::BufferedInput* in_ = nullptr;
  std::unique_ptr<core::io::BufferedReader> owned_;
  const std::byte* view_begin_ = nullptr;
  const std::byte* p_ = nullptr;
  const std::byte* end_ = nullptr;
  int64_t base_ = 0;  // input bytes consumed before view_begin_
  uint64_t bits_ = 0;
  unsigned nb_ = 0;

  int64_t woffset_ = 0;
  std::vector<std::byte> hist_;
  size_t wr_ = 0;
  size_t rd_ = 0;
  bool full_ = false;
  const std::byte* to_read_ = nullptr;
  size_t to_read_len_ = 0;

  Step step_ = Step::kNextBlock;
  bool final_ = false;
  bool on_boundary_ = false;
  bool want_save_ = false;
  bool saved_here_ = false;  // Save served the safe point the decoder stands at
  bool ended_ = false;
  std::optional<core::Error> err_;
  size_t copy_len_ = 0;
  size_t copy_dist_ = 0;

  HuffmanTable h1_;
  HuffmanTable h2_;
  const HuffmanTable* hl_ = nullptr;
  const HuffmanTable* hd_ = nullptr;
  std::vector<uint8_t> lens_;  // 316 code lengths of a dynamic block
};

// Throws "flate: invalid checkpoint: ..." when a field is out of range.
void ValidateCheckpoint(const Checkpoint& c);

}  // namespace zolder::flate
