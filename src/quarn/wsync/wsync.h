// The rsync block engine: fixed blocks hashed by a rolling weak hash and
// MD5 (signature side), a new file scanned against an old build's blocks
// into copy and literal operations (diff side), and those operations
// carried out against the old files of a Pool (apply side).
//
// The engine reads and writes plain byte streams; it reaches old files only
// through a Pool, by file index. Failures throw core::Error.
//
// Thread safety: a Context serves one thread at a time. A BlockLibrary is
// read-only once built and may be shared between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/channel.h"
#include "core/io/io.h"
#include "quarn/wsync/block_library.h"
#include "quarn/wsync/pool.h"

namespace core {
class Context;
}  // namespace core

namespace quarn::wsync {

// The block size every caller uses.
inline constexpr int64_t kBlockSize = 65536;
// Literal data is handed over once this much is pending.
inline constexpr int64_t kMaxDataOp = 4 * 1024 * 1024;

// Kind of an Operation; equal to the BLOCK_RANGE and DATA values of the
// SyncOp message. Other values may arrive from outside and are refused or
// ignored where they are met.
enum OpType : uint8_t { OpBlockRange = 0, OpData = 1 };

// One step of rebuilding a new file: copy BlockSpan consecutive blocks of
// old file FileIndex from BlockIndex on, or write Data.
//
// Data is a view. The engine's diff hands out views into its buffer, valid
// only during the OperationWriter call; operations built with MakeData or
// Owned keep their bytes alive themselves (copies share them).
struct Operation {
  OpType Type = OpBlockRange;
  int64_t FileIndex = 0;
  int64_t BlockIndex = 0;
  int64_t BlockSpan = 0;
  core::io::ConstByteSpan Data;

  // A data operation that owns `bytes`.
  static Operation MakeData(std::vector<std::byte> bytes);
  // A copy whose Data no longer depends on the bytes this one views.
  Operation Owned() const;

 private:
  std::shared_ptr<const std::vector<std::byte>> storage_;
};

// Receives each operation; throwing stops the producer, which rethrows.
using OperationWriter = std::function<void(const Operation&)>;
// Receives each block hash (its StrongHash is the receiver's); throwing
// stops the producer, which rethrows.
using SignatureWriter = std::function<void(const BlockHash&)>;

// The weak hash of `block`: b << 16 | a, with a the byte sum and b the sum
// weighted from n (first byte) down to 1 (last byte), both mod 2^16. The
// empty block and any all-zero block hash to 0.
uint32_t WeakHash(core::io::ConstByteSpan block);

// The engine's working state: block size, a reusable buffer and an MD5
// hasher. Created per thread of work and reused across files.
class Context {
 public:
  // NewContext. REQUIRES: block_size > 0.
  explicit Context(int64_t block_size = kBlockSize);
  ~Context();
  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;

  int64_t BlockSize() const { return block_size_; }

  // The MD5 digest of `data`.
  std::array<std::byte, kStrongHashSize> UniqueHash(core::io::ConstByteSpan data);

  // The weak hash and the MD5 digest of one block.
  std::pair<uint32_t, std::vector<std::byte>> HashBlock(core::io::ConstByteSpan block);

  // Hands `writer` one BlockHash per block of `reader` (full blocks, the
  // last one possibly short; exactly one empty block for an empty input),
  // numbered from 0 and tagged with `file_index`. Polls `ctx` every 129
  // blocks and throws quarn::werrors::ErrCancelled() (unwrapped) when it
  // has ended. A read error is rethrown after the bytes read before it were
  // handed over as a last block; a writer error is rethrown.
  void CreateSignature(const core::Context& ctx, int64_t file_index, core::io::Reader& reader,
                       const SignatureWriter& writer);

  // Describes the bytes of `reader` as operations against `library`,
  // preferring blocks of old file `preferred_file_index` (-1 for none).
  // Consecutive blocks of one old file are merged into one range. Every
  // data operation but the last holds at most 4 MiB; Data views the
  // Context's buffer. A read or writer error is rethrown (a pending range
  // is still handed over first). Holds about 2 blocks + 4 MiB of buffer.
  void ComputeDiff(core::io::Reader& reader, const BlockLibrary& library,
                   const OperationWriter& writer, int64_t preferred_file_index);

  // Writes what `op` stands for to `writer`, reading old blocks from
  // `pool`. A block range outside its old file (by the pool's size), or
  // with a negative index or a span below 1, is refused with an error.
  // With `fail_fast`, an old file that cannot be opened, sought or read in
  // full is an error ("While copying %d bytes: ..." once copying began);
  // without it, the missing bytes are written as zeros and it succeeds.
  // Writer errors are rethrown. Unknown kinds are ignored.
  void ApplySingleFull(core::io::Writer& writer, Pool& pool, const Operation& op, bool fail_fast);
  void ApplySingle(core::io::Writer& writer, Pool& pool, const Operation& op) {
    ApplySingleFull(writer, pool, op, true);
  }

  // Applies operations from `queue` until it is closed. The first error
  // ends the loop and is rethrown; the queue is then no longer drained.
  void ApplyPatchFull(core::io::Writer& writer, Pool& pool, const core::Channel<Operation>& queue,
                      bool fail_fast);
  void ApplyPatch(core::io::Writer& writer, Pool& pool, const core::Channel<Operation>& queue) {
    ApplyPatchFull(writer, pool, queue, true);
  }

  // Candidates compared by ComputeDiff through this Context so far; for
  // statistics and for tests that bound the candidate walk.
  int64_t CandidatesExamined() const { return candidates_examined_; }

 private:
  friend class BlockLibrary;
  struct Hasher;

  int64_t block_size_;
  std::vector<std::byte> buffer_;
  std::unique_ptr<Hasher> unique_hasher_;
  int64_t candidates_examined_ = 0;
};

// NewContext: a Context with `block_size` blocks, an MD5 hasher, no buffer.
inline Context NewContext(int64_t block_size) { return Context(block_size); }

}  // namespace quarn::wsync
