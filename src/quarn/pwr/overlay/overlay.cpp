/*
 * Turns a new file into SKIP and FRESH operations against an old file, and plays such a list back.
 * Written bytes collect in buf_ until a window is full; the window is then compared with as many
 * bytes read from the old file, and its long equal runs become SKIPs. The read offset grows with
 * each operation, the overlay offset with the bytes written out. In the other direction Walk reads
 * and checks the operations for both Patch and Check.
 */
#include "quarn/pwr/overlay/overlay.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <protozero/exception.hpp>
#include <protozero/pbf_reader.hpp>
#include <protozero/pbf_writer.hpp>
#include <vector>

#include "core/error.h"
#include "quarn/pwr/overlay/runs.h"
#include "quarn/wire/read_context.h"
#include "quarn/wire/write_context.h"

namespace quarn::pwr::overlay {

std::string ToString(OverlayOpType t) {
  switch (t) {
    case OverlayOpType::SKIP: return "SKIP";
    case OverlayOpType::FRESH: return "FRESH";
    case OverlayOpType::HEY_YOU_DID_IT: return "HEY_YOU_DID_IT";
  }
  return fmt::format("{}", static_cast<int32_t>(t));
}

namespace {

// Runs on_field for each field and turns protozero's exceptions into core errors that name the
// message. The callback must read or skip the field's value, because next() expects the previous
// one to be consumed.
template <class Fn>
void DecodeWith(std::string_view data, std::string_view name, Fn&& on_field) {
  try {
    protozero::pbf_reader r(data.data(), data.size());
    while (r.next()) on_field(r);
  } catch (const protozero::exception& e) {
    throw core::Errorf("proto: cannot parse invalid wire-format data ({}: {})", name, e.what());
  }
}

}  // namespace

void OverlayHeader::Decode(std::string_view data) {
  // The fields are walked although none is kept, so malformed bytes still raise an error.
  DecodeWith(data, Name(), [](protozero::pbf_reader& r) { r.skip(); });
}

void OverlayOp::Reset() {
  Type = OverlayOpType::SKIP;
  Len = 0;
  Data.clear();
}

// Fields at their default value are left out, so a SKIP carries no type at all: a SKIP of 10000 is
// just 10 90 4e, the tag of field 2 and the varint.
void OverlayOp::Encode(std::string& out) const {
  protozero::pbf_writer w(out);
  if (Type != OverlayOpType::SKIP) w.add_enum(1, static_cast<int32_t>(Type));
  if (Len != 0) w.add_int64(2, Len);
  if (!Data.empty()) w.add_bytes(3, reinterpret_cast<const char*>(Data.data()), Data.size());
}

// Sets only the fields that occur in `data`; the others keep what the op held, so a reused op must
// be Reset first. A known field number with an unexpected wire type is skipped like an unknown
// field.
void OverlayOp::Decode(std::string_view data) {
  DecodeWith(data, Name(), [&](protozero::pbf_reader& r) {
    using protozero::pbf_wire_type;
    if (r.tag() == 1 && r.wire_type() == pbf_wire_type::varint) {
      Type = static_cast<OverlayOpType>(static_cast<int32_t>(r.get_uint64()));
    } else if (r.tag() == 2 && r.wire_type() == pbf_wire_type::varint) {
      Len = static_cast<int64_t>(r.get_uint64());
    } else if (r.tag() == 3 && r.wire_type() == pbf_wire_type::length_delimited) {
      auto v = r.get_view();
      auto* p = reinterpret_cast<const std::byte*>(v.data());
      Data.assign(p, p + v.size());
    } else {
      r.skip();
    }
  });
}

std::string OverlayOp::ToString() const {
  std::string s;
  auto put = [&](std::string_view k, const std::string& v) {
    if (!s.empty()) s += ' ';
    s += fmt::format("{}:{}", k, v);
  };
  if (Type != OverlayOpType::SKIP) put("type", overlay::ToString(Type));
  if (Len != 0) put("len", fmt::format("{}", Len));
  if (!Data.empty()) put("data", fmt::format("<{} bytes>", Data.size()));
  return s;
}

namespace {

// Counts what reaches the overlay output, from the overlay offset on.
class CountingWriter final : public core::io::Writer {
 public:
  CountingWriter(core::io::Writer& w, int64_t start) : w_(&w), count_(start) {}
  void Write(core::io::ConstByteSpan data) override {
    w_->Write(data);
    // Counted after the write returns, so a write that throws adds nothing.
    count_ += static_cast<int64_t>(data.size());
  }
  int64_t Count() const { return count_; }

