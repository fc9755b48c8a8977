// The apply side: operations carried out against the old files of a pool.
#include <algorithm>
#include <array>

#include "core/error.h"
#include "quarn/wsync/wsync.h"

namespace quarn::wsync {
namespace {

// Caps each read and each zero write, so a range of any length needs only this much memory.
constexpr size_t kApplyBuffer = 32 * 1024;

// The zero fill that stands in for old bytes that cannot be had.
void WriteZeros(core::io::Writer& writer, int64_t n) {
  static const std::array<std::byte, kApplyBuffer> zeros{};
  while (n > 0) {
    size_t chunk = size_t(std::min<int64_t>(n, int64_t(zeros.size())));
    writer.Write({zeros.data(), chunk});
    n -= int64_t(chunk);
  }
}

}  // namespace

// Unknown operation types write nothing. For block ranges, all checks come before the first write,
// so a refused range leaves the output untouched.
void Context::ApplySingleFull(core::io::Writer& writer, Pool& pool, const Operation& op, bool fail_fast) {
  if (buffer_.size() < kApplyBuffer) buffer_ = std::vector<std::byte>(kApplyBuffer);

  if (op.Type == OpData) {
    writer.Write(op.Data);
    return;
  }
  if (op.Type != OpBlockRange) return;

  const int64_t bs = block_size_;
  if (op.FileIndex < 0 || op.BlockIndex < 0 || op.BlockSpan < 1) {
    throw core::Errorf("invalid block range: file {}, block {}, span {}", op.FileIndex, op.BlockIndex,
                       op.BlockSpan);
  }
  // Asked outside the try blocks below, so a failure here reaches the caller even without
  // fail_fast. A negative size counts as an empty file.
  const int64_t size = std::max<int64_t>(0, pool.GetSize(op.FileIndex));
  // An empty file still has its one (empty) block.
  const int64_t blocks = size == 0 ? 1 : (size - 1) / bs + 1;
  // The span is compared with the blocks left because start plus span could overflow: with 3
  // blocks, start 1 and span INT64_MAX, 3 - 1 = 2 is smaller and the range is refused.
  if (op.BlockIndex >= blocks || op.BlockSpan > blocks - op.BlockIndex) {
    throw core::Errorf("block range out of bounds: file {} has {} blocks, range starts at block {} with span {}",
                       op.FileIndex, blocks, op.BlockIndex, op.BlockSpan);
  }
  const int64_t end_block = op.BlockIndex + op.BlockSpan;
  // With 64 KiB blocks, a 150,000-byte file has 2 full blocks, so a range ending at block 3 has a
  // last block of 18,928 bytes. An empty file gives 0.
  const int64_t last = end_block <= size / bs ? bs : size % bs;
  const int64_t length = (op.BlockSpan - 1) * bs + last;

  core::io::ReadSeeker* old_file = nullptr;
  try {
    old_file = &pool.GetReadSeeker(op.FileIndex);
    old_file->Seek(op.BlockIndex * bs, core::io::Whence::kStart);
  } catch (const core::Error&) {
    if (fail_fast) throw;
    // Nothing has been written yet, so the zeros cover the whole range and later output keeps its
    // offset.
    WriteZeros(writer, length);
    return;
  }

  int64_t copied = 0;
  try {
    core::io::ByteSpan buf(buffer_.data(), kApplyBuffer);
    while (copied < length) {
      size_t want = size_t(std::min<int64_t>(length - copied, int64_t(buf.size())));
      size_t n = old_file->Read(buf.first(want));
      // End of file; the check after the loop decides whether it came too early.
      if (n == 0) break;
      writer.Write(buf.first(n));
      copied += int64_t(n);
    }
  } catch (const core::Error& err) {
    if (fail_fast) throw core::Wrapf(err, "While copying {} bytes", op.BlockSpan * bs);
    WriteZeros(writer, length - copied);
    return;
  }
  if (copied < length) {
    // An old file shorter than its container says: the output would come
    // out short without a word.
    if (fail_fast) throw core::Wrapf(core::ErrUnexpectedEOF(), "While copying {} bytes", op.BlockSpan * bs);
    // Bytes already copied stay, and zeros cover only the rest.
    WriteZeros(writer, length - copied);
  }
}

void Context::ApplyPatchFull(core::io::Writer& writer, Pool& pool, const core::Channel<Operation>& queue,
                             bool fail_fast) {
  while (auto op = queue.Receive()) ApplySingleFull(writer, pool, *op, fail_fast);
}

}  // namespace quarn::wsync
