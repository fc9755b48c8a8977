// Huffman tables of the bzip2 decoder (private).
//
// The tree is built as the reference decoder of our format family builds it:
// codes in a 32-bit word, split one bit per level, a level where every code
// of a subtree has the same bit makes no node (so such codes decode with a
// bit fewer). A 10-bit lookup table derived from the tree decodes most
// symbols with one probe; longer codes continue in the tree.
#pragma once

#include <cstdint>
#include <vector>

#include "zolder/bzip2/bit_reader_impl.h"

namespace zolder::bzip2::detail {

inline constexpr unsigned kTableBits = 10;
inline constexpr unsigned kMaxCodeLen = 20;

class HuffmanTable {
 public:
  // Builds the table for `lengths` (1..20 each). Throws StructuralError
  // "empty Huffman tree" or "equal symbols in Huffman tree".
  void Build(const uint8_t* lengths, unsigned count);

  // Decodes one symbol. Throws core::ErrUnexpectedEOF() when the input ends.
  uint32_t Decode(BitReader& br) const {
    if (br.Bits() < kMaxCodeLen) {
      br.Fill();
      if (br.Bits() < kMaxCodeLen) return DecodeSlow(br);
    }
    uint32_t e = table_[br.Peek(kTableBits)];
    uint32_t len = e & 0xff;
    if (len != 0) {
      br.Skip(len);
      return e >> 8;
    }
    br.Skip(kTableBits);
    int32_t node = int32_t(e >> 8);
    for (;;) {
      // Valid codes end within the 20 buffered bits; an over-full set of
      // lengths can make a deeper tree, which then reads on bit by bit.
      if (br.Bits() == 0) br.Need(1);
      int32_t c = nodes_[size_t(node)].child[br.Peek(1)];
      br.Skip(1);
      if (c < 0) return uint32_t(~c);
      node = c;
    }
  }

 private:
  struct Node {
    int32_t child[2];  // by stream bit; >= 0 a node, < 0 a leaf ~symbol
  };
  struct Code {
    uint32_t code;
    uint16_t value;
  };
  int32_t BuildNode(Code* codes, size_t count, unsigned level);
  void FillTable(int32_t ref, unsigned depth, uint32_t prefix);
  uint32_t DecodeSlow(BitReader& br) const;

  std::vector<Node> nodes_;
  uint32_t table_[1u << kTableBits] = {};
};

}  // namespace zolder::bzip2::detail
