// DecodeJSON straight from the text: a Boost.JSON parser handler fills the
// record as the tokens come, led by the record descriptions, with no Value
// document in between (Value fields and variants alone are built as values
// first).
//
// The handler takes only the plain road. On anything else it stops: a fault
// in the text, a value of the wrong type, a member name given twice in one
// object (the document decoder settles that as "the last wins, at the
// first's place"), a map key the map has already, or a shared record that
// the target holds already (the copy taken first shares it, so changes to it
// could not be undone). The record is then put back from the copy and the
// document decoder runs on the same text, so results, messages and what is
// left on failure are exactly that decoder's.
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/record/json.h"
#include "core/record/json_impl.h"

namespace core::record {

namespace {

struct Frame {
  enum class Kind : uint8_t { kTop, kRecord, kList, kMap };
  Kind kind = Kind::kTop;
  const RecordDesc* desc = nullptr;  // kRecord
  const TypeDesc* type = nullptr;    // kList, kMap: the container's own type
  void* target = nullptr;            // the record, list or map being filled
  // kTop, kRecord, kMap: where the next value goes; a null type ignores it.
  const TypeDesc* slot_type = nullptr;
  void* slot = nullptr;
  size_t hint = 0;       // kRecord: the JSON field expected next
  uint64_t seen = 0;     // kRecord: which of JSON fields 0..63 were read
  size_t seen_more = 0;  // kRecord with more fields: start of its words in TextDecoder::seen_more_
};

class TextDecoder {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  TextDecoder(const RecordDesc& desc, void* record) {
    frames_.reserve(16);
    Frame& top = frames_.emplace_back();
    top.slot_type = &desc.Type();
    top.slot = record;
  }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code& ec) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (buffer_depth_ > 0) {
      ++buffer_depth_;
      return buffer_.on_object_begin(ec);
    }
    const TypeDesc* t;
    void* p;
    if (!Next(&t, &p)) {
      skip_ = 1;
      return true;
    }
    if (!Unwrap(&t, &p)) return Bail(ec);
    switch (t->kind) {
      case Kind::kRecord: PushRecord(t->Record(), p); return true;
      case Kind::kMap: Push(Frame::Kind::kMap, t, p); return true;
      case Kind::kValue:
      case Kind::kVariant: StartBuffer(t, p); return buffer_.on_object_begin(ec);
      default: return Bail(ec);
    }
  }
  bool on_object_end(std::size_t n, boost::json::error_code& ec) {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (buffer_depth_ > 0) return buffer_.on_object_end(n, ec) && (--buffer_depth_ > 0 || EndBuffer(ec));
    Pop();
    return true;
  }
  bool on_array_begin(boost::json::error_code& ec) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (buffer_depth_ > 0) {
      ++buffer_depth_;
      return buffer_.on_array_begin(ec);
    }
    const TypeDesc* t;
    void* p;
    if (!Next(&t, &p)) {
      skip_ = 1;
      return true;
    }
    if (!Unwrap(&t, &p)) return Bail(ec);
    switch (t->kind) {
      case Kind::kList:
        t->List().resize(p, 0);
        Push(Frame::Kind::kList, t, p);
        return true;
      case Kind::kValue:
      case Kind::kVariant: StartBuffer(t, p); return buffer_.on_array_begin(ec);
      default: return Bail(ec);
    }
  }
  bool on_array_end(std::size_t n, boost::json::error_code& ec) {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (buffer_depth_ > 0) return buffer_.on_array_end(n, ec) && (--buffer_depth_ > 0 || EndBuffer(ec));
    Pop();
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t n, boost::json::error_code& ec) {
    if (skip_ > 0) return true;
    if (buffer_depth_ > 0) return buffer_.on_key_part(s, n, ec);
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t n, boost::json::error_code& ec) {
    if (skip_ > 0) return true;
    if (buffer_depth_ > 0) return buffer_.on_key(s, n, ec);
    std::string_view key = detail::Joined(&text_, s);
    if (!detail::IsValidUtf8(key)) {
      std::string clean(key);
      detail::SanitizeUtf8(&clean);
      text_ = std::move(clean);
      key = text_;
    }
    Frame& f = frames_.back();
    bool ok = f.kind == Frame::Kind::kRecord ? RecordKey(f, key) : MapKey(f, key);
    text_.clear();
    return ok || Bail(ec);
  }

  bool on_string_part(boost::json::string_view s, std::size_t n, boost::json::error_code& ec) {
    if (skip_ > 0) return true;
    if (buffer_depth_ > 0) return buffer_.on_string_part(s, n, ec);
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t n, boost::json::error_code& ec) {
    if (skip_ > 0) return true;
    if (buffer_depth_ > 0) return buffer_.on_string(s, n, ec);
    bool ok = String(detail::Joined(&text_, s));
    text_.clear();
    return ok || Bail(ec);
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code& ec) {
    if (skip_ > 0) return true;
    if (buffer_depth_ > 0) return buffer_.on_number_part(s, ec);
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::json::error_code& ec) {
    if (skip_ > 0) return true;
    if (buffer_depth_ > 0) return buffer_.on_int64(i, s, ec);
    number_.clear();
    return Int(i) || Bail(ec);
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::json::error_code& ec) {
    if (skip_ > 0) return true;
    if (buffer_depth_ > 0) return buffer_.on_uint64(u, s, ec);
    number_.clear();
    return Uint(u) || Bail(ec);
  }
  bool on_double(double d, boost::json::string_view s, boost::json::error_code& ec) {
    if (skip_ > 0) return true;
    if (buffer_depth_ > 0) return buffer_.on_double(d, s, ec);
    return Double(detail::ExactDouble(&number_, s, d)) || Bail(ec);
  }
  bool on_bool(bool b, boost::json::error_code& ec) {
    if (skip_ > 0) return true;
    if (buffer_depth_ > 0) return buffer_.on_bool(b, ec);
    return Bool(b) || Bail(ec);
  }
  bool on_null(boost::json::error_code& ec) {
    if (skip_ > 0) return true;
    if (buffer_depth_ > 0) return buffer_.on_null(ec);
    const TypeDesc* t;
    void* p;
    if (Next(&t, &p)) Null(*t, p);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // Stops the parse: the document decoder takes over.
  static bool Bail(boost::json::error_code& ec) {
    ec = boost::json::error::exception;
    return false;
  }

  // Where the next value goes; false when it is to be ignored.
  bool Next(const TypeDesc** t, void** p) {
    Frame& f = frames_.back();
    if (f.kind == Frame::Kind::kList) {
      *t = f.type->elem;
      *p = f.type->List().append(f.target);
      return true;
    }
    if (f.slot_type == nullptr) return false;
    *t = f.slot_type;
    *p = f.slot;
    return true;
  }

  // A value that is not null fills what an optional or shared value holds,
  // made when absent. A shared value that holds something already is left
  // to the document decoder: the copy taken before the decode shares it, so
  // only what this road makes itself can be put back.
  static bool Unwrap(const TypeDesc** t, void** p) {
    while ((*t)->kind == Kind::kOptional || (*t)->kind == Kind::kShared) {
      const OptionalOps& ops = (*t)->Optional();
      if ((*t)->kind == Kind::kShared && ops.has(*p)) return false;
      *p = ops.ensure(*p);
      *t = (*t)->elem;
    }
    return true;
  }

  void Push(Frame::Kind kind, const TypeDesc* type, void* target) {
    Frame& f = frames_.emplace_back();
    f.kind = kind;
    f.type = type;
    f.target = target;
  }
  void PushRecord(const RecordDesc& desc, void* record) {
    Frame& f = frames_.emplace_back();
    f.kind = Frame::Kind::kRecord;
    f.desc = &desc;
    f.target = record;
    size_t n = desc.JsonFields().size();
    if (n > 64) {
      f.seen_more = seen_more_.size();
      seen_more_.resize(seen_more_.size() + (n - 64 + 63) / 64, 0);
    }
  }
  void Pop() {
    const Frame& f = frames_.back();
    if (f.kind == Frame::Kind::kRecord && f.desc->JsonFields().size() > 64) seen_more_.resize(f.seen_more);
    frames_.pop_back();
  }

  // Marks JSON field i of the record read; false when it was read already.
  bool See(Frame& f, size_t i) {
    uint64_t& word = i < 64 ? f.seen : seen_more_[f.seen_more + (i - 64) / 64];
    uint64_t bit = uint64_t{1} << (i % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

  bool RecordKey(Frame& f, std::string_view key) {
    const JsonField* jf = f.desc->FindJson(key, &f.hint);
    if (jf == nullptr) {
      f.slot_type = nullptr;
      return true;
    }
    // A second member for one field: the document decoder settles it.
    if (!See(f, static_cast<size_t>(jf - f.desc->JsonFields().data()))) return false;
    f.slot_type = &jf->field->Type();
    f.slot = jf->Ptr(f.target);
    return true;
  }
  bool MapKey(Frame& f, std::string_view key) {
    const MapOps& ops = f.type->Map();
    size_t before = ops.size(f.target);
    f.slot_type = f.type->elem;
    f.slot = ops.insert(f.target, key);
    // A key the map had (given twice, or there before): the document decoder.
    return ops.size(f.target) != before;
  }

  bool String(std::string_view v) {
    const TypeDesc* t;
    void* p;
    if (!Next(&t, &p)) return true;
    if (!Unwrap(&t, &p)) return false;
    switch (t->kind) {
      case Kind::kText: {
        auto* s = static_cast<std::string*>(p);
        s->assign(v);
        if (!detail::IsValidUtf8(v)) detail::SanitizeUtf8(s);
        return true;
      }
      case Kind::kBytes: {
        std::string clean = Clean(v);
        auto bytes = detail::Base64Decode(clean);
        if (!bytes) return false;
        t->Bytes().assign(p, *bytes);
        return true;
      }
      case Kind::kTime: {
        std::optional<Time> time = detail::IsValidUtf8(v) ? Time::TryParse3339(v) : Time::TryParse3339(Clean(v));
        if (!time) return false;
        *static_cast<Time*>(p) = *time;
        return true;
      }
      case Kind::kValue: *static_cast<Value*>(p) = Value(Clean(v)); return true;
      default: return false;
    }
  }
  static std::string Clean(std::string_view v) {
    std::string s(v);
    if (!detail::IsValidUtf8(s)) detail::SanitizeUtf8(&s);
    return s;
  }

  template <class I>
  static bool StoreInt(int64_t i, void* p) {
    if constexpr (std::is_signed_v<I>) {
      if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max()) return false;
    } else {
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<I>::max()) return false;
    }
    *static_cast<I*>(p) = static_cast<I>(i);
    return true;
  }
  template <class I>
  static bool StoreUint(uint64_t u, void* p) {
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
    *static_cast<I*>(p) = static_cast<I>(u);
    return true;
  }

  bool Int(int64_t i) {
    const TypeDesc* t;
    void* p;
    if (!Next(&t, &p)) return true;
    if (!Unwrap(&t, &p)) return false;
    switch (t->kind) {
      case Kind::kInt8: return StoreInt<int8_t>(i, p);
      case Kind::kInt16: return StoreInt<int16_t>(i, p);
      case Kind::kInt32: return StoreInt<int32_t>(i, p);
      case Kind::kInt64: return StoreInt<int64_t>(i, p);
      case Kind::kUint8: return StoreInt<uint8_t>(i, p);
      case Kind::kUint16: return StoreInt<uint16_t>(i, p);
      case Kind::kUint32: return StoreInt<uint32_t>(i, p);
      case Kind::kUint64: return StoreInt<uint64_t>(i, p);
      case Kind::kDuration: *static_cast<Duration*>(p) = Duration(i); return true;
      case Kind::kFloat32: *static_cast<float*>(p) = static_cast<float>(static_cast<double>(i)); return true;
      case Kind::kFloat64: *static_cast<double*>(p) = static_cast<double>(i); return true;
      case Kind::kValue: *static_cast<Value*>(p) = Value(i); return true;
      default: return false;
    }
  }
  bool Uint(uint64_t u) {
    const TypeDesc* t;
    void* p;
    if (!Next(&t, &p)) return true;
    if (!Unwrap(&t, &p)) return false;
    switch (t->kind) {
      case Kind::kInt8: return StoreUint<int8_t>(u, p);
      case Kind::kInt16: return StoreUint<int16_t>(u, p);
      case Kind::kInt32: return StoreUint<int32_t>(u, p);
      case Kind::kInt64: return StoreUint<int64_t>(u, p);
      case Kind::kUint8: return StoreUint<uint8_t>(u, p);
      case Kind::kUint16: return StoreUint<uint16_t>(u, p);
      case Kind::kUint32: return StoreUint<uint32_t>(u, p);
      case Kind::kUint64: return StoreUint<uint64_t>(u, p);
      case Kind::kDuration: {
        int64_t ns = 0;
        if (!StoreUint<int64_t>(u, &ns)) return false;
        *static_cast<Duration*>(p) = Duration(ns);
        return true;
      }
      case Kind::kFloat32: *static_cast<float*>(p) = static_cast<float>(static_cast<double>(u)); return true;
      case Kind::kFloat64: *static_cast<double*>(p) = static_cast<double>(u); return true;
      case Kind::kValue: *static_cast<Value*>(p) = Value(u); return true;
      default: return false;
    }
  }
  bool Double(double d) {
    const TypeDesc* t;
    void* p;
    if (!Next(&t, &p)) return true;
    if (!Unwrap(&t, &p)) return false;
    switch (t->kind) {
      case Kind::kFloat32:
        if (std::fabs(d) > std::numeric_limits<float>::max()) return false;
        *static_cast<float*>(p) = static_cast<float>(d);
        return true;
      case Kind::kFloat64: *static_cast<double*>(p) = d; return true;
      case Kind::kValue: *static_cast<Value*>(p) = Value(d); return true;
      default: return false;  // a fraction or an overflow for an integer, or no number at all
    }
  }
  bool Bool(bool b) {
    const TypeDesc* t;
    void* p;
    if (!Next(&t, &p)) return true;
    if (!Unwrap(&t, &p)) return false;
    switch (t->kind) {
      case Kind::kBool: *static_cast<bool*>(p) = b; return true;
      case Kind::kValue: *static_cast<Value*>(p) = Value(b); return true;
      default: return false;
    }
  }

  // As the document decoder: null clears optional and shared values, lists,
  // maps, bytes, variants and Values; other kinds keep their value.
  static void Null(const TypeDesc& type, void* p) {
    switch (type.kind) {
      case Kind::kOptional:
      case Kind::kShared: type.Optional().reset(p); return;
      case Kind::kList: type.List().resize(p, 0); return;
      case Kind::kMap: type.Map().clear(p); return;
      case Kind::kBytes: type.Bytes().assign(p, {}); return;
      case Kind::kVariant: static_cast<Variant*>(p)->Reset(); return;
      case Kind::kValue: *static_cast<Value*>(p) = Value(); return;
      default: return;
    }
  }

  // Value fields and variants: the container is built as a Value, then
  // stored or decoded as the document decoder does.
  void StartBuffer(const TypeDesc* t, void* p) {
    buffer_type_ = t;
    buffer_target_ = p;
    buffer_depth_ = 1;
  }
  bool EndBuffer(boost::json::error_code& ec) {
    Value v = std::move(buffer_.root);
    buffer_.root = Value();
    if (buffer_type_->kind == Kind::kValue) {
      *static_cast<Value*>(buffer_target_) = std::move(v);
      return true;
    }
    try {
      detail::DecodeTyped(v, *buffer_type_, buffer_target_, detail::Path::Root({}));
    } catch (const core::Error&) {
      return Bail(ec);
    }
    return true;
  }

  std::vector<Frame> frames_;
  std::vector<uint64_t> seen_more_;
  std::string text_;    // a key or string that comes in parts
  std::string number_;  // a number that comes in parts
  size_t skip_ = 0;     // depth inside an ignored container
  size_t buffer_depth_ = 0;
  const TypeDesc* buffer_type_ = nullptr;
  void* buffer_target_ = nullptr;
  detail::ValueBuilder buffer_;
};

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

bool detail::DecodeJSONDirect(std::string_view text, const RecordDesc& desc, void* record) {
  boost::json::basic_parser<TextDecoder> parser(detail::JSONParseOptions(), desc, record);
  boost::json::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && parser.done() && OnlySpace(text.substr(used));
}

void DecodeJSON(std::string_view text, const RecordDesc& desc, void* record) {
  // What the document decoder starts from if the direct road is left.
  std::shared_ptr<void> before = desc.New();
  desc.Copy(before.get(), record);
  if (detail::DecodeJSONDirect(text, desc, record)) return;
  desc.Copy(record, before.get());
  Decode(ParseJSON(text), desc, record);
}

}  // namespace core::record
