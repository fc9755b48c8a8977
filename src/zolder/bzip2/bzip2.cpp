/*
 * Decodes a bzip2 stream, or several joined end to end, and can stop between blocks so that its
 * state can be saved and resumed. Read runs a loop: Deliver unpacks the loaded block into the
 * caller's buffer, and once it yields nothing the block checksum is compared and the next block,
 * end mark or stream header is read. Save works only between blocks, where no block contents need
 * storing. After WantSave, Read stops at the next such point and returns kReadyToSave until Save
 * is called.
 */
#include "zolder/bzip2/bzip2.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "core/io/buffer.h"
#include "core/record/describe.h"
#include "zolder/bzip2/bit_reader_impl.h"
#include "zolder/bzip2/errors_impl.h"
#include "zolder/bzip2/huffman_impl.h"

namespace zolder::bzip2 {

VESTORIA_RECORD(Checkpoint) {
  FIELD(Woffset);
  FIELD(Roffset);
  FIELD(BlockSize);
  FIELD(FileCRC);
  FIELD(BitReaderN);
  FIELD(BitReaderB);
}

void RegisterTypes() {
  if (core::record::FindVariant("bzip2.Checkpoint") == nullptr) {
    core::record::RegisterVariant<Checkpoint>("bzip2.Checkpoint");
  }
}

namespace detail {

[[noreturn]] void ThrowStructural(std::string_view text) {
  throw core::New("bzip2 data invalid: " + std::string(text)).WithPayload(StructuralError{std::string(text)});
}

}  // namespace detail

namespace {

using detail::BitReader;
using detail::HuffmanTable;
using detail::ThrowStructural;

constexpr uint64_t kBlockMagic = 0x314159265359;
constexpr uint64_t kEndMagic = 0x177245385090;
// Above the largest block of 900000 bytes, yet low enough to stop a run's 32-bit sum long before
// it overflows.
constexpr uint32_t kMaxRepeat = 2 * 1024 * 1024;
constexpr unsigned kGroupSize = 50;  // symbols per selector

// CRC-32, polynomial 0x04C11DB7, most significant bit first.
struct CrcTable {
  uint32_t t[256];
  // Entry i is what a top byte of i leaves after eight shifts. For i = 1 the bit falls out on the
  // eighth, so t[1] is the polynomial itself.
  constexpr CrcTable() : t() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
  }
};
constexpr CrcTable kCrc;

class Decoder final : public SaverReader {
 public:
  explicit Decoder(core::io::Reader& in) {
    // A buffered input is used directly, so Sync can give unread bytes back to it; another gets a
    // wrapper that the decoder owns. Either way the decoder keeps a pointer to the input, which
    // must outlive it.
    in_ = dynamic_cast<core::io::BufferedInput*>(&in);
    if (in_ == nullptr) {
      owned_ = std::make_unique<core::io::BufferedReader>(&in, 4096);
      in_ = owned_.get();
    }
    br_.Init(in_, 0, 0, 0);
  }

  // The input must already stand at byte Roffset: nothing is skipped here, the offset only sets
  // the counter. The stream header is not read again, so the block size and the running file
  // checksum come from the checkpoint.
  void ResumeFrom(const Checkpoint& c) {
    br_.Init(in_, c.Roffset, c.BitReaderN, unsigned(c.BitReaderB));
    woffset_ = c.Woffset;
    roffset_ = c.Roffset;
    block_size_ = uint32_t(c.BlockSize);
    file_crc_ = c.FileCRC;
    setup_done_ = true;
    resuming_ = true;
    GrowBlockArray();
  }

  void Close() override {
    if (err_) throw *err_;
  }

