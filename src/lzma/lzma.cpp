/*
 * Decodes a range-coded LZMA stream on demand into a sliding window. The first Read parses the
 * header; each Read then hands out window bytes not yet delivered, and only when there are none
 * does it decode another chunk. A chunk runs on local copies of the position, range and distance
 * registers and writes them back at its end, so the next one resumes there. Input is borrowed view
 * by view and consumed when a view is used up. The window restarts at offset 0 only after
 * everything in it was delivered, so no pending output is overwritten.
 */
#include "lzma/lzma.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/io/buffer.h"
#include "core/io/input.h"
#include "core/io/le.h"
#include "core/io/pipe.h"

namespace lzma {

const core::Error& ErrHeader() {
  static const core::Error err = core::Sentinel("error in lzma header");
  return err;
}

const core::Error& ErrStream() {
  static const core::Error err = core::Sentinel("error in lzma encoded data stream");
  return err;
}

namespace {

// Model sizes of the LZMA format.
constexpr int kNumStates = 12;
constexpr int kNumPosBitsMax = 4;
// Distance slots have separate models for lengths 2, 3, 4 and 5 or more.
constexpr int kNumLenToPosStates = 4;
constexpr int kNumAlignBits = 4;
constexpr uint32_t kStartPosModelIndex = 4;
constexpr uint32_t kEndPosModelIndex = 14;
constexpr uint32_t kNumFullDistances = 1u << (kEndPosModelIndex >> 1);
constexpr uint32_t kMatchMinLen = 2;
constexpr uint32_t kTopValue = 1u << 24;
// Probabilities are fractions of 2048 that a bit is 0, starting at 1024, one half.
constexpr int kNumBitModelTotalBits = 11;
constexpr uint32_t kBitModelTotal = 1u << kNumBitModelTotalBits;
constexpr int kNumMoveBits = 5;
constexpr uint16_t kProbInit = kBitModelTotal / 2;
// One literal context holds 0x100 entries for plain decoding and two further sets of 0x100, chosen
// by the bit of the match byte.
constexpr uint32_t kLiteralCoderSize = 0x300;
constexpr size_t kMinWindow = 4096;
// Output decoded per refill of the window before the caller gets it.
constexpr size_t kChunk = size_t(1) << 20;
// First window allocation; it doubles up to the full size as output grows.
constexpr size_t kFirstWindow = size_t(1) << 16;
constexpr size_t kInputBuffer = size_t(1) << 16;

// The input ran dry inside the range-coded data: a clean, short end.
struct InputEnd {};

// Codes lengths 0 to 271 in three ranges: low gives 0 to 7, mid 8 to 15 and high 16 to 271. The
// callers add the minimum length of 2.
struct LenDecoder {
  uint16_t choice;
  uint16_t choice2;
  uint16_t low[1 << kNumPosBitsMax][8];
  uint16_t mid[1 << kNumPosBitsMax][8];
  uint16_t high[256];
};

// Every member must stay built from uint16_t alone, because Start fills the whole struct as one
// flat array.
struct Models {
  uint16_t is_match[kNumStates << kNumPosBitsMax];
  uint16_t is_rep[kNumStates];
  uint16_t is_rep_g0[kNumStates];
  uint16_t is_rep_g1[kNumStates];
  uint16_t is_rep_g2[kNumStates];
  uint16_t is_rep0_long[kNumStates << kNumPosBitsMax];
  uint16_t pos_slot[kNumLenToPosStates][1 << 6];
  // 114 entries shared by slots 4 to 13. Slot 13 has base 96, so its highest index is 96 - 13 - 1
  // + 31 = 113.
  uint16_t pos_decoders[kNumFullDistances - kEndPosModelIndex];
  uint16_t align[1 << kNumAlignBits];
  LenDecoder len;
  LenDecoder rep_len;
};

class Decoder final : public core::io::ReadCloser {
 public:
  // An input that already lends its buffer is used directly; another kind is wrapped. The wrapper
  // keeps a raw pointer to the input, so it has to go first, both in Close and through the order
  // of the members.
  explicit Decoder(std::unique_ptr<core::io::Reader> input) : owned_(std::move(input)) {
    input_ = dynamic_cast<core::io::BufferedInput*>(owned_.get());
    if (input_ == nullptr) {
      buffered_ = std::make_unique<core::io::BufferedReader>(owned_.get(), kInputBuffer);
      input_ = buffered_.get();
    }
  }

