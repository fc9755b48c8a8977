// The bytes a BufferedInput lends, walked by a decoder's bit reader: bytes
// are taken at `p` up to `end`, and the input learns how many were used
// only when the view is released, so the hot loops pay no call per byte.
//
// Thread safety: one thread, like the reader it serves.
#pragma once

#include <cstdint>

#include "core/io/input.h"

namespace core::io {

struct LentView {
  BufferedInput* in = nullptr;
  const uint8_t* base = nullptr;  // start of the lent view (not yet consumed)
  const uint8_t* p = nullptr;     // next byte to take
  const uint8_t* end = nullptr;
  int64_t consumed = 0;  // bytes consumed before base

  // Starts over `input`, `count` bytes having been taken before.
  void Init(BufferedInput* input, int64_t count) {
    in = input;
    base = p = end = nullptr;
    consumed = count;
  }

  // Bytes taken so far.
  int64_t Count() const { return consumed + (p - base); }

  // Consumes the whole current view and borrows the next; false at the end
  // of the input.
  bool Next() {
    if (base != nullptr) {
      in->Consume(size_t(end - base));
      consumed += end - base;
    }
    ConstByteSpan v = in->Borrow();
    base = p = reinterpret_cast<const uint8_t*>(v.data());
    end = p + v.size();
    if (v.empty()) {
      base = p = end = nullptr;
      return false;
    }
    return true;
  }

  // Steps back over up to `n` bytes taken from the current view (never
  // into an earlier one); returns how many.
  unsigned Unread(unsigned n) {
    if (int64_t(n) > p - base) n = unsigned(p - base);
    p -= n;
    return n;
  }

  // Consumes the current view up to `p` and lets it go.
  void Release() {
    if (base == nullptr) return;
    const size_t used = size_t(p - base);
    in->Consume(used);
    consumed += int64_t(used);
    base = p = end = nullptr;
  }
};

}  // namespace core::io
