/*
 * Turns a tar reader's position into a Checkpoint and back. The input passes through a counting
 * layer, so Save can pair the number of bytes taken with the reader's padding and data state.
 * Resume checks a checkpoint, then builds a reader whose count starts at Roffset and whose state
 * is filled from the fields, without reading any input.
 */
#include <limits>

#include "core/record/describe.h"
#include "core/record/variant.h"
#include "tessel/tar/reader_impl.h"

namespace tessel::tar {

VESTORIA_RECORD(CheckpointSparseEntry) {
  FIELD(Offset);
  FIELD(NumBytes);
}

VESTORIA_RECORD(Checkpoint) {
  FIELD(Roffset);
  FIELD(Pad);
  FIELD(CurrType);
  FIELD(RegNb);
  FIELD(SparseSp);
  FIELD(SparsePos);
  FIELD(SparseTotal);
}

void RegisterTypes() {
  // Compares descriptions, not just the name, so only this same type already under the name ends
  // the call early.
  if (core::record::FindVariant("Checkpoint") == &core::record::Describe<Checkpoint>()) return;
  core::record::RegisterVariant<Checkpoint>("Checkpoint");
}

// Counts the bytes the reader takes; it cannot seek, so skipped data is read
// (and counted) too.
class SaverReader::Counting final : public core::io::Reader {
 public:
  Counting(core::io::Reader& r, int64_t count) : r_(&r), count_(count) {}
  size_t Read(core::io::ByteSpan buf) override {
    size_t n = r_->Read(buf);
    count_ += static_cast<int64_t>(n);  // only once the read has returned
    return n;
  }
  int64_t Count() const { return count_; }

 private:
  core::io::Reader* r_;
  int64_t count_;
};

// counter_ is declared before reader_ in the class, so it exists when reader_ borrows it and is
// destroyed after it.
SaverReader::SaverReader(core::io::Reader& input, int64_t count)
    : counter_(std::make_unique<Counting>(input, count)), reader_(*counter_) {}
SaverReader::~SaverReader() = default;

std::unique_ptr<SaverReader> NewSaverReader(core::io::Reader& input) {
  return std::unique_ptr<SaverReader>(new SaverReader(input, 0));
}

std::optional<Header> SaverReader::Next() { return reader_.Next(); }
size_t SaverReader::Read(core::io::ByteSpan buf) { return reader_.Read(buf); }
int64_t SaverReader::SkipHole() { return reader_.SkipHole(); }

// Right after the header of a first entry holding 5 bytes, this gives Roffset 512, RegNb 5 and Pad
// 507.
Checkpoint SaverReader::Save() const {
  const Reader::Rep& rep = *reader_.rep_;
  Checkpoint c;
  c.Roffset = counter_->Count();
  c.Pad = rep.pad;
  c.CurrType = rep.curr.kind;
  if (rep.curr.kind != kCurrNone) c.RegNb = rep.curr.nb;
  if (rep.curr.kind == kCurrSparse) {
    c.SparsePos = rep.curr.pos;
    c.SparseTotal = rep.curr.total;
    for (const SparseEntry& e : rep.curr.sp) c.SparseSp.push_back({e.offset, e.num_bytes});
  }
  return c;
}

namespace {

[[noreturn]] void Invalid(std::string_view what) {
  throw core::Errorf("tar: invalid checkpoint: {}", what);
}

void Validate(const Checkpoint& c) {
  if (c.Roffset < 0) Invalid("negative offset");
  if (c.Pad < 0 || c.Pad >= static_cast<int64_t>(kBlockSize)) Invalid("padding outside 0..511");
  if (c.CurrType != kCurrNone && c.CurrType != kCurrRegular && c.CurrType != kCurrSparse) {
    Invalid("unknown data reader type");
  }
  if (c.RegNb < 0) Invalid("negative byte count");
  // The sparse fields go unchecked for other kinds; Resume ignores them there.
  if (c.CurrType != kCurrSparse) return;
  if (c.SparseTotal < 0 || c.SparsePos < 0 || c.SparsePos > c.SparseTotal) {
    Invalid("sparse position outside the file");
  }
  int64_t prev_end = 0;
  for (const CheckpointSparseEntry& e : c.SparseSp) {
    // The order matters: negatives go first, then the limit is tested by subtraction, so the sum
    // below cannot overflow. Offset INT64_MAX with NumBytes 1 stops here. Fragments {5,3} and
    // {4,1} fail because 8 > 4; touching ones pass.
    if (e.Offset < 0 || e.NumBytes < 0 || e.Offset > std::numeric_limits<int64_t>::max() - e.NumBytes ||
        e.Offset + e.NumBytes > c.SparseTotal || prev_end > e.Offset) {
      Invalid("sparse map out of order or past the file's size");
    }
    prev_end = e.Offset + e.NumBytes;
  }
}

}  // namespace

std::unique_ptr<SaverReader> Checkpoint::Resume(core::io::Reader& input) const {
  Validate(*this);
  // Starting at Roffset keeps offsets from later saves relative to the whole archive.
  auto sr = std::unique_ptr<SaverReader>(new SaverReader(input, Roffset));
  Reader::Rep& rep = *sr->reader_.rep_;
  rep.pad = Pad;
  if (CurrType == kCurrRegular || CurrType == kCurrSparse) {
    rep.curr.kind = CurrType;
    rep.curr.nb = RegNb;
  }
  if (CurrType == kCurrSparse) {
    rep.curr.pos = SparsePos;
    rep.curr.total = SparseTotal;
    for (const CheckpointSparseEntry& e : SparseSp) rep.curr.sp.push_back({e.Offset, e.NumBytes});
  }
  return sr;
}

}  // namespace tessel::tar
