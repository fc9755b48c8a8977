#include <algorithm>
#include <numeric>

#include "zolder/bzip2/errors_impl.h"
#include "zolder/bzip2/huffman_impl.h"

namespace zolder::bzip2::detail {

void HuffmanTable::Build(const uint8_t* lengths, unsigned count) {
  if (count < 2) ThrowStructural("empty Huffman tree");
  // Sort by length, then symbol; assign codes from the longest down, packed
  // at the top of a 32-bit word (an over-full set wraps and collides).
  uint16_t order[258];
  std::iota(order, order + count, uint16_t{0});
  std::stable_sort(order, order + count, [&](uint16_t a, uint16_t b) { return lengths[a] < lengths[b]; });
  Code codes[258];
  uint32_t code = 0;
  unsigned length = 32;
  for (unsigned i = count; i-- > 0;) {
    unsigned l = lengths[order[i]];
    if (length > l) length = l;
    codes[i].code = code;
    codes[i].value = order[i];
    code += 0x80000000u >> (length - 1);
  }
  std::sort(codes, codes + count, [](const Code& a, const Code& b) {
    return a.code < b.code || (a.code == b.code && a.value < b.value);
  });
  nodes_.clear();
  nodes_.reserve(count);
  int32_t root = BuildNode(codes, count, 0);
  FillTable(root, 0, 0);
}

// A node splits the codes on the bit at `level`: those with a 0 bit are
// reached with stream bit 1, the others with stream bit 0 (the stored codes
// are the complement of the stream's).
int32_t HuffmanTable::BuildNode(Code* codes, size_t count, unsigned level) {
  for (;;) {
    uint32_t test = uint32_t{1} << (31 - level);
    size_t right = count;
    for (size_t i = 0; i < count; i++) {
      if (codes[i].code & test) {
        right = i;
        break;
      }
    }
    if (right != 0 && right != count) {
      int32_t index = int32_t(nodes_.size());
      nodes_.push_back(Node{{0, 0}});
      int32_t left_ref = right == 1 ? ~int32_t(codes[0].value) : BuildNode(codes, right, level + 1);
      int32_t right_ref =
          count - right == 1 ? ~int32_t(codes[right].value) : BuildNode(codes + right, count - right, level + 1);
      nodes_[size_t(index)].child[1] = left_ref;
      nodes_[size_t(index)].child[0] = right_ref;
      return index;
    }
    if (count < 2) ThrowStructural("empty Huffman tree");
    if (level == 31) ThrowStructural("equal symbols in Huffman tree");
    level++;
  }
}

void HuffmanTable::FillTable(int32_t ref, unsigned depth, uint32_t prefix) {
  if (ref < 0) {
    // A leaf at `depth` bits fills every entry that starts with `prefix`.
    unsigned free_bits = kTableBits - depth;
    uint32_t entry = (uint32_t(~ref) << 8) | depth;
    uint32_t first = prefix << free_bits;
    for (uint32_t i = 0; i < (1u << free_bits); i++) table_[first + i] = entry;
    return;
  }
  if (depth == kTableBits) {
    table_[prefix] = uint32_t(ref) << 8;  // length 0: continue at this node
    return;
  }
  const Node& n = nodes_[size_t(ref)];
  int32_t c0 = n.child[0], c1 = n.child[1];
  FillTable(c0, depth + 1, prefix << 1);
  FillTable(c1, depth + 1, (prefix << 1) | 1);
}

uint32_t HuffmanTable::DecodeSlow(BitReader& br) const {
  int32_t node = 0;
  for (;;) {
    int32_t c = nodes_[size_t(node)].child[br.ReadBit() ? 1 : 0];
    if (c < 0) return uint32_t(~c);
    node = c;
  }
}

}  // namespace zolder::bzip2::detail
