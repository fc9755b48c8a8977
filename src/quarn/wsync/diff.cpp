// ComputeDiff: the scan of a new file against the old build's blocks. Its
// choices (window positions, flush points, tie-breaks) fix the bytes of
// every patch, so they must not change.
#include <algorithm>
#include <cstring>
#include <optional>

#include "core/error.h"
#include "quarn/wsync/wsync.h"

namespace quarn::wsync {
namespace {

// Reads until `buf` is full or the input ends; returns the count.
size_t ReadBlock(core::io::Reader& reader, core::io::ByteSpan buf) {
  size_t got = 0;
  while (got < buf.size()) {
    size_t n = reader.Read(buf.subspan(got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Joins consecutive blocks of one old file into one range before they
// reach the writer.
class Merger {
 public:
  explicit Merger(const OperationWriter& writer) : writer_(writer) {}

  void Range(int64_t file_index, int64_t block_index) {
    if (pending_ && pending_->FileIndex == file_index &&
        pending_->BlockIndex + pending_->BlockSpan == block_index) {
      ++pending_->BlockSpan;
      return;
    }
    Flush();
    Operation op;
    op.Type = OpBlockRange;
    op.FileIndex = file_index;
    op.BlockIndex = block_index;
    op.BlockSpan = 1;
    pending_ = op;
  }

  void Data(core::io::ConstByteSpan data) {
    Flush();
    Operation op;
    op.Type = OpData;
    op.Data = data;
    writer_(op);
  }

  // Hands the pending range over, if any; it is no longer pending even
  // when the writer fails.
  void Flush() {
    if (!pending_) return;
    Operation op = *pending_;
    pending_.reset();
    writer_(op);
  }

 private:
  const OperationWriter& writer_;
  std::optional<Operation> pending_;
};

}  // namespace

void Context::ComputeDiff(core::io::Reader& reader, const BlockLibrary& library, const OperationWriter& writer,
                          int64_t preferred_file_index) {
  const auto bs = size_t(block_size_);
  // Compaction points depend on the buffer's length, so the scan always
  // uses exactly this much, whatever the buffer grew to elsewhere.
  const size_t length = 2 * bs + size_t(kMaxDataOp);
  if (buffer_.size() < length) buffer_ = std::vector<std::byte>(length);
  std::byte* buf = buffer_.data();
  Merger merger(writer);

  auto scan = [&] {
    size_t p = 0;  // window start
    size_t v = 0;  // end of valid data
    size_t m = 0;  // start of literal bytes not yet handed over
    uint32_t a = 0, b = 0, weak = 0, prev_weak = 0;
    bool can_roll = false;
    bool finished = false;
    int32_t short_size = 0;
    uint32_t leaving = 0;

    const uint32_t full = uint32_t(bs);
    while (!finished) {
      // Passes that need no refill, no lookup and no flush, run tight: a
      // full window rolled by one byte whose weak hash repeats the last one
      // or is in no list. The first pass that needs more leaves the loop
      // with nothing changed and runs in full below.
      while (can_roll && p + bs <= v && p - m < size_t(kMaxDataOp)) {
        const uint32_t entering = uint32_t(buf[p + bs - 1]);
        const uint32_t na = (a - leaving + entering) & 0xffff;
        const uint32_t nb = (b - full * leaving + na) & 0xffff;
        const uint32_t nw = (nb << 16) | na;
        if (nw != prev_weak && library.MayContain(nw)) break;
        a = na;
        b = nb;
        leaving = uint32_t(buf[p]);
        ++p;
        prev_weak = nw;
      }

      if (p + bs > v) {
        if (v + bs > length) {
          if (m < p) merger.Data({buf + m, p - m});
          std::memmove(buf, buf + p, v - p);
          v -= p;
          p = 0;
          m = 0;
        }
        size_t got = ReadBlock(reader, {buf + v, bs});
        v += got;
        if (got < bs) {
          finished = true;
          short_size = int32_t(got);
        }
      }

      const size_t window_end = std::min(p + bs, v);
      core::io::ConstByteSpan window(buf + p, window_end - p);
      bool look_up = true;
      if (can_roll) {
        // 16-bit rolling with n the new window's length and its last byte
        // entering, as the format has always done (also when the window
        // shrank at the end of the input).
        const uint32_t entering = window_end > 0 ? uint32_t(buf[window_end - 1]) : 0;
        const uint32_t n = uint32_t(window.size());
        a = (a - leaving + entering) & 0xffff;
        b = (b - n * leaving + a) & 0xffff;
        weak = (b << 16) | a;
        look_up = weak != prev_weak;
      } else {
        weak = WeakHash(window);
        a = weak & 0xffff;
        b = weak >> 16;
        can_roll = true;
      }

      const BlockHash* chosen = look_up && library.MayContain(weak)
                                    ? library.FindUniqueHash(weak, window, short_size, preferred_file_index, *this)
                                    : nullptr;

      if (m < p && (chosen != nullptr || p - m >= size_t(kMaxDataOp))) {
        merger.Data({buf + m, p - m});
        m = p;
      }
      if (chosen != nullptr) {
        merger.Range(chosen->FileIndex, chosen->BlockIndex);
        p += bs;
        m = p;
        can_roll = false;
        prev_weak = weak;
      } else if (!finished) {
        leaving = uint32_t(buf[p]);
        ++p;
        prev_weak = weak;
      } else {
        merger.Data({buf + m, v - m});
        break;
      }
    }
  };

  try {
    scan();
  } catch (...) {
    // The range found before the failure still goes out; the scan's error
    // is the one reported.
    try {
      merger.Flush();
    } catch (const core::Error&) {
      // The failure in flight is the one reported.
    }
    throw;
  }
  merger.Flush();
}

}  // namespace quarn::wsync