  core::io::ReadResult Read(core::io::ByteSpan buf) override {
    if (err_) throw *err_;
    if (eof_) return {0, core::io::ReadStatus::kEnd};
    // An empty buffer must not reach Loop: Deliver would return 0, which Loop takes for the end of
    // the block, and the checksum would be compared too early.
    if (buf.empty()) return {0, core::io::ReadStatus::kOk};
    try {
      core::io::ReadResult r = Loop(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
      br_.Sync();
      return r;
    } catch (const core::Error& e) {
      br_.Sync();
      err_ = e;
      throw;
    }
  }

  std::shared_ptr<Checkpoint> Save() override {
    if (!on_boundary_) throw NotOnBoundaryError();
    want_save_ = false;
    saved_here_ = true;
    auto c = std::make_shared<Checkpoint>();
    c->Woffset = woffset_;
    c->Roffset = roffset_;
    c->BlockSize = int64_t(block_size_);
    c->FileCRC = file_crc_;
    c->BitReaderN = br_.N();
    c->BitReaderB = br_.Bits();
    return c;
  }

  void WantSave() override { want_save_ = true; }

  int64_t InputOffset() const override { return br_.Count(); }

 private:
  core::io::ReadResult Loop(uint8_t* out, size_t cap) {
    if (!setup_done_) {
      if (br_.ReadBits(16) != 0x425A) ThrowStructural("bad magic value");
      ReadHeaderRest();
    }
    for (;;) {
      if (!resuming_) {
        // After a stop for Save the block is still used up, so this returns 0 again and the same
        // checksum is compared once more.
        size_t n = Deliver(out, cap);
        if (n > 0) {
          woffset_ += int64_t(n);
          return {n, core::io::ReadStatus::kOk};
        }
        if (~block_crc_ != want_block_crc_) ThrowStructural("block checksum mismatch");
      }
      if (want_save_ && !saved_here_) {
        // Stop here, on every Read until Save (a request made after Save
        // waits for the next safe point, so a caller that asks after every
        // save still makes progress).
        on_boundary_ = true;
        // Sync comes first because it gives whole unread bytes back, which makes the count exact
        // and leaves fewer than 8 bits for the checkpoint.
        br_.Sync();
        roffset_ = br_.Count();
        return {0, core::io::ReadStatus::kReadyToSave};
      }
      // Bits are consumed from here on and the saved offset no longer fits, so Save has to refuse.
      on_boundary_ = false;
      saved_here_ = false;
      resuming_ = false;
      uint64_t magic = br_.ReadBits64(48);
      if (magic == kBlockMagic) {
        ReadBlock();
        continue;
      }
      if (magic != kEndMagic) ThrowStructural("bad magic value found");
      uint32_t want = br_.ReadBits(32);
      if (want != file_crc_) ThrowStructural("file checksum mismatch");
      // The end mark may finish inside a byte, while a following stream starts at a whole one. No
      // byte there is a normal end; a single byte is a cut-off header.
      br_.Align();
      uint8_t b0, b1;
      if (!br_.TryReadByte(&b0)) {
        eof_ = true;
        return {0, core::io::ReadStatus::kEnd};
      }
      if (!br_.TryReadByte(&b1)) throw core::ErrUnexpectedEOF();
      if (b0 != 0x42 || b1 != 0x5A) ThrowStructural("bad magic value in continuation file");
      ReadHeaderRest();
    }
  }

  void GrowBlockArray() {
    if (tt_size_ < block_size_) {
      tt_ = std::make_unique_for_overwrite<uint32_t[]>(block_size_);
      tt_size_ = block_size_;
    }
  }

  // The stream header after "BZ": "h" and the level digit.
  void ReadHeaderRest() {
    if (br_.ReadBits(8) != 'h') ThrowStructural("non-Huffman entropy encoding");
    uint32_t level = br_.ReadBits(8);
    if (level < '1' || level > '9') ThrowStructural("invalid compression level");
    file_crc_ = 0;
    block_size_ = 100000 * (level - '0');
    GrowBlockArray();
    // Nothing is loaded: the delivery step finds the (empty) block done.
    pre_rle_used_ = pre_rle_len_ = 0;
    repeats_ = 0;
    block_crc_ = ~0u;
    want_block_crc_ = 0;
    resuming_ = false;
    setup_done_ = true;
  }

  void ReadBlock() {
    want_block_crc_ = br_.ReadBits(32);
    block_crc_ = ~0u;
    // The rotation by one bit makes the order of the blocks count, not just their checksums.
    file_crc_ = ((file_crc_ << 1) | (file_crc_ >> 31)) ^ want_block_crc_;
    if (br_.ReadBit()) ThrowStructural("deprecated randomized files");
    uint32_t orig_ptr = br_.ReadBits(24);

    // The symbol map: which byte values the block uses.
    uint8_t seq_to_byte[256];
    unsigned num_in_use = 0;
    // Sixteen bits tell which groups of sixteen values occur, then each such group has sixteen
    // bits of its own. Group 6, bit 1 is 16 * 6 + 1 = 97, 'a'. The map comes out in ascending
    // order.
    uint32_t used = br_.ReadBits(16);
    for (unsigned i = 0; i < 16; i++) {
      if (used & (0x8000u >> i)) {
        uint32_t bits = br_.ReadBits(16);
        for (unsigned j = 0; j < 16; j++) {
          if (bits & (0x8000u >> j)) seq_to_byte[num_in_use++] = uint8_t(16 * i + j);
        }
      }
    }
    if (num_in_use == 0) ThrowStructural("no symbols in input");

    unsigned num_trees = br_.ReadBits(3);
    if (num_trees < 2 || num_trees > 6) ThrowStructural("invalid number of Huffman trees");
    unsigned num_selectors = br_.ReadBits(15);
    if (num_selectors == 0) ThrowStructural("no tree selectors given");
    selectors_.resize(num_selectors);
    // Selectors are places in a move-to-front list, written in unary: with 0, 1, 2 in the list,
    // the bits 110 mean place 2, so tree 2, and the list becomes 2, 0, 1.
    uint8_t tree_mtf[6] = {0, 1, 2, 3, 4, 5};
    for (unsigned i = 0; i < num_selectors; i++) {
      unsigned c = 0;
      while (br_.ReadBit()) {
        if (++c >= num_trees) ThrowStructural("tree index too large");
      }
      uint8_t v = tree_mtf[c];
      std::memmove(tree_mtf + 1, tree_mtf, c);
      tree_mtf[0] = v;
      selectors_[i] = v;
    }

    // Symbols: RUNA, RUNB, the byte values but the first, end of block.
    unsigned num_symbols = num_in_use + 2;
    uint8_t lengths[258];
    for (unsigned t = 0; t < num_trees; t++) {
      // Each length starts from the one before it. A 0 bit ends the symbol, 10 adds one and 11
      // takes one off: from 5, the bits 100 give 6. The range is tested before each bit, so the
      // start value is covered too.
      int length = int(br_.ReadBits(5));
      for (unsigned j = 0; j < num_symbols; j++) {
        for (;;) {
          if (length < 1 || length > int(detail::kMaxCodeLen)) ThrowStructural("Huffman length out of range");
          if (!br_.ReadBit()) break;
          length += br_.ReadBit() ? -1 : 1;
        }
        lengths[j] = uint8_t(length);
      }
      trees_[t].Build(lengths, num_symbols);
    }

    if (selectors_[0] >= num_trees) ThrowStructural("tree selector out of range");
    const HuffmanTable* tree = &trees_[selectors_[0]];
    unsigned selector_index = 1;
    unsigned decoded = 0;

    uint8_t mtf[256];
    std::memcpy(mtf, seq_to_byte, num_in_use);
    uint32_t counts[256] = {};
    uint32_t* tt = tt_.get();
    const uint32_t block_size = block_size_;
    uint32_t pos = 0;
    uint32_t repeat = 0, repeat_power = 0;
    const uint32_t eob = num_symbols - 1;
    for (;;) {
      // Switching before the decode, not after it, means that a block whose end symbol fills its
      // group needs no further selector: 100 symbols use two.
      if (decoded == kGroupSize) {
        if (selector_index >= num_selectors) ThrowStructural("insufficient selector indices for number of symbols");
        if (selectors_[selector_index] >= num_trees) ThrowStructural("tree selector out of range");
        tree = &trees_[selectors_[selector_index++]];
        decoded = 0;
      }
      uint32_t v = tree->Decode(br_);
      decoded++;
      if (v < 2) {
        // Run lengths use the digits 1 and 2 with a doubling place value: RUNA, RUNB is 1 + 4 = 5,
        // and RUNB, RUNA is 2 + 2 = 4.
        if (repeat == 0) repeat_power = 1;
        repeat += repeat_power << v;
        repeat_power <<= 1;
        if (repeat > kMaxRepeat) ThrowStructural("repeat count too large");
        continue;
      }
      // Any other symbol ends the run. This must precede the end-of-block test, or a run at the
      // end of the block would be lost.
      if (repeat > 0) {
        if (repeat > block_size - pos) ThrowStructural("repeats past end of block");
        uint8_t b = mtf[0];
        std::fill(tt + pos, tt + pos + repeat, uint32_t(b));
        pos += repeat;
        counts[b] += repeat;
        repeat = 0;
      }
      if (v == eob) break;
      // Place 0 is expressed by runs, so symbol 2 means place 1.
      unsigned idx = v - 1;
      uint8_t b = mtf[idx];
      std::memmove(mtf + 1, mtf, idx);
      mtf[0] = b;
      if (pos >= block_size) ThrowStructural("data exceeds block size");
      tt[pos++] = b;
      counts[b]++;
    }
    // Also rejects a block without bytes, where pos is 0.
    if (orig_ptr >= pos) ThrowStructural("origPtr out of bounds");

    // Inverse transform: tt[i] keeps its byte in the low 8 bits and gains
    // the index of its successor above them.
    uint32_t sum = 0;
    // Turns each count into the first sorted position of its byte: three a, one b and two n start
    // at 0, 3 and 4.
    for (unsigned i = 0; i < 256; i++) {
      uint32_t c = counts[i];
      counts[i] = sum;
      sum += c;
    }
    // Each slot is hit once, and i stays below 900000, so it fits the 24 bits above the byte.
    for (uint32_t i = 0; i < pos; i++) {
      uint32_t b = tt[i] & 0xff;
      tt[counts[b]++] |= i << 8;
    }
    // Output begins with the successor of this entry, not with the entry itself.
    t_pos_ = tt[orig_ptr] >> 8;
    pre_rle_len_ = pos;
    pre_rle_used_ = 0;
    last_byte_ = -1;
    byte_repeats_ = 0;
    repeats_ = 0;
  }

  // Undoes the initial run-length stage straight into `out`, continuing
  // the block CRC over what it writes.
  size_t Deliver(uint8_t* out, size_t cap) {
    size_t n = 0;
    uint32_t crc = block_crc_;
    const uint32_t* tt = tt_.get();
    uint32_t t_pos = t_pos_;
    uint32_t used = pre_rle_used_;
    const uint32_t len = pre_rle_len_;
    int last = last_byte_;
    uint32_t byte_repeats = byte_repeats_;
    uint32_t repeats = repeats_;
    while (n < cap) {
      // Four equal bytes are followed by a count of further copies: aaaa and 3 stand for seven.
      // Pending copies come before the end test, since the count may be the block's last byte;
      // what does not fit waits in repeats_ for the next call.
      if (repeats > 0) {
        size_t k = std::min<size_t>(repeats, cap - n);
        uint8_t b = uint8_t(last);
        std::memset(out + n, b, k);
        for (size_t i = 0; i < k; i++) crc = (crc << 8) ^ kCrc.t[(crc >> 24) ^ b];
        n += k;
        repeats -= uint32_t(k);
        if (repeats == 0) last = -1;
        continue;
      }
      if (used >= len) break;
      // t_pos stays below len: every entry's upper part indexes the block.
      uint32_t e = tt[t_pos];
      uint8_t b = uint8_t(e);
      t_pos = e >> 8;
      used++;
      if (byte_repeats == 3) {
        repeats = b;
        byte_repeats = 0;
        continue;
      }
      if (last == int(b)) {
        byte_repeats++;
      } else {
        byte_repeats = 0;
      }
      last = b;
      out[n++] = b;
      crc = (crc << 8) ^ kCrc.t[(crc >> 24) ^ b];
    }
    block_crc_ = crc;
    t_pos_ = t_pos;
    pre_rle_used_ = used;
    last_byte_ = last;
    byte_repeats_ = byte_repeats;
    repeats_ = repeats;
    return n;
  }

  core::io::BufferedInput* in_ = nullptr;
  std::unique_ptr<core::io::BufferedReader> owned_;
  BitReader br_;
  std::optional<core::Error> err_;

  uint32_t file_crc_ = 0;
  uint32_t block_crc_ = ~0u;  // running, not yet complemented
  uint32_t want_block_crc_ = 0;
  bool setup_done_ = false;
  bool eof_ = false;
  bool on_boundary_ = false;
  bool want_save_ = false;
  bool resuming_ = false;
  bool saved_here_ = false;  // Save served the safe point the reader stands at
  uint32_t block_size_ = 0;
  int64_t roffset_ = 0;
  int64_t woffset_ = 0;

  // Block array, written before it is read (no need to clear it).
  std::unique_ptr<uint32_t[]> tt_;
  // Entries allocated, which can exceed block_size_ after a joined stream of a lower level.
  uint32_t tt_size_ = 0;
  uint32_t t_pos_ = 0;
  uint32_t pre_rle_len_ = 0;
  uint32_t pre_rle_used_ = 0;
  int last_byte_ = -1;
  uint32_t byte_repeats_ = 0;
  uint32_t repeats_ = 0;

  std::vector<uint8_t> selectors_;
  std::array<HuffmanTable, 6> trees_;
};

[[noreturn]] void Invalid(const std::string& what) { throw core::New("bzip2: invalid checkpoint: " + what); }

}  // namespace

std::unique_ptr<SaverReader> NewSaverReader(core::io::Reader& input) { return std::make_unique<Decoder>(input); }

// Fields are checked before a decoder is built, because BlockSize sizes the block array and the
// bit fields go straight into the bit reader.
std::unique_ptr<SaverReader> Checkpoint::Resume(core::io::Reader& input) const {
  if (Woffset < 0) Invalid("negative Woffset");
  if (Roffset < 0) Invalid("negative Roffset");
  if (BlockSize < 100000 || BlockSize > 900000 || BlockSize % 100000 != 0) Invalid("BlockSize out of range");
  if (BitReaderB > 64) Invalid("BitReaderB above 64");
  // Shifting a 64-bit value by 64 is undefined, so a full buffer skips the shift.
  if (BitReaderB < 64 && (BitReaderN >> BitReaderB) != 0) Invalid("BitReaderN has bits above BitReaderB");
  // Buffered bits come from bytes already counted: Roffset 0 with 3 bits is refused, Roffset 1
  // with 3 bits is accepted.
  if (uint64_t(Roffset) * 8 < BitReaderB) Invalid("more buffered bits than bytes taken");
  auto d = std::make_unique<Decoder>(input);
  d->ResumeFrom(*this);
  return d;
}

}  // namespace zolder::bzip2