  size_t Read(core::io::ByteSpan out) override;
  void Close() override {
    closed_ = true;
    window_.clear();
    window_.shrink_to_fit();
    literals_.clear();
    literals_.shrink_to_fit();
    buffered_.reset();
    owned_.reset();
    input_ = nullptr;
  }

 private:
  // Range decoder registers, copied into locals for the hot loop.
  struct Rc {
    uint32_t range;
    uint32_t code;
    const uint8_t* p;
    const uint8_t* end;
  };

  void Start();
  // Reads up to buf.size() bytes of the header area; returns the count.
  size_t ReadRaw(uint8_t* buf, size_t n);
  void Refill(Rc& rc);
  void Grow();
  // Decodes until the window position reaches limit or the stream ends.
  void DecodeChunk(size_t limit);

  std::unique_ptr<core::io::Reader> owned_;
  std::unique_ptr<core::io::BufferedReader> buffered_;
  core::io::BufferedInput* input_ = nullptr;
  // Bytes of the current borrowed view that are used (Consume'd at refill).
  const uint8_t* borrow_begin_ = nullptr;
  const uint8_t* in_p_ = nullptr;
  const uint8_t* in_end_ = nullptr;

  bool started_ = false;
  bool finished_ = false;
  bool closed_ = false;
  std::optional<core::Error> err_;

  uint32_t lc_ = 0;
  uint32_t lp_mask_ = 0;
  uint32_t pb_mask_ = 0;
  // Distances are stored minus one, so a valid rep0 is below this value; a dictionary size of 0
  // counts as 1.
  uint32_t dict_size_check_ = 1;
  int64_t unpack_size_ = -1;

  uint32_t range_ = 0xFFFFFFFF;
  uint32_t code_ = 0;
  uint32_t state_ = 0;
  uint32_t rep0_ = 0, rep1_ = 0, rep2_ = 0, rep3_ = 0;
  // Bytes of a match still to copy when a chunk ended inside it.
  uint32_t pending_ = 0;

  Models m_{};
  std::vector<uint16_t> literals_;

