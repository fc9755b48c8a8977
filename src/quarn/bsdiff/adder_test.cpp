/*
 * Checks AddBytes against a plain byte loop on fixed pseudo-random data, over many lengths and
 * starting offsets.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quarn/bsdiff/adder_reader.h"

namespace quarn::bsdiff::adder_test {
namespace {

TEST(AddBytes, MatchesTheByteLoop) {
  std::mt19937 rnd(3);
  std::vector<uint8_t> add(40000), base(40000);
  for (auto& b : add) b = static_cast<uint8_t>(rnd());
  for (auto& b : base) b = static_cast<uint8_t>(rnd());
  // Many lengths fall on or beside multiples of the 64-byte block, to reach both the block loop
  // and the tail loop. Comparing whole vectors also shows a write outside the n bytes.
  for (size_t n : {0, 1, 7, 8, 15, 16, 17, 63, 64, 65, 127, 128, 4095, 4096, 4097, 32768, 32769}) {
    for (size_t out_at : {0, 1, 5, 16}) {
      for (size_t add_at : {0, 3, 8}) {
        std::vector<uint8_t> got(base), want(base);
        AddBytes(got.data() + out_at, add.data() + add_at, n);
        for (size_t i = 0; i < n; i++) want[out_at + i] = static_cast<uint8_t>(want[out_at + i] + add[add_at + i]);
        ASSERT_EQ(got, want) << "n=" << n << " out_at=" << out_at << " add_at=" << add_at;
      }
    }
  }
}

}  // namespace
}  // namespace quarn::bsdiff::adder_test
