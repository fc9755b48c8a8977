// The JSON writer: records by their descriptions, generic values, Go's
// escaping and float formatting.
#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/error.h"
#include "core/record/json.h"
#include "core/record/text_impl.h"

namespace core::record {

namespace {

// Deeper than this is taken for a cycle of shared records (Go gives up at a
// similar depth); a real document is far shallower.
constexpr int kMaxNesting = 1000;

// Output through a small buffer on the stack, drained into the target
// string (which then grows geometrically without zero-filling) or streamed
// to an io::Writer.
class Out {
 public:
  static constexpr size_t kBuf = 8192;

  // `start_` keeps the length of the text already in the string, so that Rollback cuts off only
  // what this Out added.
  explicit Out(std::string* s) : s_(s), start_(s->size()) {}
  explicit Out(io::Writer* w) : writer_(w) {}

  void Put(char c) {
    if (len_ == kBuf) [[unlikely]] Drain();
    buf_[len_++] = c;
  }
  void Put(std::string_view v) {
    if (v.empty()) return;
    // Draining first keeps the bytes in order. A piece over half the buffer then goes straight to
    // the target instead of being copied twice: with 8000 bytes held, 300 more are drained for and
    // buffered, while 5000 more are drained for and passed on directly.
    if (v.size() > kBuf - len_) [[unlikely]] {
      Drain();
      if (v.size() > kBuf / 2) {
        Sink(v.data(), v.size());
        return;
      }
    }
    std::memcpy(buf_ + len_, v.data(), v.size());
    len_ += v.size();
  }
  // Room for n bytes. REQUIRES: n <= kBuf.
  char* Raw(size_t n) {
    if (n > kBuf - len_) [[unlikely]] Drain();
    return buf_ + len_;
  }
  // Raw does not move `len_`, so the bytes written there count only after Commit, which must come
  // before the next Put. A caller that commits nothing gives the room back.
  void Commit(size_t n) { len_ += n; }

  void Finish() { Drain(); }
  // Only a string can be cut back; what a writer has received stays written. Bytes still in the
  // buffer are not cleared, so Finish must not follow.
  void Rollback() {
    if (writer_ == nullptr) s_->resize(start_);
  }

 private:
  [[gnu::noinline]] void Drain() {
    Sink(buf_, len_);
    len_ = 0;
  }
  void Sink(const char* data, size_t n) {
    if (n == 0) return;
    if (writer_ != nullptr) {
      writer_->Write(io::ConstByteSpan(reinterpret_cast<const std::byte*>(data), n));
    } else {
      s_->append(data, n);
    }
  }

