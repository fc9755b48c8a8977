/*
 * Checks the little-endian loads and the cursor against byte arrays whose values show the order in
 * which bytes were combined.
 */
#include "core/io/le.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace core::io {
namespace {

TEST(Le, LoadsLowByteFirstWhateverTheByteType) {
  // 0xF8 has its top bit set, so as a signed char it is negative; the loads must copy it as raw
  // bits.
  const std::array<uint8_t, 8> u = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
  const auto* b = reinterpret_cast<const std::byte*>(u.data());
  const auto* c = reinterpret_cast<const char*>(u.data());  // signed: no sign spreads
  EXPECT_EQ(Le16(u.data()), 0x0201u);
  EXPECT_EQ(Le32(b), 0x04030201u);
  EXPECT_EQ(Le64(c), 0xF807060504030201u);
  EXPECT_EQ(Le16(c + 6), 0xF807u);
  EXPECT_EQ(Le32(c + 4), 0xF8070605u);
}

TEST(LeCursor, ReadsFieldsOneAfterAnother) {
  // Fields of 1, 2, 4, 8 and 2 bytes make 17. The wider ones start at offsets 1, 3 and 7, so they
  // are read unaligned.
  const std::array<uint8_t, 17> u = {0xAA, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x01, 0x02,
                                     0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 'h',  'i'};
  LeCursor le(u.data());
  EXPECT_EQ(le.U8(), 0xAAu);
  EXPECT_EQ(le.U16(), 0x0201u);
  EXPECT_EQ(le.Next<uint32_t>(), 0x04030201u);
  EXPECT_EQ(le.U64(), 0x0807060504030201u);
  char tail[2];
  le.Bytes(tail, 2);
  EXPECT_EQ(std::string(tail, 2), "hi");
  EXPECT_EQ(le.Pos(), u.size());
}

}  // namespace
}  // namespace core::io