 private:
  core::io::Writer* w_;
  int64_t count_;
};

class Writer final : public OverlayWriter {
 public:
  Writer(core::io::Reader& old, int64_t read_offset, core::io::Writer& out, int64_t overlay_offset)
      : cw_(out, overlay_offset),
        old_(&old),
        readOffset_(read_offset),
        wctx_(cw_),
        // Not initialised: only bytes just read from the old file are compared.
        rbuf_(new std::byte[kWindowSize]) {
    buf_.reserve(kWindowSize);
  }

  void Start() {
    wctx_.WriteMagic(wire::kOverlayMagic);
    wctx_.WriteMessage(OverlayHeader{});
  }

  void Write(core::io::ConstByteSpan data) override {
    Check();
    Guard([&] {
      // With 100000 bytes buffered and 50000 arriving, 31072 fill the window, it is compared, and
      // the other 18928 are buffered. Data that fills the window exactly stays buffered until the
      // next non-empty write or a flush.
      while (data.size() > kWindowSize - buf_.size()) {
        // More than a window arrives and nothing is waiting, so it is compared straight from the
        // caller's memory without a copy, including a short last window.
        if (buf_.empty()) {
          Process(data);
          return;
        }
        size_t take = kWindowSize - buf_.size();
        buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
        data = data.subspan(take);
        Process(buf_);
        buf_.clear();
      }
      buf_.insert(buf_.end(), data.begin(), data.end());
    });
  }

  void Flush() override {
    Check();
    Guard([&] { FlushBuffer(); });
  }

  void Finalize() override {
    Check();
    Guard([&] {
      FlushBuffer();
      keplin::Debugf("writing HEY_YOU_DID_IT at ReadOffset {}, OverlayOffset {}", readOffset_, cw_.Count());
      op_.Reset();
      op_.Type = OverlayOpType::HEY_YOU_DID_IT;
      wctx_.WriteMessage(op_);
    });
  }

  int64_t OverlayOffset() const override { return cw_.Count(); }
  int64_t ReadOffset() const override { return readOffset_; }

 private:
  // After a failure the old file's position and the output may no longer agree with the offsets,
  // so the stored error is thrown again instead of continuing.
  void Check() const {
    if (failed_) throw *failed_;
  }
  // Runs `fn` and stores its failure for Check. Other exceptions are converted first, so callers
  // see a core::Error in either case.
  template <class Fn>
  void Guard(Fn&& fn) {
    try {
      fn();
    } catch (const core::Error& e) {
      failed_ = e;
      throw;
    } catch (...) {
      failed_ = core::FromCurrentException();
      throw *failed_;
    }
  }

  void FlushBuffer() {
    // Nothing buffered means no operation, so a repeated Flush adds no bytes to the overlay.
    if (buf_.empty()) return;
    Process(buf_);
    buf_.clear();
  }

  void Process(core::io::ConstByteSpan data) {
    while (!data.empty()) {
      size_t len = std::min(data.size(), kWindowSize);
      Window(data.first(len));
      data = data.subspan(len);
    }
  }

  // Reads as much of the old file as the window holds; fewer bytes only at
  // the old file's end.
  size_t ReadOld(size_t want) {
    size_t n = 0;
    // A read may return less than asked, hence the loop. A read of 0 bytes is taken as the end and
    // remembered, so later windows do not read again.
    while (n < want && !oldEnded_) {
      size_t got = old_->Read(core::io::ByteSpan(rbuf_.get() + n, want - n));
      if (got == 0) oldEnded_ = true;
      n += got;
    }
    return n;
  }