  std::string* s_ = nullptr;
  io::Writer* writer_ = nullptr;
  size_t start_ = 0;
  size_t len_ = 0;
  char buf_[kBuf];
};

// Bytes that need more than a copy inside a JSON string.
struct EscapeTable {
  bool special[256];
  constexpr EscapeTable() : special() {
    for (int c = 0; c < 256; ++c) {
      // A byte of 0x80 or above is marked only because it has to be checked as UTF-8; valid
      // sequences are mostly copied unchanged. 0x7f is not marked and is copied as it is.
      special[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
    }
  }
};
constexpr EscapeTable kEscape;

// True when one of the 8 bytes at s needs attention (a control byte, '"',
// '\\', '<', '>', '&' or a byte of 0x80 and above).
inline bool AnySpecial8(const unsigned char* s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t x;
  std::memcpy(&x, s, 8);
  // A zero byte borrows when 1 is taken from it and so gets its high bit set; `~v` leaves out
  // bytes that had that bit before. The XORs below turn a wanted character into zero: '"' is 0x22,
  // and 0x22 ^ 0x22 is 0. A borrow may also mark the next higher byte wrongly, but only when a
  // real match lies below it, so the yes or no answer is still exact.
  auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Taking 0x20 from each byte works the same way for control bytes: 0x1f becomes 0xff with the
  // high bit set, while 0x20 becomes 0 and 0x7f becomes 0x5f.
  uint64_t hit = (x & kHigh) | ((x - kOnes * 0x20) & ~x & kHigh);
  hit |= zero_byte(x ^ (kOnes * '"')) | zero_byte(x ^ (kOnes * '\\')) | zero_byte(x ^ (kOnes * '<')) |
         zero_byte(x ^ (kOnes * '>')) | zero_byte(x ^ (kOnes * '&'));
  return hit != 0;
}

void PutQuoted(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  out.Put('"');
  size_t run = 0;  // start of the pending run of plain bytes
  size_t i = 0;
  while (i < n) {
    // Skipped bytes join the pending run and are copied later in one piece. After a hit the loop
    // moves on by single bytes or sequences and tries eight again from each new position; the last
    // seven bytes at most are always checked singly.
    if (i + 8 <= n && !AnySpecial8(s + i)) {
      i += 8;
      continue;
    }
    unsigned char c = s[i];
    if (!kEscape.special[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = detail::ValidUtf8(s + i, n - i);
      // These three bytes are U+2028 and U+2029, valid in JSON but line terminators in older
      // JavaScript, hence the escapes. The length of 3 must be tested first, as it guarantees that
      // s[i + 1] and s[i + 2] exist.
      if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
        out.Put(text.substr(run, i - run));
        out.Put(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        run = i;
        continue;
      }
      if (len > 0) {
        i += len;
        continue;
      }
      // Length 0 means no valid sequence starts here. Just one byte is consumed, so two stray
      // bytes 0xff 0xff give two replacement escapes, and a valid character right after them is
      // kept.
      out.Put(text.substr(run, i - run));
      out.Put("\\ufffd");
      ++i;
      run = i;
      continue;
    }
    out.Put(text.substr(run, i - run));
    switch (c) {
      case '"': out.Put("\\\""); break;
      case '\\': out.Put("\\\\"); break;
      case '\n': out.Put("\\n"); break;
      case '\r': out.Put("\\r"); break;
      case '\t': out.Put("\\t"); break;
      case '\b': out.Put("\\b"); break;
      case '\f': out.Put("\\f"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.Put(std::string_view(esc, 6));
      }
    }
    ++i;
    run = i;
  }
  out.Put(text.substr(run, n - run));
  out.Put('"');
}

[[noreturn]] void Unsupported(double f) {
  throw Errorf("json: unsupported value: {}", std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"));
}

void PutFloat(Out& out, double f, int bits) {
  // JSON has no notation for NaN or the infinities, so they are refused before anything is
  // written.
  if (!std::isfinite(f)) Unsupported(f);
  char* buf = out.Raw(64);
  // A float arrives here widened to double, where 0.1f is 0.10000000149..., so `bits` carries the
  // width it came from to the formatter.
  out.Commit(detail::FormatJSONFloat(buf, f, bits));
}

template <class I>
void PutInt(Out& out, I v) {
  // The longest 64-bit values, signed minimum and unsigned maximum, take 20 characters, so 24
  // bytes are enough and to_chars cannot run out of room.
  char* buf = out.Raw(24);
  out.Commit(static_cast<size_t>(std::to_chars(buf, buf + 24, v).ptr - buf));
}

// Walks a value and prints it as it goes. Typed picks the form by the type's description, Record
// handles described fields and Generic a Value, and they call one another for nested content. It
// keeps references to the output and the options, so both must outlive it. After a throw its
// counters are left raised, so it is not to be used again.
class Writer {
 public:
  Writer(Out& out, const WriteOptions& opt) : out_(out), opt_(opt), pretty_(!opt.indent.empty()) {}

  void Record(const RecordDesc& desc, const void* rec) {
    // Shared records may point back to themselves, which would recurse without end. Only open
    // records count, not lists or maps: the 1000th nested one is still written and the 1001st
    // throws.
    if (++nesting_ > kMaxNesting) {
      throw Errorf("json: unsupported value: nesting deeper than {} levels (a cycle via {}?)", kMaxNesting, desc.Name());
    }
    out_.Put('{');
    bool first = true;
    ++depth_;
    for (const JsonField& jf : desc.JsonFields()) {
      const FieldDesc& f = *jf.field;
      const void* p = jf.Ptr(rec);
      // Skipping comes before the comma is written, so an omitted field leaves no stray comma,
      // even when it is the first or last.
      if (f.OmitEmpty() && IsEmpty(f.Type(), p)) continue;
      if (!first) out_.Put(',');
      first = false;
      Newline();
      // With `field_names` the declared name is used, except where a JSON name was given
      // explicitly. QuotedJsonName goes out without quoting, so it must already hold its quotes
      // and escapes.
      if (opt_.field_names && !f.JsonNameGiven()) {
        PutQuoted(out_, f.Name());
      } else {
        out_.Put(f.QuotedJsonName());
      }
      out_.Put(pretty_ ? std::string_view(": ") : std::string_view(":"));
      // An empty secret is written as it is, so a reader can still tell unset from hidden. A
      // secret of another type, such as a number or a record, also turns into this string.
      if (opt_.redact && f.Secret() && !IsEmpty(f.Type(), p)) {
        out_.Put("\"[redacted]\"");
      } else {
        Typed(f.Type(), p);
      }
    }
    --depth_;
    if (!first) Newline();
    out_.Put('}');
    --nesting_;
  }

  void Typed(const TypeDesc& type, const void* p) {
    switch (type.kind) {
      case Kind::kBool: out_.Put(*static_cast<const bool*>(p) ? std::string_view("true") : std::string_view("false")); return;
      case Kind::kInt8: PutInt(out_, *static_cast<const int8_t*>(p)); return;
      case Kind::kInt16: PutInt(out_, *static_cast<const int16_t*>(p)); return;
      case Kind::kInt32: PutInt(out_, *static_cast<const int32_t*>(p)); return;
      case Kind::kInt64: PutInt(out_, *static_cast<const int64_t*>(p)); return;
      case Kind::kUint8: PutInt(out_, *static_cast<const uint8_t*>(p)); return;
      case Kind::kUint16: PutInt(out_, *static_cast<const uint16_t*>(p)); return;
      case Kind::kUint32: PutInt(out_, *static_cast<const uint32_t*>(p)); return;
      case Kind::kUint64: PutInt(out_, *static_cast<const uint64_t*>(p)); return;
      case Kind::kFloat32: PutFloat(out_, *static_cast<const float*>(p), 32); return;
      case Kind::kFloat64: PutFloat(out_, *static_cast<const double*>(p), 64); return;
      case Kind::kText: PutQuoted(out_, *static_cast<const std::string*>(p)); return;
      case Kind::kBytes: {
        std::span<const std::byte> b = type.Bytes().view(p);
        out_.Put('"');
        constexpr size_t kSlice = 3 * 1024;  // whole base64 quanta per slice
        for (size_t at = 0; at < b.size(); at += kSlice) {
          std::span<const std::byte> part = b.subspan(at, std::min(kSlice, b.size() - at));
          size_t n = detail::Base64EncodedSize(part.size());
          // A full slice of 3072 bytes becomes 4096 characters, within what Raw can give. As each
          // slice but the last is a multiple of three, padding can appear only at the very end.
          detail::Base64Encode(part, out_.Raw(n));
          out_.Commit(n);
        }
        out_.Put('"');
        return;
      }
      case Kind::kTime: PutTime(*static_cast<const Time*>(p)); return;
      case Kind::kDuration: PutInt(out_, static_cast<const Duration*>(p)->Nanoseconds()); return;
      case Kind::kRecord: Record(type.Record(), p); return;
      case Kind::kList: {
        const ListOps& ops = type.List();
        size_t n = ops.size(p);
        out_.Put('[');
        ++depth_;
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) out_.Put(',');
          Newline();
          Typed(*type.elem, ops.at(p, i));
            }
        --depth_;
        if (n > 0) Newline();
        out_.Put(']');
        return;
      }
      case Kind::kMap: {
        struct Ctx {
          Writer* w;
          const TypeDesc* elem;
          bool first;
        } ctx{this, type.elem, true};
        out_.Put('{');
        ++depth_;
        // The lambda captures nothing and gets its state through `ctx`. Keys come out in the order
        // for_each visits them; they are not sorted here, unlike those of a generic object.
        type.Map().for_each(p, &ctx, [](void* c, const std::string& key, const void* value) {
          auto& x = *static_cast<Ctx*>(c);
          if (!x.first) x.w->out_.Put(',');
          x.first = false;
          x.w->Newline();
          PutQuoted(x.w->out_, key);
          x.w->out_.Put(x.w->pretty_ ? std::string_view(": ") : std::string_view(":"));
          x.w->Typed(*x.elem, value);
        });
        --depth_;
        if (!ctx.first) Newline();
        out_.Put('}');
        return;
      }
      case Kind::kOptional:
      case Kind::kShared: {
        const void* held = type.Optional().get(p);
        if (held == nullptr) {
          out_.Put("null");
        } else {
          Typed(*type.elem, held);
        }
        return;
      }
      case Kind::kVariant: {
        const auto& v = *static_cast<const Variant*>(p);
        if (v.Empty()) {
          out_.Put("null");
          return;
        }
        out_.Put('{');
        ++depth_;
        Newline();
        out_.Put(pretty_ ? std::string_view("\"kind\": ") : std::string_view("\"kind\":"));
        PutQuoted(out_, v.Kind());
        out_.Put(',');
        Newline();
        out_.Put(pretty_ ? std::string_view("\"value\": ") : std::string_view("\"value\":"));
        // Going through Record applies the held record's own field rules, redaction and the
        // nesting limit.
        Record(*v.Desc(), v.Data());
        --depth_;
        Newline();
        out_.Put('}');
        return;
      }
      case Kind::kValue: Generic(*static_cast<const Value*>(p)); return;
    }
  }

  void Generic(const Value& v) {
    switch (v.GetType()) {
      case Value::Type::kNull: out_.Put("null"); return;
      case Value::Type::kBool: out_.Put(v.AsBool() ? std::string_view("true") : std::string_view("false")); return;
      case Value::Type::kInt: PutInt(out_, v.AsInt()); return;
      case Value::Type::kUint: PutInt(out_, v.AsUint()); return;
      case Value::Type::kDouble: PutFloat(out_, v.AsDouble(), 64); return;
      case Value::Type::kString: PutQuoted(out_, v.AsString()); return;
      case Value::Type::kArray: {
        const Array& a = v.AsArray();
        out_.Put('[');
        ++depth_;
        for (size_t i = 0; i < a.size(); ++i) {
          if (i > 0) out_.Put(',');
          Newline();
          Generic(a[i]);
            }
        --depth_;
        if (!a.empty()) Newline();
        out_.Put(']');
        return;
      }
      case Value::Type::kObject: {
        const Object& o = v.AsObject();
        std::vector<const Object::Member*> members;
        members.reserve(o.size());
        for (const auto& m : o) members.push_back(&m);
        // Pointers are sorted, so the object itself keeps its order and no member is copied. The
        // comparison is by bytes: "B" comes before "a", and "10" before "9".
        std::sort(members.begin(), members.end(), [](const Object::Member* a, const Object::Member* b) {
          return a->first < b->first;
        });
        out_.Put('{');
        ++depth_;
        for (size_t i = 0; i < members.size(); ++i) {
          if (i > 0) out_.Put(',');
          Newline();
          PutQuoted(out_, members[i]->first);
          out_.Put(pretty_ ? std::string_view(": ") : std::string_view(":"));
          const Value& mv = members[i]->second;
          // A generic object has no field descriptions, so the member's name decides. Without a
          // `secret_member` function no member is redacted here.
          if (opt_.redact && opt_.secret_member != nullptr && opt_.secret_member(members[i]->first) &&
              !IsEmptyValue(mv)) {
            out_.Put("\"[redacted]\"");
          } else {
            Generic(mv);
          }
            }
        --depth_;
        if (!members.empty()) Newline();
        out_.Put('}');
        return;
      }
      case Value::Type::kRecord: {
        const RecordRef& r = v.AsRecord();
        if (r.ptr == nullptr) {
          out_.Put("null");
        } else {
          Record(*r.desc, r.ptr.get());
        }
        return;
      }
    }
  }

 private:
  void PutTime(const Time& t) {
    // Nanoseconds from the wrapping UnixNano, exact even for the zero Time.
    int64_t sec = t.Unix();
    // The subtraction is done unsigned because it may wrap, which signed arithmetic must not; the
    // two wraps cancel out. For 5 seconds and 5000000007 nanoseconds the result is 7.
    int64_t nanos = static_cast<int64_t>(static_cast<uint64_t>(t.UnixNano()) - static_cast<uint64_t>(sec) * 1000000000u);
    char* buf = out_.Raw(42);
    buf[0] = '"';
    size_t n = detail::FormatTime(buf + 1, sec, nanos, t.Offset());
    // Nothing has been committed yet, so the quote already placed in the buffer is simply
    // overwritten and the time is written again by the general formatter.
    if (n == 0) {
      out_.Put('"');
      out_.Put(t.Format3339Nano());
      out_.Put('"');
      return;
    }
    buf[n + 1] = '"';
    out_.Commit(n + 2);
  }

  // Only null and "" count as empty here; 0, false, [] and {} count as set, and a secret member
  // holding one of them is redacted.
  static bool IsEmptyValue(const Value& v) {
    switch (v.GetType()) {
      case Value::Type::kNull: return true;
      case Value::Type::kString: return v.AsString().empty();
      default: return false;
    }
  }

  // Callers lower `depth_` before the break that precedes a closing bracket, which lines it up
  // with the line that opened it. With a two-space indent, items of a list inside a record get
  // four spaces and the list's ']' gets two. The first line gets no prefix, since breaks occur
  // only inside containers.
  void Newline() {
    if (!pretty_) return;
    out_.Put('\n');
    out_.Put(opt_.prefix);
    for (int i = 0; i < depth_; ++i) out_.Put(opt_.indent);
  }

  Out& out_;
  const WriteOptions& opt_;
  bool pretty_;
  int depth_ = 0;    // indentation level
  int nesting_ = 0;  // records open
};

// If `fn` throws midway, for instance on a NaN, the target string is cut back to its earlier
// length, so callers never see half a document.
template <class Fn>
void ToString(std::string* s, Fn&& fn) {
  Out out(s);
  try {
    fn(out);
  } catch (...) {
    out.Rollback();
    throw;
  }
  out.Finish();
}

}  // namespace

void AppendJSON(std::string* out, const RecordDesc& desc, const void* record, const WriteOptions& options) {
  ToString(out, [&](Out& o) { Writer(o, options).Record(desc, record); });
}

void AppendJSON(std::string* out, const Value& value, const WriteOptions& options) {
  ToString(out, [&](Out& o) { Writer(o, options).Generic(value); });
}

void AppendJSON(std::string* out, const TypeDesc& type, const void* value, const WriteOptions& options) {
  ToString(out, [&](Out& o) { Writer(o, options).Typed(type, value); });
}

// Unlike AppendJSON this cannot be undone: on a throw, whatever was drained has already reached
// the writer. A document that fails while still within the buffer has written nothing, as Finish
// is not reached.
void WriteJSON(io::Writer& out, const RecordDesc& desc, const void* record, const WriteOptions& options) {
  Out o(&out);
  Writer(o, options).Record(desc, record);
  o.Finish();
}

void WriteJSON(io::Writer& out, const Value& value, const WriteOptions& options) {
  Out o(&out);
  Writer(o, options).Generic(value);
  o.Finish();
}

void AppendQuoted(std::string* out, std::string_view text) {
  ToString(out, [&](Out& o) { PutQuoted(o, text); });
}

void AppendFloat(std::string* out, double value, int bits) {
  // The caller must rule out NaN and the infinities beforehand; unlike PutFloat, this does not
  // throw for them.
  assert(std::isfinite(value));
  char buf[64];
  out->append(buf, detail::FormatJSONFloat(buf, value, bits));
}

}  // namespace core::record
