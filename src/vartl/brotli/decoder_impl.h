// The brotli decoder itself (private to vartl/brotli).
//
// Decoding runs in steps; each step produces at most one window buffer of
// new bytes, which Read drains before the next step writes into the window
// again. The window starts at 4096 bytes and grows by four up to the
// stream's window size, so short streams never allocate a full window.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/io/buffer.h"
#include "vartl/brotli/bit_reader_impl.h"
#include "vartl/brotli/brotli.h"
#include "vartl/brotli/prefix_impl.h"
#include "vartl/brotli/tables_impl.h"

namespace vartl::brotli::detail {

struct BlockDecoder {
  int64_t num_types = 1;
  int64_t type_len = 0;  // symbols left in the current block
  uint8_t types[2] = {0, 1};  // current and previous block type
  PrefixDecoder dec_type, dec_len;
  std::vector<PrefixDecoder> trees;
};

// The window buffer. Not zero-filled: bytes at and after the write position
// of a window that has not wrapped are never read (the literal context
// treats them as zeros, and Save writes zeros for them).
class WindowBuffer {
 public:
  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  // Length `len`, contents undefined; keeps the memory when it suffices.
  // `cap` (at least len): the memory to take when new memory is needed, so
  // that Grow up to it moves nothing.
  void Init(size_t len, size_t cap = 0) {
    if (cap_ < len) {
      cap = std::max(cap, len);
      p_ = std::make_unique_for_overwrite<uint8_t[]>(cap);
      cap_ = cap;
    }
    len_ = len;
  }
  // Length `len` > size(), the first `keep` bytes kept in place.
  void Grow(size_t len, size_t keep) {
    if (cap_ < len) {
      auto q = std::make_unique_for_overwrite<uint8_t[]>(len);
      std::memcpy(q.get(), p_.get(), keep);
      p_ = std::move(q);
      cap_ = len;
    }
    len_ = len;
  }
  void Assign(const std::vector<uint8_t>& v) {
    Init(v.size());
    std::memcpy(p_.get(), v.data(), v.size());
  }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t len_ = 0, cap_ = 0;
};

// What makes `c` unfit to resume from, as a fixed text ("negative
// InputOffset", ...); nullptr when it is fit.
const char* CheckpointFault(const Checkpoint& c);

class Decoder final : public Reader {
 public:
  explicit Decoder(core::io::Reader& in);

  void Reset(core::io::Reader& in) override;
  // REQUIRES: CheckpointFault(c) == nullptr. Takes c.DictHist over.
  void ResumeFrom(Checkpoint&& c);

  void Close() override;
  core::io::ReadResult Read(core::io::ByteSpan buf) override;
  std::shared_ptr<Checkpoint> Save() override;
  void WantSave() override { want_save_ = true; }
  int64_t InputOffset() const override { return input_offset_; }

 private:
  enum class Step : uint8_t { kStreamHeader, kBlockHeader, kRawData, kCommands };

  void SetInput(core::io::Reader& in);
  void RunStep();
  void StreamHeader();
  void BlockHeader();
  void RawData();
  void ReadPrefixCodes();
  void ReadContextMap(std::vector<uint8_t>& map, size_t size, unsigned trees);
  void ReadTrees(std::vector<PrefixDecoder>& trees, size_t count, unsigned alphabet);
  unsigned ReadCount();
  int64_t ReadBlockLen(const PrefixDecoder& d);
  void BlockSwitch(BlockDecoder& b);
  void Commands();
  // Whole commands with the hot state in locals (fast.cpp); stops at any
  // edge with the members set for Commands to go on.
  void FastCommands();
  bool Literals();
  void Distance();
  bool CopyFromWindow();
  bool CopyWord();
  void BuildWord(int64_t max_distance);

  // The window.
  void InitWindow(int64_t size);
  void Flush();  // hands [rd, wr) to Read; wraps or grows at the buffer's end

  const Tables& t_;
  core::io::BufferedInput* in_ = nullptr;
  std::unique_ptr<core::io::BufferedReader> owned_;
  BitReader br_;

  int64_t input_offset_ = 0;
  int64_t output_offset_ = 0;
  size_t tr_pos_ = 0, tr_end_ = 0;  // flushed bytes in hist_ not yet delivered
  int64_t blk_len_ = 0, ins_len_ = 0, cpy_len_ = 0;
  bool last_ = false;
  bool ended_ = false;
  bool closed_ = false;
  std::optional<core::Error> err_;
  Step step_ = Step::kStreamHeader;
  int step_state_ = 0;

  int64_t size_ = 0;
  WindowBuffer hist_;
  int64_t wr_ = 0, rd_ = 0;
  bool full_ = false;

  BlockDecoder iac_blk_, lit_blk_, dist_blk_;
  std::vector<uint8_t> lit_map_, dist_map_, cmodes_;
  size_t lit_map_off_ = 0, dist_map_off_ = 0;
  uint8_t cmode_ = 0;
  bool single_lit_tree_ = false;
  std::vector<const uint32_t*> lit_tables_;  // tables of lit_blk_.trees
  // Per literal block type: the one tree every context maps to, or -1.
  std::vector<int16_t> lit_trivial_;
  int64_t dist_ = 0;
  int64_t dists_[4] = {4, 11, 15, 16};
  bool dist_zero_ = false;
  unsigned npostfix_ = 0, ndirect_ = 0;
  uint8_t word_buf_[64] = {};
  unsigned word_pos_ = 0, word_end_ = 0;
  PrefixDecoder scratch_, cmap_;

  bool on_boundary_ = false;
  bool want_save_ = false;
  // Save was served at this boundary: a request made after it waits for
  // the next one, so a caller that asks after every save makes progress.
  bool saved_here_ = false;
};

}  // namespace vartl::brotli::detail