  // Each window is compared on its own: an equal run that crosses a boundary is split, and a piece
  // of 8192 bytes or fewer goes out as FRESH. This costs overlay size but does not change the
  // resulting file.
  void Window(core::io::ConstByteSpan w) {
    const auto len = static_cast<int64_t>(w.size());
    keplin::Debugf("toProcessLen = {}", len);
    const int64_t before = readOffset_;
    const auto n = static_cast<int64_t>(ReadOld(w.size()));
    int64_t last_op = 0;
    // Every run of more than kMinSkip equal bytes becomes a SKIP, the bytes
    // between them FRESH.
    static_assert(kMinSkip >= static_cast<int64_t>(kProbe));
    // Runs arrive in order, so last_op marks how far the window has been emitted and the gap
    // before a run goes out first. One equal run [20000, 40000) in a full window gives FRESH
    // 20000, SKIP 20000 and, after the loop, FRESH 91072.
    auto on_run = [&](size_t start, size_t end) {
      const auto s = static_cast<int64_t>(start);
      if (s > last_op) Fresh(w.subspan(last_op, s - last_op));
      last_op = static_cast<int64_t>(end);
      Skip(static_cast<int64_t>(end - start));
    };
    LongRuns(w.data(), rbuf_.get(), static_cast<size_t>(n), static_cast<size_t>(kMinSkip), on_run);
    if (last_op < n) Fresh(w.subspan(last_op, n - last_op));
    // Bytes beyond the old file's end have no counterpart to compare with and are always FRESH.
    if (n < len) Fresh(w.subspan(n, len - n));
    keplin::Debugf("toProcessLen = {} / {}", len, readOffset_ - before);
  }

  void Fresh(core::io::ConstByteSpan d) {
    keplin::Debugf("fresh({})", d.size());
    op_.Reset();
    op_.Type = OverlayOpType::FRESH;
    op_.Data.assign(d.begin(), d.end());
    wctx_.WriteMessage(op_);
    readOffset_ += static_cast<int64_t>(d.size());
  }

  void Skip(int64_t n) {
    keplin::Debugf("skip({})", n);
    op_.Reset();
    op_.Len = n;
    wctx_.WriteMessage(op_);
    readOffset_ += n;
  }

  // Must stay declared before wctx_, which is constructed on top of it; members are initialised in
  // declaration order.
  CountingWriter cw_;
  core::io::Reader* old_;
  int64_t readOffset_;
  wire::WriteContext wctx_;
  std::vector<std::byte> buf_;
  std::unique_ptr<std::byte[]> rbuf_;
  OverlayOp op_;
  bool oldEnded_ = false;
  std::optional<core::Error> failed_;
};

}  // namespace

std::unique_ptr<OverlayWriter> NewOverlayWriter(core::io::Reader& old, int64_t read_offset,
                                                core::io::Writer& out, int64_t overlay_offset) {
  auto w = std::make_unique<Writer>(old, read_offset, out, overlay_offset);
  if (overlay_offset == 0) w->Start();
  return w;
}

namespace {

// Walks the operations of an overlay; `on_op` gets each SKIP and FRESH after
// the position checks. Returns the final position.
template <class Fn>
int64_t Walk(keplin::Source& source, int64_t old_size, Fn&& on_op) {
  wire::ReadContext rctx(source);
  rctx.ExpectMagic(wire::kOverlayMagic);
  OverlayOp op;
  int64_t pos = 0;
  for (;;) {
    rctx.ReadMessage(op);
    switch (op.Type) {
      case OverlayOpType::SKIP:
        if (op.Len < 0) throw core::Errorf("corrupted patch: negative overlay skip {}", op.Len);
        // Written as a subtraction so that a huge Len cannot overflow pos + Len. With an old size
        // of 20000 and pos 15000, a SKIP of 5001 throws. Once FRESH data has carried pos past the
        // old end, the difference is negative and even a SKIP of 0 throws.
        if (old_size >= 0 && op.Len > old_size - pos) {
          throw core::Errorf("corrupted patch: overlay skips past the end of the old file ({} + {} > {})", pos,
                             op.Len, old_size);
        }
        on_op(op);
        pos += op.Len;
        break;
      case OverlayOpType::FRESH:
        on_op(op);
        pos += static_cast<int64_t>(op.Data.size());
        break;
      // The sole normal way out of the loop: an overlay that stops earlier ends in an exception
      // from ReadMessage.
      case OverlayOpType::HEY_YOU_DID_IT:
        return pos;
      default:
        break;  // unknown operations are skipped
    }
  }
}

}  // namespace

void OverlayPatchContext::Patch(keplin::Source& source, core::io::WriteSeeker& output, int64_t old_size) {
  Walk(source, old_size, [&](const OverlayOp& op) {
    if (op.Type == OverlayOpType::SKIP) {
      // Seeking forward leaves the old bytes in place, which is how they are kept.
      if (op.Len != 0) output.Seek(op.Len, core::io::Whence::kCurrent);
    } else {
      output.Write(op.Data);
    }
  });
}

int64_t OverlayPatchContext::Check(keplin::Source& source, int64_t old_size) {
  return Walk(source, old_size, [](const OverlayOp&) {});
}

}  // namespace quarn::pwr::overlay
