// A raw deflate (RFC 1951) writer that compresses fixed-size blocks of its
// input on several threads at once and writes their results strictly in
// input order, as one stream.
//
// Each block is compressed by zlib seeded with the previous block's last
// 16 KiB as preset dictionary and ends with a sync flush, so the outputs
// join into one valid stream whose back-references may reach into the
// previous block; only the last block carries the final mark. At most
// `blocks` results wait to be written (back-pressure on Write).
//
// Errors: an output failure, a short write or a compressor failure is
// recorded once (the first wins) and thrown by the next Write, Flush or
// Close; after it the stream is unusable until Reset.
//
// Thread safety: one caller thread runs Write, Flush, Close, Reset and
// SetConcurrency; compression and output happen on the writer's own threads
// (at most one per CPU the process may run on, ended with the stream), and
// the output is written by one of them at a time, never concurrently.
#pragma once

#include <memory>

#include "core/io/io.h"

namespace tessel::pflate {

// Carried-over dictionary; a block of this size or less leaves none.
inline constexpr int kDictSize = 16384;
inline constexpr int kDefaultBlockSize = 262144;
inline constexpr int kDefaultBlocks = 16;

class Writer final : public core::io::WriteCloser {
 public:
  // A writer at `level` (-2 to 9: -2 Huffman only, -1 zlib's default, 0
  // stored, 1..9 zlib's levels) over `w`, with 256 KiB blocks and a queue of
  // 16. Throws "gzip: invalid compression level: %d" for other levels.
  // Borrows `w`, which must outlive the stream (until Close or Reset).
  static std::unique_ptr<Writer> NewWriter(core::io::Writer& w, int level);

  // Waits for the writer's threads; a stream not closed is abandoned.
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Block size and queue capacity. Throws "gzip: block size cannot be less
  // than or equal to 16384" and "gzip: blocks cannot be zero or less".
  // REQUIRES: nothing written since NewWriter or Reset.
  void SetConcurrency(int block_size, int blocks);

  // Takes all of data (a full block is handed over for compression at once;
  // waits when `blocks` results are already queued). Throws the recorded
  // error, before taking anything or after handing over a block; after
  // Close throws "pflate: write after close".
  void Write(core::io::ConstByteSpan data) override;

  // Compresses what was gathered as a block of its own and returns once it
  // and every block before it are written: the output so far is a complete
  // deflate prefix ending on a byte boundary. Throws the recorded error.
  // Does nothing after Close.
  void Flush();

  // The gathered bytes become the last block, which ends with a final
  // deflate block; returns once everything is written. Throws the recorded
  // error; a second Close does nothing. Does not close the output.
  void Close() override;

  // Ready for a new stream on `w` with the same level, 256 KiB blocks and a
  // queue of 16. Blocks queued for the old output are written to it first.
  void Reset(core::io::Writer& w);

 private:
  struct Rep;
  explicit Writer(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace tessel::pflate