  std::vector<uint8_t> window_;  // size() is the current capacity
  size_t win_size_ = 0;          // capacity once fully grown; wraps there
  size_t pos_ = 0;               // next write position
  size_t stream_pos_ = 0;        // first byte not yet delivered
  uint64_t total_ = 0;           // bytes decoded so far
};

// Joins a header that is split over several borrowed views. A count below n means that the input
// ended.
size_t Decoder::ReadRaw(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    core::io::ConstByteSpan view = input_->Borrow();
    if (view.empty()) break;
    size_t take = std::min(view.size(), n - got);
    std::memcpy(buf + got, view.data(), take);
    input_->Consume(take);
    got += take;
  }
  return got;
}

void Decoder::Start() {
  started_ = true;
  uint8_t header[kHeaderSize];
  size_t got = ReadRaw(header, kHeaderSize);
  if (got == 0) {
    finished_ = true;
    return;
  }
  if (got < kHeaderSize) throw core::ErrUnexpectedEOF();
  // The byte packs (pb * 5 + lp) * 9 + lc. For example 93 gives lc 3, lp 0 and pb 2; the largest
  // valid value, 224, gives 8, 4 and 4.
  uint32_t props = header[0];
  if (props >= 9 * 5 * 5) throw ErrHeader();
  lc_ = props % 9;
  uint32_t lp = (props / 9) % 5;
  uint32_t pb = props / 45;
  lp_mask_ = (1u << lp) - 1;
  pb_mask_ = (1u << pb) - 1;
  uint32_t dict = core::io::Le32(header + 1);
  unpack_size_ = int64_t(core::io::Le64(header + 5));
  dict_size_check_ = std::max<uint32_t>(dict, 1);

  // A match never reaches further back than the bytes decoded, so a known
  // size bounds the window as well as the dictionary does.
  uint64_t win = std::max<uint64_t>(dict, kMinWindow);
  if (unpack_size_ >= 0) win = std::min<uint64_t>(win, std::max<uint64_t>(uint64_t(unpack_size_), kMinWindow));
  // Tested after the size bound, so a huge dictionary passes when the declared output is small: a
  // size of 1000 needs just 4096 bytes.
  if (win > kMaxDictSize) {
    throw core::Errorf("lzma: dictionary size {} is above the limit of {} bytes", dict, kMaxDictSize);
  }
  win_size_ = size_t(win);

  uint8_t init[5];
  got = ReadRaw(init, 5);
  if (got == 0) {
    finished_ = true;
    return;
  }
  if (got < 5) throw core::ErrUnexpectedEOF();
  code_ = uint32_t(init[1]) << 24 | uint32_t(init[2]) << 16 | uint32_t(init[3]) << 8 | uint32_t(init[4]);
  range_ = 0xFFFFFFFF;

  uint16_t* models = reinterpret_cast<uint16_t*>(&m_);
  std::fill(models, models + sizeof(Models) / sizeof(uint16_t), kProbInit);
  literals_.assign(size_t(kLiteralCoderSize) << (lc_ + lp), kProbInit);

  window_.resize(std::min(win_size_, kFirstWindow));
  // Set after the five start bytes were read, so an empty stream cut inside them still reports an
  // unexpected end.
  if (unpack_size_ == 0) finished_ = true;
}

// Gives back the used part of the old view before borrowing the next. On the first call both
// pointers are null and nothing is consumed. No pointer from the old view may be kept across this
// call.
void Decoder::Refill(Rc& rc) {
  input_->Consume(size_t(rc.p - borrow_begin_));
  borrow_begin_ = rc.p = rc.end = nullptr;
  core::io::ConstByteSpan view = input_->Borrow();
  if (view.empty()) throw InputEnd{};
  borrow_begin_ = rc.p = reinterpret_cast<const uint8_t*>(view.data());
  rc.end = rc.p + view.size();
}

// Doubling keeps the bytes at their offsets, which is enough because the window has not wrapped
// before it reaches full size. The buffer may move, so DecodeChunk fetches its pointer anew.
void Decoder::Grow() {
  size_t next = std::min(win_size_, window_.size() * 2);
  window_.resize(next);
}

// For a non-empty buffer, 0 means the end of the output. A call may return fewer bytes than asked,
// since it delivers what is ready before decoding more.
size_t Decoder::Read(core::io::ByteSpan out) {
  if (closed_) throw core::io::ErrClosedPipe();
  if (err_) throw *err_;
  if (out.empty()) return 0;
  try {
    if (!started_) {
      // The header is read straight from the input; the range decoder
      // borrows afterwards.
      Start();
      // Empty pointers make the first byte request go through Refill.
      in_p_ = in_end_ = borrow_begin_ = nullptr;
    }
    for (;;) {
      if (stream_pos_ < pos_) {
        size_t n = std::min(out.size(), pos_ - stream_pos_);
        std::memcpy(out.data(), window_.data() + stream_pos_, n);
        stream_pos_ += n;
        return n;
      }
      if (finished_) return 0;
      // Everything up to pos_ was delivered at this point, so wrapping loses no output; the old
      // bytes stay in place as history for matches.
      if (pos_ == window_.size()) {
        if (window_.size() < win_size_) {
          Grow();
        } else {
          pos_ = stream_pos_ = 0;
        }
      }
      DecodeChunk(std::min(window_.size(), pos_ + kChunk));
    }
  } catch (const core::Error& e) {
    err_ = e;
    throw;
  }
}

void Decoder::DecodeChunk(size_t limit) {
  Rc rc{range_, code_, in_p_, in_end_};
  uint8_t* win = window_.data();
  const size_t win_size = win_size_;
  const bool wrapped_ok = window_.size() == win_size_;
  size_t pos = pos_;
  uint64_t total = total_;
  uint32_t state = state_;
  uint32_t rep0 = rep0_, rep1 = rep1_, rep2 = rep2_, rep3 = rep3_;
  uint16_t* lits = literals_.data();
  const uint64_t unpack = unpack_size_ < 0 ? UINT64_MAX : uint64_t(unpack_size_);

  auto next_byte = [&]() -> uint32_t {
    if (rc.p == rc.end) [[unlikely]]
      Refill(rc);
    return *rc.p++;
  };
  // Keeps range at 2^24 or more before each bit, so that the split below has enough precision.
  auto normalize = [&] {
    if (rc.range < kTopValue) {
      rc.range <<= 8;
      rc.code = (rc.code << 8) | next_byte();
    }
  };
  auto bit = [&](uint16_t& prob) -> uint32_t {
    normalize();
    // Splits the range in proportion to the probability. With range 0xFFFFFFFF and prob 1024,
    // bound is 0x7FFFFC00; a 0 then moves prob to 1056 and a 1 to 992. The shifts keep prob within
    // 31 to 2017, so neither part is ever empty.
    uint32_t bound = (rc.range >> kNumBitModelTotalBits) * prob;
    if (rc.code < bound) {
      rc.range = bound;
      prob = uint16_t(prob + ((kBitModelTotal - prob) >> kNumMoveBits));
      return 0;
    }
    rc.range -= bound;
    rc.code -= bound;
    prob = uint16_t(prob - (prob >> kNumMoveBits));
    return 1;
  };
  // The leading 1 in m marks the depth and makes m the index of the tree node. Bits 1, 0, 1 take m
  // through 3, 6 and 13, and 13 - 8 gives 5.
  auto tree = [&](uint16_t* probs, int bits) -> uint32_t {
    uint32_t m = 1;
    for (int i = 0; i < bits; i++) m = (m << 1) | bit(probs[m]);
    return m - (1u << bits);
  };
  // Walks the same kind of tree, but the first bit read is the lowest of the result: 1, 1, 0 gives
  // 3.
  auto reverse_tree = [&](uint16_t* probs, int bits) -> uint32_t {
    uint32_t m = 1, sym = 0;
    for (int i = 0; i < bits; i++) {
      uint32_t b = bit(probs[m]);
      m = (m << 1) | b;
      sym |= b << i;
    }
    return sym;
  };
  // Reads bits of equal probability without a model or a branch. With the halved range 0x40000000
  // and code 0x50000000, t is 0, code drops to 0x10000000 and the bit is 1.
  auto direct = [&](int bits) -> uint32_t {
    uint32_t res = 0;
    for (int i = 0; i < bits; i++) {
      normalize();
      rc.range >>= 1;
      uint32_t t = (rc.code - rc.range) >> 31;  // 1 when code < range
      rc.code -= rc.range & (t - 1);
      res = (res << 1) | (1 - t);
    }
    return res;
  };
  auto length = [&](LenDecoder& d, uint32_t pos_state) -> uint32_t {
    if (bit(d.choice) == 0) return tree(d.low[pos_state], 3);
    if (bit(d.choice2) == 0) return 8 + tree(d.mid[pos_state], 3);
    return 16 + tree(d.high, 8);
  };
  // Copies up to n bytes of the match at rep0; returns what did not fit.
  auto copy = [&](uint32_t n) -> uint32_t {
    // A match that runs past the declared size is cut there; just the part beyond the chunk limit
    // is returned as pending.
    uint64_t left_total = unpack - total;
    if (n > left_total) n = uint32_t(left_total);
    size_t room = limit - pos;
    uint32_t now = uint32_t(std::min<size_t>(n, room));
    size_t src = pos >= size_t(rep0) + 1 ? pos - rep0 - 1 : pos + win_size - rep0 - 1;
    // One block move when source and destination neither overlap nor wrap.
    if (size_t(rep0) + 1 >= now && src + now <= win_size && (src + now <= pos || src >= pos + now)) {
      std::memcpy(win + pos, win + src, now);
      pos += now;
      total += now;
      return n - now;
    }
    // Byte by byte, an overlapping match reads what it has just written: rep0 = 0 repeats the last
    // byte. Only src can wrap, since pos stops at limit.
    for (uint32_t i = 0; i < now; i++) {
      win[pos++] = win[src++];
      if (src == win_size) src = 0;
    }
    total += now;
    return n - now;
  };

  try {
    // A match left over from the last chunk comes before any new symbol; rep0 still holds its
    // distance.
    if (pending_ > 0) {
      pending_ = copy(pending_);
      if (total == unpack) finished_ = true;
    }
    while (pos < limit && pending_ == 0 && !finished_) {
      // Literals do not set finished_ themselves, so this stops at the declared size before
      // another bit is read.
      if (total >= unpack) {
        finished_ = true;
        break;
      }
      uint32_t pos_state = uint32_t(total) & pb_mask_;
      if (bit(m_.is_match[(state << kNumPosBitsMax) + pos_state]) == 0) {
        // At position 0 of a wrapped window the previous byte is the last one in the window.
        uint32_t prev = total > 0 ? win[pos > 0 ? pos - 1 : win_size - 1] : 0;
        uint16_t* probs =
            lits + kLiteralCoderSize * (((uint32_t(total) & lp_mask_) << lc_) + (prev >> (8 - lc_)));
        uint32_t sym = 1;
        // States from 7 up mean that the last symbol was a match. The byte at rep0 then guides the
        // literal until the first bit that differs.
        if (state < 7) {
          do sym = (sym << 1) | bit(probs[sym]);
          while (sym < 0x100);
        } else {
          size_t src = pos >= size_t(rep0) + 1 ? pos - rep0 - 1 : pos + win_size - rep0 - 1;
          uint32_t match_byte = win[src];
          do {
            uint32_t match_bit = (match_byte >> 7) & 1;
            match_byte <<= 1;
            uint32_t b = bit(probs[0x100 + (match_bit << 8) + sym]);
            sym = (sym << 1) | b;
            if (match_bit != b) {
              while (sym < 0x100) sym = (sym << 1) | bit(probs[sym]);
              break;
            }
          } while (sym < 0x100);
        }
        win[pos++] = uint8_t(sym);
        total++;
        state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
        continue;
      }
      uint32_t len;
      if (bit(m_.is_rep[state]) == 1) {
        len = 0;
        if (bit(m_.is_rep_g0[state]) == 0) {
          if (bit(m_.is_rep0_long[(state << kNumPosBitsMax) + pos_state]) == 0) {
            state = state < 7 ? 9 : 11;
            len = 1;
          }
        } else {
          // Moves the chosen distance to the front and keeps the order of the others: picking rep2
          // from a, b, c, d leaves c, a, b, d.
          uint32_t dist;
          if (bit(m_.is_rep_g1[state]) == 0) {
            dist = rep1;
          } else {
            if (bit(m_.is_rep_g2[state]) == 0) {
              dist = rep2;
            } else {
              dist = rep3;
              rep3 = rep2;
            }
            rep2 = rep1;
          }
          rep1 = rep0;
          rep0 = dist;
        }
        if (len == 0) {
          len = length(m_.rep_len, pos_state) + kMatchMinLen;
          state = state < 7 ? 8 : 11;
        }
      } else {
        rep3 = rep2;
        rep2 = rep1;
        rep1 = rep0;
        len = kMatchMinLen + length(m_.len, pos_state);
        state = state < 7 ? 7 : 10;
        uint32_t slot = tree(m_.pos_slot[std::min<uint32_t>(len - kMatchMinLen, kNumLenToPosStates - 1)], 6);
        // Slots 0 to 3 are the distance itself. Higher slots give the top two bits and a count of
        // lower bits: slot 10 starts at 32 and adds 4 bits, for 32 to 47.
        if (slot >= kStartPosModelIndex) {
          int num_direct = int(slot >> 1) - 1;
          rep0 = (2 | (slot & 1)) << num_direct;
          if (slot < kEndPosModelIndex) {
            rep0 += reverse_tree(m_.pos_decoders + rep0 - slot - 1, num_direct);
          } else {
            // From slot 14 on, the middle bits are direct and the last four are modelled. Slot 14
            // covers 128 to 191.
            rep0 += direct(num_direct - kNumAlignBits) << kNumAlignBits;
            rep0 += reverse_tree(m_.align, kNumAlignBits);
            if (int32_t(rep0) < 0) {
              // All 32 bits set is the end marker, not a distance.
              if (rep0 == 0xFFFFFFFF) {
                finished_ = true;
                break;
              }
              throw ErrStream();
            }
          }
        } else {
          rep0 = slot;
        }
      }
      if (uint64_t(rep0) >= total || rep0 >= dict_size_check_ || (!wrapped_ok && rep0 >= pos)) {
        // The last test cannot fail for a sound stream: until the window is
        // full-sized, pos equals total.
        throw ErrStream();
      }
      pending_ = copy(len);
      if (total == unpack) finished_ = true;
    }
  } catch (const InputEnd&) {
    finished_ = true;
  }
  // Also reached after InputEnd, but not after a core::Error, which Read stores so that decoding
  // never resumes.
  pos_ = pos;
  total_ = total;
  state_ = state;
  rep0_ = rep0;
  rep1_ = rep1;
  rep2_ = rep2;
  rep3_ = rep3;
  range_ = rc.range;
  code_ = rc.code;
  in_p_ = rc.p;
  in_end_ = rc.end;
}

}  // namespace

std::unique_ptr<core::io::ReadCloser> NewReader(std::unique_ptr<core::io::Reader> input) {
  return std::make_unique<Decoder>(std::move(input));
}

}  // namespace lzma
