// The decoding loop of the inflate decoder: block headers, Huffman blocks,
// stored blocks, the window and the delivery of decoded bytes.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "zolder/flate/inflate_impl.h"

namespace zolder::flate {
namespace {

static_assert(std::endian::native == std::endian::little, "the bit buffer loads little-endian words");

constexpr size_t kWin = static_cast<size_t>(kWindowSize);
constexpr size_t kMaxMatch = 258;

// Order in which the code-length code's lengths are stored (RFC 1951 3.2.7).
constexpr uint8_t kCodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

inline uint64_t Mask(unsigned n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

}  // namespace

Decompressor::Decompressor() : hist_(kWin), lens_(316) {}

void Decompressor::SetInput(core::io::Reader& in) {
  if (auto* b = dynamic_cast<core::io::BufferedInput*>(&in)) {
    in_ = b;
    return;
  }
  if (!owned_) owned_ = std::make_unique<core::io::BufferedReader>(&in, core::io::kDefaultBufferSize);
  else owned_->Reset(&in);
  in_ = owned_.get();
}

void Decompressor::ClearState() {
  view_begin_ = p_ = end_ = nullptr;
  base_ = 0;
  bits_ = 0;
  nb_ = 0;
  woffset_ = 0;
  wr_ = rd_ = 0;
  full_ = false;
  to_read_ = nullptr;
  to_read_len_ = 0;
  step_ = Step::kNextBlock;
  final_ = false;
  on_boundary_ = saved_here_ = false;
  want_save_ = false;
  ended_ = false;
  err_.reset();
  copy_len_ = copy_dist_ = 0;
  hl_ = hd_ = nullptr;
}

void Decompressor::Reset(core::io::Reader& in, core::io::ConstByteSpan dict) {
  SetInput(in);
  ClearState();
  if (hist_.size() < kWin) hist_.assign(kWin, std::byte{0});
  if (dict.size() >= kWin) {
    std::memcpy(hist_.data(), dict.data() + dict.size() - kWin, kWin);
    full_ = true;
  } else if (!dict.empty()) {
    std::memcpy(hist_.data(), dict.data(), dict.size());
    wr_ = rd_ = dict.size();
  }
}

void Decompressor::ResumeFrom(core::io::Reader& in, Checkpoint& c) {
  // What ValidateCheckpoint checks.
  assert(c.DictDecoderHist.size() == size_t(kWindowSize) && c.DictDecoderWrPos >= 0 &&
         c.DictDecoderWrPos <= kWindowSize && c.DictDecoderRdPos >= 0 && c.DictDecoderRdPos <= c.DictDecoderWrPos &&
         c.Nb <= 32 && c.Woffset >= 0 && c.Roffset >= 0);
  SetInput(in);
  ClearState();
  hist_ = std::move(c.DictDecoderHist);
  c.DictDecoderHist.clear();
  wr_ = static_cast<size_t>(c.DictDecoderWrPos);
  rd_ = static_cast<size_t>(c.DictDecoderRdPos);
  full_ = c.DictDecoderFull;
  nb_ = static_cast<unsigned>(c.Nb);
  bits_ = uint64_t{c.B} & Mask(nb_);
  base_ = c.Roffset;
  woffset_ = c.Woffset;
}

// --- input ---

bool Decompressor::NextView() {
  if (view_begin_ != nullptr) {
    size_t used = static_cast<size_t>(p_ - view_begin_);
    in_->Consume(used);
    base_ += static_cast<int64_t>(used);
    view_begin_ = p_ = end_ = nullptr;
  }
  core::io::ConstByteSpan v = in_->Borrow();
  if (v.empty()) return false;
  view_begin_ = p_ = v.data();
  end_ = v.data() + v.size();
  return true;
}

void Decompressor::GiveBack() {
  if (view_begin_ == nullptr) return;
  size_t k = std::min<size_t>(nb_ / 8, static_cast<size_t>(p_ - view_begin_));
  p_ -= k;
  nb_ -= static_cast<unsigned>(8 * k);
  bits_ &= Mask(nb_);
  size_t used = static_cast<size_t>(p_ - view_begin_);
  in_->Consume(used);
  base_ += static_cast<int64_t>(used);
  view_begin_ = p_ = end_ = nullptr;
}

// The bits of the byte at p_ may already sit above nb_ after a word load;
// OR-ing that byte in again leaves them as they are.
bool Decompressor::NeedSlow(unsigned n) {
  while (nb_ < n) {
    if (p_ == end_ && !NextView()) return false;
    bits_ |= static_cast<uint64_t>(*p_++) << nb_;
    nb_ += 8;
  }
  return true;
}

uint32_t Decompressor::TakeBits(unsigned n) {
  if (!NeedSlow(n)) UnexpectedEOF();
  uint32_t v = static_cast<uint32_t>(bits_ & Mask(n));
  Drop(n);
  return v;
}

uint32_t Decompressor::DecodeSlow(const HuffmanTable& t) {
  bool have = NeedSlow(kMaxCodeBits);
  if (!have) bits_ &= Mask(nb_);  // the lookup sees zeros past the end
  uint32_t e = t.Lookup(bits_);
  unsigned len = Entry::Len(e);
  if (len == 0 || Entry::KindOf(e) == Entry::kBad) {
    if (!have) UnexpectedEOF();
    Corrupt();
  }
  if (len > nb_) UnexpectedEOF();
  Drop(len);
  return e;
}

int64_t Decompressor::TakenOffset() const {
  int64_t taken = base_ + (view_begin_ ? p_ - view_begin_ : 0);
  return taken - static_cast<int64_t>(nb_ / 8);
}

int64_t Decompressor::InputOffset() const { return base_ + (view_begin_ ? p_ - view_begin_ : 0); }

void Decompressor::Corrupt() const {
  int64_t off = TakenOffset();
  throw core::Errorf("flate: corrupt input before offset {}", off).WithPayload(CorruptInputError{off});
}

void Decompressor::UnexpectedEOF() { throw core::ErrUnexpectedEOF(); }

// --- delivery ---

core::io::ReadResult Decompressor::Read(core::io::ByteSpan buf) {
  while (true) {
    if (to_read_len_ > 0) {
      size_t n = std::min(buf.size(), to_read_len_);
      std::memcpy(buf.data(), to_read_, n);
      to_read_ += n;
      to_read_len_ -= n;
      woffset_ += static_cast<int64_t>(n);
      if (to_read_len_ == 0 && ended_) return {n, core::io::ReadStatus::kEnd};
      return {n, core::io::ReadStatus::kOk};
    }
    if (err_) throw *err_;
    if (ended_) return {0, core::io::ReadStatus::kEnd};
    if (buf.empty()) return {0, core::io::ReadStatus::kOk};
    if (on_boundary_ && want_save_ && !saved_here_) return {0, core::io::ReadStatus::kReadyToSave};
    try {
      RunStep();
      GiveBack();
    } catch (const core::Error& e) {
      err_ = e;
      try {
        GiveBack();
      } catch (const core::Error&) {
        // The step's own failure, kept in err_, is the one reported.
      }
      copy_len_ = 0;
      if (to_read_len_ == 0) HandOver();
    }
  }
}

void Decompressor::RunStep() {
  switch (step_) {
    case Step::kNextBlock: return NextBlock();
    case Step::kHuffmanBlock: return HuffmanBlock();
    case Step::kCopyData: return CopyData();
  }
}

void Decompressor::HandOver() {
  to_read_ = hist_.data() + rd_;
  to_read_len_ = wr_ - rd_;
  rd_ = wr_;
  if (wr_ == kWin) {
    wr_ = rd_ = 0;
    full_ = true;
  }
}

void Decompressor::FinishBlock() {
  if (final_) {
    HandOver();
    ended_ = true;
  }
  on_boundary_ = true;
  step_ = Step::kNextBlock;
}

std::vector<std::byte> Decompressor::TakeTrailingBytes() {
  std::vector<std::byte> out;
  unsigned pad = nb_ & 7;
  bits_ >>= pad;
  nb_ -= pad;
  while (nb_ >= 8) {
    out.push_back(static_cast<std::byte>(bits_ & 0xFF));
    Drop(8);
  }
  bits_ = 0;
  return out;
}

// --- blocks ---

void Decompressor::NextBlock() {
  on_boundary_ = saved_here_ = false;
  uint32_t h = TakeBits(3);
  final_ = (h & 1) != 0;
  switch (h >> 1) {
    case 0:
      return StoredHeader();
    case 1:
      hl_ = &FixedLitLen();
      hd_ = &FixedDist();
      step_ = Step::kHuffmanBlock;
      return HuffmanBlock();
    case 2:
      ReadHuffman();
      hl_ = &h1_;
      hd_ = &h2_;
      step_ = Step::kHuffmanBlock;
      return HuffmanBlock();
    default:
      Corrupt();
  }
}

void Decompressor::ReadHuffman() {
  if (!NeedSlow(14)) UnexpectedEOF();
  unsigned nlit = 257 + static_cast<unsigned>(bits_ & 0x1F);
  unsigned ndist = 1 + static_cast<unsigned>((bits_ >> 5) & 0x1F);
  unsigned nclen = 4 + static_cast<unsigned>((bits_ >> 10) & 0xF);
  Drop(14);
  if (nlit > 286 || ndist > 30) Corrupt();

  std::array<uint8_t, 19> codebits{};
  for (unsigned i = 0; i < nclen; ++i) codebits[kCodeOrder[i]] = static_cast<uint8_t>(TakeBits(3));
  if (!h1_.Build(codebits, Alphabet::kCodeLen, 7)) Corrupt();

  unsigned n = nlit + ndist;
  for (unsigned i = 0; i < n;) {
    uint32_t sym = Entry::Value(DecodeSlow(h1_));
    if (sym < 16) {
      lens_[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    unsigned rep;
    uint8_t val = 0;
    switch (sym) {
      case 16:
        if (i == 0) Corrupt();
        rep = 3 + TakeBits(2);
        val = lens_[i - 1];
        break;
      case 17:
        rep = 3 + TakeBits(3);
        break;
      case 18:
        rep = 11 + TakeBits(7);
        break;
      default:
        throw core::New("flate: internal error: unexpected length code").WithPayload(
            InternalError{"unexpected length code"});
    }
    if (i + rep > n) Corrupt();
    std::fill_n(lens_.begin() + i, rep, val);
    i += rep;
  }
  std::span<const uint8_t> all(lens_.data(), n);
  if (!h1_.Build(all.first(nlit), Alphabet::kLitLen, HuffmanTable::kMaxPrimaryBits) ||
      !h2_.Build(all.subspan(nlit), Alphabet::kDist, 8)) {
    Corrupt();
  }
}

void Decompressor::StoredHeader() {
  Drop(nb_ & 7);
  uint32_t len = TakeBits(16);
  uint32_t nlen = TakeBits(16);
  if ((len ^ 0xFFFF) != nlen) Corrupt();
  if (len == 0) {
    HandOver();
    return FinishBlock();
  }
  copy_len_ = len;
  step_ = Step::kCopyData;
  CopyData();
}

void Decompressor::CopyData() {
  // Whole bytes already in the bit buffer come first (nb_ is a multiple of 8
  // here).
  while (nb_ >= 8 && copy_len_ > 0 && wr_ < kWin) {
    hist_[wr_++] = static_cast<std::byte>(bits_ & 0xFF);
    Drop(8);
    --copy_len_;
  }
  if (nb_ == 0) bits_ = 0;
  while (copy_len_ > 0 && wr_ < kWin) {
    if (p_ == end_ && !NextView()) UnexpectedEOF();
    size_t n = std::min({copy_len_, kWin - wr_, static_cast<size_t>(end_ - p_)});
    std::memcpy(hist_.data() + wr_, p_, n);
    p_ += n;
    wr_ += n;
    copy_len_ -= n;
  }
  if (wr_ == kWin) {
    HandOver();
    step_ = Step::kCopyData;
    return;
  }
  FinishBlock();
}

// Copies len bytes from dist back. REQUIRES: len <= kWin - wr_, dist within
// the history.
inline void Decompressor::CopyBack(size_t dist, size_t len) {
  std::byte* h = hist_.data();
  size_t src = wr_ >= dist ? wr_ - dist : wr_ + kWin - dist;
  if (src < wr_) {
    if (dist >= len) {
      std::memcpy(h + wr_, h + src, len);
    } else if (dist == 1) {
      std::memset(h + wr_, static_cast<int>(h[src]), len);
    } else {
      // The bytes from src on repeat with period dist, so each pass can copy
      // everything written so far.
      size_t end = wr_ + len;
      while (wr_ < end) {
        size_t n = std::min(end - wr_, wr_ - src);
        std::memcpy(h + wr_, h + src, n);
        wr_ += n;
      }
      return;
    }
    wr_ += len;
    return;
  }
  // The source lies ahead of the write position (older history): it is read
  // before it is overwritten, up to the window's end and then from 0.
  size_t first = std::min(len, kWin - src);
  std::memmove(h + wr_, h + src, first);
  wr_ += first;
  if (first < len) CopyBack(dist, len - first);
}

void Decompressor::HuffmanBlock() {
  if (copy_len_ > 0) {
    size_t n = std::min(copy_len_, kWin - wr_);
    CopyBack(copy_dist_, n);
    copy_len_ -= n;
    if (wr_ == kWin) return HandOver();
  }
  const HuffmanTable& hl = *hl_;
  const HuffmanTable& hd = *hd_;
  std::byte* const h = hist_.data();
  while (true) {
    // Fast loop: eight input bytes at hand and room for the longest match,
    // so one refill serves a whole symbol with its distance (at most 48 bits).
    while (end_ - p_ >= 8 && wr_ <= kWin - kMaxMatch) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      bits_ |= w << nb_;
      p_ += (63 - nb_) >> 3;
      nb_ |= 56;

      uint32_t e = hl.Lookup(bits_);
      uint32_t kind = Entry::KindOf(e);
      if (kind == Entry::kLiteral) {
        h[wr_++] = static_cast<std::byte>(Entry::Value(e));
        Drop(Entry::Len(e));
        // A second literal often fits without a refill.
        e = hl.Lookup(bits_);
        if (Entry::KindOf(e) != Entry::kLiteral) continue;
        h[wr_++] = static_cast<std::byte>(Entry::Value(e));
        Drop(Entry::Len(e));
        continue;
      }
      if (kind == Entry::kLength) {
        Drop(Entry::Len(e));
        unsigned xb = Entry::Extra(e);
        size_t length = Entry::Value(e) + static_cast<size_t>(bits_ & Mask(xb));
        Drop(xb);
        uint32_t d = hd.Lookup(bits_);
        if (Entry::KindOf(d) != Entry::kLiteral || Entry::Len(d) == 0) Corrupt();
        Drop(Entry::Len(d));
        xb = Entry::Extra(d);
        size_t dist = Entry::Value(d) + static_cast<size_t>(bits_ & Mask(xb));
        Drop(xb);
        if (dist > (full_ ? kWin : wr_)) Corrupt();
        CopyBack(dist, length);
        continue;
      }
      if (kind == Entry::kEndOfBlock) {
        Drop(Entry::Len(e));
        return FinishBlock();
      }
      Corrupt();
    }

    // One symbol at a time near the ends of the input and of the window.
    if (wr_ == kWin) return HandOver();
    uint32_t e = DecodeSlow(hl);
    switch (Entry::KindOf(e)) {
      case Entry::kLiteral:
        h[wr_++] = static_cast<std::byte>(Entry::Value(e));
        continue;
      case Entry::kEndOfBlock:
        return FinishBlock();
      case Entry::kLength: {
        size_t length = Entry::Value(e) + TakeBits(Entry::Extra(e));
        uint32_t d = DecodeSlow(hd);
        if (Entry::KindOf(d) != Entry::kLiteral) Corrupt();
        size_t dist = Entry::Value(d) + TakeBits(Entry::Extra(d));
        if (dist > (full_ ? kWin : wr_)) Corrupt();
        size_t n = std::min(length, kWin - wr_);
        CopyBack(dist, n);
        if (n < length) {
          copy_len_ = length - n;
          copy_dist_ = dist;
          return HandOver();
        }
        continue;
      }
      default:
        Corrupt();
    }
  }
}

// --- saving ---

std::shared_ptr<Checkpoint> Decompressor::Save() {
  if (!on_boundary_ || ended_ || err_ || to_read_len_ > 0) throw NotOnBoundaryError();
  want_save_ = false;
  saved_here_ = true;  // a request made now waits for the next safe point
  auto c = std::make_shared<Checkpoint>();
  c->Woffset = woffset_;
  c->Roffset = InputOffset();
  c->B = static_cast<uint32_t>(bits_ & Mask(nb_));
  c->Nb = nb_;
  c->DictDecoderHist.assign(hist_.begin(), hist_.begin() + kWin);
  c->DictDecoderWrPos = static_cast<int64_t>(wr_);
  c->DictDecoderRdPos = static_cast<int64_t>(rd_);
  c->DictDecoderFull = full_;
  return c;
}

void Decompressor::Close() const {
  if (err_) throw *err_;
}

}  // namespace zolder::flate
