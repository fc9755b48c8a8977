// Private to the JSON codecs: the Boost.JSON parser set-up shared by
// ParseJSON and the direct text decoder, the Value builder both use, and the
// strict decode of one generic value.
#pragma once

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/json.h"
#include "core/record/path_impl.h"
#include "core/record/text_impl.h"
#include "core/record/value.h"

namespace core::record::detail {

inline constexpr size_t kMaxJSONDepth = 500;

inline boost::json::parse_options JSONParseOptions() {
  boost::json::parse_options opts;
  opts.max_depth = kMaxJSONDepth;
  opts.allow_invalid_utf8 = true;  // replaced by U+FFFD, as Go does
  return opts;
}

// True when `s` is valid UTF-8 (SanitizeUtf8 would leave it as it is).
inline bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: the common case.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = ValidUtf8(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The text of a string or key that may have come in parts: `last` alone when
// no part came before, else the parts in *buf followed by `last`.
inline std::string_view Joined(std::string* buf, boost::json::string_view last) {
  if (buf->empty()) return {last.data(), last.size()};
  buf->append(last.data(), last.size());
  return *buf;
}

// The double of a number's text, correctly rounded (Boost's own conversion
// may be off by an ulp). `parts` holds what came before `last`.
inline double ExactDouble(std::string* parts, boost::json::string_view last, double boost_value) {
  std::string_view text = Joined(parts, last);
  double exact = boost_value;
  auto r = std::from_chars(text.data(), text.data() + text.size(), exact);
  if (r.ec != std::errc()) exact = boost_value;
  parts->clear();
  return exact;
}

// A basic_parser handler that builds a Value. Open containers keep their
// pending elements (and member names) on flat stacks, so each array or
// object is made once at its final size.
class ValueBuilder {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  // The stacks come from the thread's last builder: a small message then
  // parses without growing them.
  ValueBuilder();
  ~ValueBuilder();
  ValueBuilder(const ValueBuilder&) = delete;
  ValueBuilder& operator=(const ValueBuilder&) = delete;

  // The finished document (or value, when fed one value's events).
  Value root;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) {
    open_.push_back(values_.size());
    return true;
  }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    open_.pop_back();
    Object o;
    o.Reserve(n);
    auto first_value = values_.end() - static_cast<std::ptrdiff_t>(n);
    auto first_key = keys_.end() - static_cast<std::ptrdiff_t>(n);
    auto key = first_key;
    for (auto v = first_value; v != values_.end(); ++v, ++key) o.AppendUnique(std::move(*key), std::move(*v));
    values_.erase(first_value, values_.end());
    keys_.erase(first_key, keys_.end());
    Dedupe(o);
    return Put(std::move(o));
  }
  bool on_array_begin(boost::json::error_code&) {
    open_.push_back(values_.size());
    return true;
  }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    open_.pop_back();
    Array a;
    a.reserve(n);
    auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    for (auto v = first; v != values_.end(); ++v) a.push_back(std::move(*v));
    values_.erase(first, values_.end());
    return Put(std::move(a));
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    std::string& key = keys_.emplace_back(Joined(&text_, s));
    text_.clear();
    if (!IsValidUtf8(key)) SanitizeUtf8(&key);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    std::string v(Joined(&text_, s));
    text_.clear();
    if (!IsValidUtf8(v)) SanitizeUtf8(&v);
    return Put(std::move(v));
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    return Put(i);
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    return Put(u);
  }
  bool on_double(double d, boost::json::string_view s, boost::json::error_code&) {
    return Put(ExactDouble(&number_, s, d));
  }
  bool on_bool(bool b, boost::json::error_code&) { return Put(b); }
  bool on_null(boost::json::error_code&) { return Put(nullptr); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  // True while a container is open.
  bool Busy() const { return !open_.empty(); }

 private:
  // Takes the plain value, not a Value: pushing a moved Value temporary
  // makes GCC 12 warn about uninitialised variant members.
  template <class T>
  bool Put(T&& v) {
    if (open_.empty()) {
      root = Value(std::forward<T>(v));
    } else {
      values_.emplace_back(std::forward<T>(v));
    }
    return true;
  }

  // Duplicate member names: the last value wins (as a Go map), at the place
  // of the first.
  static void Dedupe(Object& o);

  std::vector<size_t> open_;  // per open container: where its elements start in values_
  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::string text_;
  std::string number_;
  void* spare_of_ = nullptr;  // the spare stacks these came from (a thread's)
};

// "json: <what> at line L, column C (offset O)" for a parser fault.
[[noreturn]] void ThrowParseError(const boost::json::error_code& ec, std::string_view text, size_t offset);
// The fault of white space after the value ending at `used`, if any.
void CheckTrailing(std::string_view text, size_t used);

// DecodeJSON's direct road: fills the record straight from the text. False
// when it gave up (a fault in the text, a mismatch, a member name given
// twice, a shared value that held something already); the record is then
// partly filled and the caller runs the document decoder.
bool DecodeJSONDirect(std::string_view text, const RecordDesc& desc, void* record);

// The strict decode of one generic value into a value of `type`.
void DecodeTyped(const Value& value, const TypeDesc& type, void* target, const Path& path);

}  // namespace core::record::detail
