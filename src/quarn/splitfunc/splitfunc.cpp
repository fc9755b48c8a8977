/*
 * Builds a stateless closure over the block size; the caller must drop advance bytes from the
 * front before calling it again.
 */
#include "quarn/splitfunc/splitfunc.h"

#include <cassert>

namespace quarn::splitfunc {

SplitFunc New(int64_t block_size) {
  assert(block_size > 0);
  const auto size = static_cast<size_t>(block_size);
  return [size](core::io::ConstByteSpan data, bool at_eof) -> Split {
    if (data.size() >= size) return {size, data.first(size)};
    if (!at_eof || data.empty()) return {};
    return {data.size(), data};
  };
}

}  // namespace quarn::splitfunc
