/*
 * Decodes a brotli stream step by step into a circular window and serves the caller from that same
 * memory. Read copies out [tr_pos_, tr_end_) and calls RunStep only when that range is empty;
 * Flush turns newly decoded bytes [rd_, wr_) into the next range. If the buffer fills inside a
 * command, step_state_ and the remaining lengths let the next step continue there. Save and
 * ResumeFrom work at meta-block ends, where the offsets, buffered bits, distance ring and window
 * are all the state that is needed.
 */
#include <algorithm>
#include <cassert>
#include <cstring>

#include "core/io/pipe.h"
#include "vartl/brotli/decoder_impl.h"

namespace vartl::brotli::detail {

namespace {
// A meta-block holds at most 2^24 bytes, so counting down once per symbol cannot bring this to
// zero.
constexpr int64_t kNoSwitch = int64_t(1) << 62;  // a single block type never switches
constexpr size_t kInitialWindow = 4096;
constexpr size_t kReservedWindow = size_t(1) << 24;
}  // namespace

Decoder::Decoder(core::io::Reader& in) : t_(GetTables()) { Reset(in); }

// An input that is a BufferedInput is used directly; any other gets a BufferedReader in front.
// owned_ survives a Reset so that a later stream can reuse it.
void Decoder::SetInput(core::io::Reader& in) {
  in_ = dynamic_cast<core::io::BufferedInput*>(&in);
  if (in_ == nullptr) {
    if (owned_ == nullptr) {
      owned_ = std::make_unique<core::io::BufferedReader>(&in, 4096);
    } else {
      owned_->Reset(&in);
    }
    in_ = owned_.get();
  }
}

// The constructor runs this too, so ResumeFrom only overwrites what a checkpoint holds. The window
// is left alone until StreamHeader knows its size. 4, 11, 15 and 16 are the format's starting
// distances, most recent first.
void Decoder::Reset(core::io::Reader& in) {
  SetInput(in);
  br_.Init(in_, 0, 0, 0);
  input_offset_ = output_offset_ = 0;
  tr_pos_ = tr_end_ = 0;
  blk_len_ = ins_len_ = cpy_len_ = 0;
  last_ = ended_ = closed_ = false;
  err_.reset();
  step_ = Step::kStreamHeader;
  step_state_ = 0;
  size_ = 0;
  wr_ = rd_ = 0;
  full_ = false;
  dists_[0] = 4;
  dists_[1] = 11;
  dists_[2] = 15;
  dists_[3] = 16;
  dist_ = 0;
  dist_zero_ = false;
  word_pos_ = word_end_ = 0;
  on_boundary_ = want_save_ = saved_here_ = false;
}

// Expects a freshly constructed decoder, whose flags and lengths still have their values from
// Reset. Decoding continues at a meta-block header, which brings its own prefix codes, so none
// need restoring. Bytes between rd_ and wr_ go out with the next Flush.
void Decoder::ResumeFrom(Checkpoint&& c) {
  assert(CheckpointFault(c) == nullptr);
  input_offset_ = c.InputOffset;
  output_offset_ = c.OutputOffset;
  br_.Init(in_, c.InputOffset, c.BitReaderBufBits, unsigned(c.BitReaderNumBits));
  for (size_t i = 0; i < std::min<size_t>(4, c.Dists.size()); i++) dists_[i] = c.Dists[i];
  size_ = c.DictSize;
  hist_.Assign(c.DictHist);
  c.DictHist.clear();
  wr_ = c.DictWrPos;
  rd_ = c.DictRdPos;
  full_ = c.DictFull;
  step_ = Step::kBlockHeader;
  step_state_ = 0;
}

void Decoder::InitWindow(int64_t size) {
  size_ = size;
  // With wbits 16 a buffer that starts at 4096 bytes grows to 16384 and then to the full 65520.
  // With wbits 10 the whole window of 1008 bytes is there from the start.
  size_t len = std::max(hist_.capacity(), kInitialWindow);
  len = std::min<size_t>(len, size_t(size));
  // The memory of a window up to the standard largest (16 MiB) is taken at
  // once but left untouched: its pages cost only when the stream reaches
  // them, and growing never copies.
  hist_.Init(len, std::min<size_t>(size_t(size), kReservedWindow));
  wr_ = rd_ = 0;
  full_ = false;
}

// Publishes the new bytes without copying them. Read must drain them before another step runs,
// because after a wrap the next write goes to position 0 and may land on them. A full buffer wraps
// only at the real window size; below that it grows.
void Decoder::Flush() {
  tr_pos_ = size_t(rd_);
  tr_end_ = size_t(wr_);
  rd_ = wr_;
  if (size_t(wr_) == hist_.size()) {
    if (int64_t(hist_.size()) == size_) {
      wr_ = rd_ = 0;
      full_ = true;
    } else {
      // Growing keeps the contents at their places, so [tr_pos_, tr_end_)
      // stays valid.
      hist_.Grow(std::min<size_t>(size_t(size_), hist_.size() * 4), hist_.size());
    }
  }
}

// Throws a stored failure, and closes only a stream that has ended. In the middle of a stream it
// changes nothing and reading can go on. Dropping the undelivered range makes the next Read reach
// the check of closed_.
void Decoder::Close() {
  if (err_ && !closed_) throw *err_;
  if (ended_ || closed_) {
    tr_pos_ = tr_end_;
    closed_ = true;
  }
}

core::io::ReadResult Decoder::Read(core::io::ByteSpan buf) {
  if (buf.empty()) return {0, core::io::ReadStatus::kOk};
  for (;;) {
    // Flushed bytes go out ahead of any other result, so output_offset_ already counts them when
    // kReadyToSave is returned.
    if (tr_pos_ < tr_end_) {
      size_t n = std::min(buf.size(), tr_end_ - tr_pos_);
      std::memcpy(buf.data(), hist_.data() + tr_pos_, n);
      tr_pos_ += n;
      output_offset_ += int64_t(n);
      return {n, core::io::ReadStatus::kOk};
    }
    if (closed_) throw core::io::ErrClosedPipe();
    if (err_) throw *err_;
    if (ended_) return {0, core::io::ReadStatus::kEnd};
    // saved_here_ keeps one boundary from being reported twice: after Save and another WantSave,
    // decoding moves on to the next. The end of the last meta-block is not offered.
    if (on_boundary_ && want_save_ && !last_ && !saved_here_) return {0, core::io::ReadStatus::kReadyToSave};
    try {
      RunStep();
    } catch (const core::Error& e) {
      // Kept, so that later reads throw the same error. Other exceptions pass to the caller
      // without being stored.
      err_ = e;
    } catch (...) {
      br_.Sync();
      input_offset_ = br_.Count();
      throw;
    }
    br_.Sync();
    input_offset_ = br_.Count();
    // Bytes decoded before a failure are still delivered before it.
    if (err_) Flush();
  }
}

std::shared_ptr<Checkpoint> Decoder::Save() {
  if (!on_boundary_ || last_ || err_ || ended_ || closed_ || tr_pos_ < tr_end_) throw NotOnBoundaryError();
  want_save_ = false;
  saved_here_ = true;
  auto c = std::make_shared<Checkpoint>();
  c->InputOffset = input_offset_;
  c->OutputOffset = output_offset_;
  // Val masks off the bits above Bits(), which a refill may leave in the buffer and which
  // CheckpointFault would refuse.
  c->BitReaderBufBits = br_.Val();
  c->BitReaderNumBits = br_.Bits();
  c->Dists.assign(dists_, dists_ + 4);
  c->DictSize = size_;
  c->DictHist.assign(hist_.data(), hist_.data() + hist_.size());
  if (!full_) std::fill(c->DictHist.begin() + wr_, c->DictHist.end(), 0);  // never written
  c->DictWrPos = wr_;
  c->DictRdPos = rd_;
  c->DictFull = full_;
  return c;
}

void Decoder::RunStep() {
  switch (step_) {
    case Step::kStreamHeader:
      StreamHeader();
      break;
    case Step::kBlockHeader:
      BlockHeader();
      break;
    case Step::kRawData:
      RawData();
      break;
    case Step::kCommands:
      Commands();
      break;
  }
}

void Decoder::StreamHeader() {
  // A first bit of 0 means 16. Otherwise n from 1 to 7 gives 18 to 24, and n of 0 leads to m,
  // where 0 gives 17 and 2 to 7 give 10 to 15.
  unsigned wbits = 16;
  if (br_.ReadBits(1)) {
    unsigned n = br_.ReadBits(3);
    if (n != 0) {
      wbits = 17 + n;
    } else {
      unsigned m = br_.ReadBits(3);
      if (m == 1) ThrowCorrupted();  // reserved
      wbits = m == 0 ? 17 : 8 + m;
    }
  }
  InitWindow((int64_t(1) << wbits) - 16);
  step_ = Step::kBlockHeader;
  BlockHeader();
}

// Leaves the previous boundary, then loops over empty and metadata blocks until one with data
// begins or the stream ends. After a last block, continue leads back to the test of last_, which
// checks the padding and flushes what remains.
void Decoder::BlockHeader() {
  on_boundary_ = false;
  saved_here_ = false;
  for (;;) {
    if (last_) {
      if (br_.ReadPads() != 0) ThrowCorrupted();
      ended_ = true;
      Flush();
      return;
    }
    last_ = br_.ReadBits(1) != 0;
    if (last_ && br_.ReadBits(1)) continue;  // empty last meta-block
    unsigned nibbles = br_.ReadBits(2);
    if (nibbles == 3) {
      // Metadata: skipped; no safe point after it.
      if (br_.ReadBits(1)) ThrowCorrupted();
      unsigned skip_bytes = br_.ReadBits(2);
      int64_t len = 0;
      for (unsigned i = 0; i < skip_bytes; i++) {
        unsigned b = br_.ReadBits(8);
        // A length must not be padded with a zero top byte. The bytes 0x34, 0x01 give 0x134, or
        // 308, and the increment below makes that 309 bytes to skip.
        if (i + 1 == skip_bytes && skip_bytes > 1 && b == 0) ThrowCorrupted();
        len |= int64_t(b) << (8 * i);
      }
      if (skip_bytes > 0) len++;
      if (br_.ReadPads() != 0) ThrowCorrupted();
      br_.ReadBytes(nullptr, size_t(len));
      continue;
    }
    // Four to six nibbles hold the length minus one, lowest first: four nibbles of 15 give 65535
    // and so a block of 65536 bytes.
    nibbles += 4;
    int64_t mlen = 0;
    for (unsigned i = 0; i < nibbles; i++) {
      unsigned v = br_.ReadBits(4);
      if (i + 1 == nibbles && nibbles > 4 && v == 0) ThrowCorrupted();
      mlen |= int64_t(v) << (4 * i);
    }
    blk_len_ = mlen + 1;
    if (!last_ && br_.ReadBits(1)) {
      if (br_.ReadPads() != 0) ThrowCorrupted();
      step_ = Step::kRawData;
      return;
    }
    ReadPrefixCodes();
    step_ = Step::kCommands;
    step_state_ = 0;
    return;
  }
}

// Copies stored bytes directly into the window, at most up to the buffer's end in one step;
// blk_len_ keeps what is left for the next.
void Decoder::RawData() {
  int64_t room = int64_t(hist_.size()) - wr_;
  if (room == 0) {
    Flush();
    return;
  }
  int64_t n = std::min(blk_len_, room);
  br_.ReadBytes(hist_.data() + wr_, size_t(n));
  wr_ += n;
  blk_len_ -= n;
  if (blk_len_ == 0) {
    // The last bytes stay between rd and wr; the next flush (or the
    // resumed decoder) delivers them.
    on_boundary_ = true;
    step_ = Step::kBlockHeader;
    return;
  }
  Flush();
}

// Returns 1 to 256. For example n of 1 gives 3 or 4, and n of 7 gives 129 to 256.
unsigned Decoder::ReadCount() {
  if (!br_.ReadBits(1)) return 1;
  unsigned n = br_.ReadBits(3);
  if (n == 0) return 2;
  return (1u << n) + 1 + br_.ReadBits(n);
}

int64_t Decoder::ReadBlockLen(const PrefixDecoder& d) {
  const Range& r = t_.block_len[d.Decode(br_)];
  return int64_t(r.base) + br_.ReadBits(r.bits);
}

void Decoder::ReadTrees(std::vector<PrefixDecoder>& trees, size_t count, unsigned alphabet) {
  // Decoders already in the list stay there, so their tables are reused.
  if (trees.size() < count) trees.resize(count);
  for (size_t i = 0; i < count; i++) ReadPrefixCode(br_, alphabet, trees[i], scratch_);
}

void Decoder::ReadContextMap(std::vector<uint8_t>& map, size_t size, unsigned trees) {
  // With a single tree the map is all zeros and no further bits belong to it.
  map.assign(size, 0);
  if (trees < 2) return;
  unsigned rle_max = br_.ReadBits(1) ? br_.ReadBits(4) + 1 : 0;
  ReadPrefixCode(br_, trees + rle_max, cmap_, scratch_);
  for (size_t i = 0; i < size;) {
    unsigned sym = cmap_.Decode(br_);
    if (sym == 0) {
      map[i++] = 0;
    } else if (sym <= rle_max) {
      // Symbols 1 to rle_max stand for runs of zeros, higher ones for a tree number. With rle_max
      // 3, symbol 3 and its extra bits mean 8 to 15 zeros, and symbol 5 means tree 2.
      size_t reps = (size_t(1) << sym) + br_.ReadBits(sym);
      if (reps > size - i) ThrowCorrupted();
      i += reps;  // already zero
    } else {
      map[i++] = uint8_t(sym - rle_max);
    }
  }
  if (br_.ReadBits(1)) InverseMoveToFront(map.data(), size);
  // Checked after the move-to-front step, which can change the values. The literal and distance
  // loops index their trees with these entries unchecked.
  for (uint8_t v : map) {
    if (v >= trees) ThrowCorrupted();
  }
}

// The reads follow the order of the fields in the stream, and later sizes depend on earlier
// counts. The tables derived at the end serve the decoding loops until the next meta-block.
void Decoder::ReadPrefixCodes() {
  for (BlockDecoder* b : {&lit_blk_, &iac_blk_, &dist_blk_}) {
    b->num_types = ReadCount();
    b->types[0] = 0;
    b->types[1] = 1;
    if (b->num_types >= 2) {
      // Two symbols more than there are types, for the "previous" and "next" shortcuts in
      // BlockSwitch.
      ReadPrefixCode(br_, unsigned(b->num_types) + 2, b->dec_type, scratch_);
      ReadPrefixCode(br_, 26, b->dec_len, scratch_);
      b->type_len = ReadBlockLen(b->dec_len);
    } else {
      b->type_len = kNoSwitch;
    }
  }
  npostfix_ = br_.ReadBits(2);
  ndirect_ = br_.ReadBits(4) << npostfix_;
  cmodes_.resize(size_t(lit_blk_.num_types));
  for (auto& m : cmodes_) m = uint8_t(br_.ReadBits(2));
  unsigned lit_trees = ReadCount();
  ReadContextMap(lit_map_, size_t(64 * lit_blk_.num_types), lit_trees);
  unsigned dist_trees = ReadCount();
  ReadContextMap(dist_map_, size_t(4 * dist_blk_.num_types), dist_trees);
  ReadTrees(lit_blk_.trees, lit_trees, 256);
  ReadTrees(iac_blk_.trees, size_t(iac_blk_.num_types), 704);
  ReadTrees(dist_blk_.trees, dist_trees, 16 + ndirect_ + (48u << npostfix_));
  cmode_ = cmodes_[0];
  lit_map_off_ = 0;
  single_lit_tree_ = lit_trees == 1 && lit_blk_.num_types == 1;
  lit_tables_.resize(lit_trees);
  // Taken after ReadTrees has filled the decoders; the pointers must be collected again for every
  // meta-block.
  for (unsigned i = 0; i < lit_trees; i++) lit_tables_[i] = lit_blk_.trees[i].Table();
  lit_trivial_.resize(size_t(lit_blk_.num_types));
  for (size_t t = 0; t < lit_trivial_.size(); t++) {
    const uint8_t* m = lit_map_.data() + 64 * t;
    // The tree shared by all 64 contexts of a block type, or -1 if they differ. int16_t keeps tree
    // 255 apart from -1.
    lit_trivial_[t] = std::all_of(m, m + 64, [&](uint8_t v) { return v == m[0]; }) ? int16_t(m[0]) : int16_t(-1);
  }
  dist_map_off_ = 0;
}

// Symbol 0 returns to the previous type, 1 goes to the next one with wrap-around, and others name
// type sym - 2. With three types and current type 2, symbol 1 gives type 0. Callers run this when
// type_len is 0 and then count the new length down themselves.
void Decoder::BlockSwitch(BlockDecoder& b) {
  unsigned sym = b.dec_type.Decode(br_);
  unsigned type;
  if (sym == 0) {
    type = b.types[1];
  } else if (sym == 1) {
    type = unsigned((b.types[0] + 1) % b.num_types);
  } else {
    type = sym - 2;
  }
  if (type >= b.num_types) ThrowCorrupted();
  b.types[1] = b.types[0];
  b.types[0] = uint8_t(type);
  b.type_len = ReadBlockLen(b.dec_len);
}

// step_state_ tells where to continue: 0 starts a command, 1 inserts literals, 2 copies from the
// window, 3 copies a dictionary word. A return in the middle means that the buffer was flushed;
// the state stays, so the next step picks up the same part.
void Decoder::Commands() {
  for (;;) {
    switch (step_state_) {
      case 0: {
        if (blk_len_ == 0) {
          Flush();
          on_boundary_ = true;
          step_ = Step::kBlockHeader;
          return;
        }
        FastCommands();
        if (step_state_ != 0 || blk_len_ == 0) continue;  // it stopped inside a command, or at the end
        if (iac_blk_.type_len == 0) BlockSwitch(iac_blk_);
        iac_blk_.type_len--;
        unsigned sym = iac_blk_.trees[iac_blk_.types[0]].Decode(br_);
        const Tables::Iac& cell = t_.iac[sym];
        const Range& ir = t_.insert_len[cell.insert];
        const Range& cr = t_.copy_len[cell.copy];
        ins_len_ = int64_t(ir.base) + br_.ReadBits(ir.bits);
        cpy_len_ = int64_t(cr.base) + br_.ReadBits(cr.bits);
        dist_zero_ = cell.implicit_distance;
        // Checked here so that Literals cannot take blk_len_ below zero. Distance and BuildWord do
        // the same for the copy part.
        if (ins_len_ > blk_len_) ThrowCorrupted();
        step_state_ = 1;
        [[fallthrough]];
      }
      case 1:
        if (!Literals()) return;
        if (blk_len_ == 0) {
          step_state_ = 0;  // no copy part
          continue;
        }
        Distance();
        continue;
      case 2:
        if (!CopyFromWindow()) return;
        step_state_ = 0;
        continue;
      case 3:
        if (!CopyWord()) return;
        step_state_ = 0;
        continue;
    }
  }
}

// Inserts the command's literals; false when the buffer filled first (the
// window is then flushed and the step ends).
bool Decoder::Literals() {
  while (ins_len_ > 0) {
    int64_t room = int64_t(hist_.size()) - wr_;
    if (room == 0) {
      Flush();
      return false;
    }
    int64_t n = std::min(ins_len_, room);
    uint8_t* h = hist_.data();
    uint8_t p1, p2;
    // The two bytes before wr, across the wrap; zeros before the start.
    if (wr_ >= 2) {
      p1 = h[wr_ - 1];
      p2 = h[wr_ - 2];
    } else if (wr_ == 1) {
      p1 = h[0];
      p2 = full_ ? h[hist_.size() - 1] : 0;
    } else {
      p1 = full_ ? h[hist_.size() - 1] : 0;
      p2 = full_ ? h[hist_.size() - 2] : 0;
    }
    const uint8_t* lut = t_.context_lut[cmode_];
    const uint8_t* map = lit_map_.data() + lit_map_off_;
    const uint32_t* const* trees = lit_tables_.data();
    uint8_t* __restrict out = h + wr_;
    int64_t i = 0;
    if (single_lit_tree_) {
      // One tree and no block switches: no context to compute.
      const uint32_t* tree = trees[0];
      BitReader::Fast f = br_.Take();
      // One refill leaves at least 56 bits, enough for three codes of the format's longest length,
      // 15. The reader's own Decode finishes the chunk, so the general loop further down finds
      // nothing to do.
      for (; i + 3 <= n && f.end - f.p >= 8; i += 3) {
        if (f.bits < 3 * kMaxCodeLength) f.Refill();
        out[i] = uint8_t(PrefixDecoder::DecodeWith(tree, f));
        out[i + 1] = uint8_t(PrefixDecoder::DecodeWith(tree, f));
        out[i + 2] = uint8_t(PrefixDecoder::DecodeWith(tree, f));
      }
      br_.Put(f);
      for (; i < n; i++) out[i] = uint8_t(lit_blk_.trees[0].Decode(br_));
    }
    // The bit reader's state stays in registers (BitReader::Fast) except
    // around block switches and the slow refill near the end of a view.
    BitReader::Fast f = br_.Take();
    int64_t type_len = lit_blk_.type_len;
    for (; i < n; i++) {
      if (type_len == 0) {
        // BlockSwitch reads through br_, so the local copy goes back first and is taken again
        // afterwards. Otherwise the same bits would be read twice.
        br_.Put(f);
        BlockSwitch(lit_blk_);
        f = br_.Take();
        type_len = lit_blk_.type_len;
        cmode_ = cmodes_[lit_blk_.types[0]];
        lit_map_off_ = size_t(64) * lit_blk_.types[0];
        lut = t_.context_lut[cmode_];
        map = lit_map_.data() + lit_map_off_;
      }
      type_len--;
      // The two halves of the table turn the last two bytes into a context from 0 to 63, and the
      // map gives the tree for it.
      unsigned tree = map[lut[p1] | lut[256 + p2]];
      uint8_t b;
      if (f.bits >= kMaxCodeLength || f.end - f.p >= 8) {
        if (f.bits < kMaxCodeLength) f.Refill();
        b = uint8_t(PrefixDecoder::DecodeWith(trees[tree], f));
      } else {
        br_.Put(f);
        lit_blk_.type_len = type_len;
        b = uint8_t(lit_blk_.trees[tree].Decode(br_));
        f = br_.Take();
      }
      out[i] = b;
      p2 = p1;
      p1 = b;
    }
    lit_blk_.type_len = type_len;
    br_.Put(f);
    wr_ += n;
    ins_len_ -= n;
    blk_len_ -= n;
  }
  return true;
}

// Finds the distance and decides whether the copy comes from the window or the dictionary. Code 0
// and implicit distances repeat the latest one and leave the ring unchanged.
void Decoder::Distance() {
  if (!dist_zero_) {
    if (dist_blk_.type_len == 0) {
      BlockSwitch(dist_blk_);
      dist_map_off_ = size_t(4) * dist_blk_.types[0];
    }
    dist_blk_.type_len--;
    // Copy lengths 2, 3 and 4 have contexts 0, 1 and 2; all longer ones share context 3.
    unsigned ctx = cpy_len_ > 4 ? 3 : unsigned(cpy_len_ - 2);
    unsigned code = dist_blk_.trees[dist_map_[dist_map_off_ + ctx]].Decode(br_);
    if (code == 0) {
      dist_zero_ = true;
      dist_ = dists_[0];
    } else if (code < 16) {
      static const uint8_t kIndex[16] = {0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
      static const int8_t kDelta[16] = {0, 0, 0, 0, -1, 1, -2, 2, -3, 3, -1, 1, -2, 2, -3, 3};
      // Code 5 means the latest distance plus 1. Code 4 subtracts 1, so a latest distance of 1
      // gives 0, which the check below refuses.
      dist_ = dists_[kIndex[code]] + kDelta[code];
    } else if (code < 16 + ndirect_) {
      dist_ = code - 15;
    } else {
      unsigned x = code - ndirect_ - 16;
      unsigned nbits = 1 + (x >> (npostfix_ + 1));
      unsigned hcode = x >> npostfix_;
      unsigned lcode = x & ((1u << npostfix_) - 1);
      // With npostfix_ and ndirect_ both 0, code 16 gives distances 1 to 2, code 17 gives 3 to 4,
      // and code 18, with two extra bits, gives 5 to 8.
      int64_t offset = (int64_t(2 + (hcode & 1)) << nbits) - 4;
      dist_ = ((offset + br_.ReadBits(nbits)) << npostfix_) + lcode + ndirect_ + 1;
    }
  } else {
    dist_ = dists_[0];
  }
  if (dist_ < 1) ThrowCorrupted();
  int64_t max_distance = full_ ? size_ : wr_;
  // A distance beyond the bytes decoded so far names a dictionary word. Such a distance does not
  // enter the ring.
  if (dist_ > max_distance) {
    BuildWord(max_distance);
    step_state_ = 3;
    return;
  }
  if (!dist_zero_) {
    dists_[3] = dists_[2];
    dists_[2] = dists_[1];
    dists_[1] = dists_[0];
    dists_[0] = dist_;
  }
  if (cpy_len_ > blk_len_) ThrowCorrupted();
  step_state_ = 2;
}

// Copies in pieces that end at the buffer's end on either the reading or the writing side, so each
// piece is contiguous. Distance has already limited dist_ to the bytes that exist.
bool Decoder::CopyFromWindow() {
  const int64_t len = int64_t(hist_.size());
  uint8_t* h = hist_.data();
  while (cpy_len_ > 0) {
    int64_t room = len - wr_;
    if (room == 0) {
      Flush();
      return false;
    }
    int64_t n = std::min(cpy_len_, room);
    int64_t src = wr_ - dist_;
    // With len 65520, wr_ 10 and dist_ 100, the source starts at 65430 and this piece is at most
    // 90 bytes.
    if (src < 0) src += len;  // the window has wrapped
    n = std::min(n, len - src);
    uint8_t* dst = h + wr_;
    const uint8_t* from = h + src;
    if (n <= 64 && dist_ >= 16 && wr_ + n + 16 <= len && src + n + 16 <= len) {
      // Short copies (most of them): sixteen bytes at a time, each chunk
      // read before it is written over. The last chunk may run past the
      // copy's end; in a full window those bytes are still history, so
      // they are saved first and put back.
      uint8_t after[16];
      std::memcpy(after, dst + n, 16);
      for (int64_t i = 0; i < n; i += 16) {
        uint8_t w[16];
        std::memcpy(w, from + i, 16);
        std::memcpy(dst + i, w, 16);
      }
      std::memcpy(dst + n, after, 16);
    } else if (dist_ >= n) {
      // memmove, because after a wrap the source can lie just above the target and overlap it.
      std::memmove(dst, from, size_t(n));
    } else if (dist_ == 1) {
      std::memset(dst, *from, size_t(n));
    } else {
      // Overlapping: each chunk repeats the bytes just written.
      for (int64_t done = 0; done < n;) {
        // A chunk of at most dist_ bytes cannot overlap its source: distance 3 and length 8 copy
        // 3, 3 and 2 bytes.
        int64_t k = std::min(dist_, n - done);
        std::memcpy(dst + done, from + done, size_t(k));
        done += k;
      }
    }
    wr_ += n;
    cpy_len_ -= n;
    blk_len_ -= n;
  }
  return true;
}

// Builds the whole transformed word in word_buf_, from which CopyWord can deliver it across
// several flushes.
void Decoder::BuildWord(int64_t max_distance) {
  int64_t wlen = cpy_len_;
  if (wlen < 4 || wlen > 24) ThrowCorrupted();
  int64_t word_id = dist_ - max_distance - 1;
  unsigned nbits = t_.dict_bits[wlen];
  // The low nbits bits pick the word and the rest the transform. With nbits 10, word_id 1030 is
  // word 6 with transform 1.
  int64_t index = word_id & ((int64_t(1) << nbits) - 1);
  int64_t tid = word_id >> nbits;
  if (tid >= 121) ThrowCorrupted();
  const Tables::Transform& tr = t_.transforms[tid];
  const uint8_t* word = t_.dict + t_.dict_offset[wlen] + index * wlen;
  unsigned n = 0;
  std::memcpy(word_buf_, tr.prefix + 1, tr.prefix[0]);
  n += tr.prefix[0];
  unsigned kind = tr.kind;
  // Kinds 1 to 9 drop that many bytes from the end, kinds from 12 on drop kind - 11 from the
  // front. Kind 14 skips 3, so a word of 4 keeps 1 byte.
  unsigned skip = kind >= 12 ? kind - 11 : 0;
  unsigned cut = kind >= 1 && kind <= 9 ? kind : 0;
  // Compared before subtracting, since the unsigned difference would wrap when the word is shorter
  // than the cut.
  unsigned keep = unsigned(wlen) > skip + cut ? unsigned(wlen) - skip - cut : 0;
  std::memcpy(word_buf_ + n, word + skip, keep);
  uint8_t* up = word_buf_ + n;
  n += keep;
  // Uppercasing may touch up to two bytes past the word; the suffix
  // overwrites them, as the format's reference transform does.
  auto to_upper = [](uint8_t* p) -> int {
    // The first byte decides the character's length in the manner of UTF-8; the return value is
    // how far to advance.
    if (p[0] < 0xc0) {
      if (p[0] >= 'a' && p[0] <= 'z') p[0] ^= 32;
      return 1;
    }
    if (p[0] < 0xe0) {
      p[1] ^= 32;
      return 2;
    }
    p[2] ^= 5;
    return 3;
  };
  if (keep > 0 && kind == 10) {
    to_upper(up);
  } else if (kind == 11) {
    for (int left = int(keep); left > 0;) {
      int step = to_upper(up);
      up += step;
      left -= step;
    }
  }
  std::memcpy(word_buf_ + n, tr.suffix + 1, tr.suffix[0]);
  n += tr.suffix[0];
  word_pos_ = 0;
  word_end_ = n;
  // The transform can change the length, so only the finished word can be compared with what the
  // meta-block has left.
  if (int64_t(n) > blk_len_) ThrowCorrupted();
}

bool Decoder::CopyWord() {
  while (word_pos_ < word_end_) {
    int64_t room = int64_t(hist_.size()) - wr_;
    if (room == 0) {
      Flush();
      return false;
    }
    int64_t n = std::min<int64_t>(word_end_ - word_pos_, room);
    std::memcpy(hist_.data() + wr_, word_buf_ + word_pos_, size_t(n));
    wr_ += n;
    word_pos_ += unsigned(n);
    blk_len_ -= n;
  }
  return true;
}

}  // namespace vartl::brotli::detail
