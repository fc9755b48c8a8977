// The block splitter: cuts a byte stream into fixed-size blocks, the last
// one possibly short.
//
// Thread safety: a SplitFunc keeps no state; call it from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/io/io.h"

namespace quarn::splitfunc {

// What one call of a split rule decided.
struct Split {
  // Bytes of the buffered data consumed by this token (0 with no token).
  size_t advance = 0;
  // The token cut, a view into the data passed in; nullopt when the rule
  // wants more input (at_eof false) or when the input is done (at_eof true).
  std::optional<core::io::ConstByteSpan> token;
};

// A split rule: given the bytes buffered so far and whether the input has
// ended, cuts at most one token from their front.
using SplitFunc = std::function<Split(core::io::ConstByteSpan data, bool at_eof)>;

// The rule for blocks of `block_size` bytes: at least one block buffered
// gives exactly one full block; fewer bytes give nothing until the input
// ends, then all of them as the last, short block; nothing buffered at the
// end gives no token. REQUIRES: block_size > 0.
SplitFunc New(int64_t block_size);

}  // namespace quarn::splitfunc
