// JSON for described records and generic values: our own writer (the form
// the protocol's peers expect) and a strict decoder (Go encoding/json rules).
// The lenient decoder for web-API replies is in lenient.h.
//
//   std::string line = ToJSON(cave);                        // compact
//   std::string pretty = ToJSON(cave, WriteOptions::Indented("  "));
//   Cave c = FromJSON<Cave>(text);                          // strict
//
// Writing: records in declaration order, map and object keys sorted by
// bytes, omit-when-empty as Go's omitempty, absent optional/shared values and
// null lists as null, empty lists as [], bytes as base64, times as RFC 3339
// with nanoseconds, durations as integer nanoseconds, floats as Go formats
// float64/float32, '<' '>' '&' U+2028 U+2029 escaped as \u003c etc., invalid
// UTF-8 replaced by \ufffd. NaN and infinities are refused with
// "json: unsupported value: NaN" (or "+Inf", "-Inf").
//
// Decoding (strict): members match a field by JSON name exactly, else without
// regard to ASCII case; the last matching member wins; unknown members are
// ignored; null sets an optional, shared, variant or Value field to absent and
// leaves other fields untouched; a wrong JSON type, a fraction or overflow for
// an integer field, bad base64 or a time that is not RFC 3339 text fails the
// whole decode with a message naming the field path
// ("json: cannot decode string into Build.files[2].size of type int64").
//
// Thread safety: all functions are reentrant; distinct outputs may be
// written from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "core/io/io.h"
#include "core/record/record.h"
#include "core/record/value.h"

namespace core::record {

struct WriteOptions {
  // Go's MarshalIndent: with a non-empty indent every element starts a new
  // line that begins with prefix and one indent per level. Empty: compact.
  std::string_view prefix;
  std::string_view indent;
  // Logs and dumps: secret fields (and object members for which
  // secret_member answers true) are written as "[redacted]" when not empty.
  bool redact = false;
  bool (*secret_member)(std::string_view key) = nullptr;
  // Members of fields without an explicit JSON name (Json() or a json tag)
  // are written under the field's own name, "InstalledAt" (Go's untagged
  // fields), instead of the lower-first default "installedAt". Reaches
  // nested records too.
  bool field_names = false;

  // Shorthands (GCC 12 warns about designated initialisers that skip members).
  static WriteOptions Indented(std::string_view indent, std::string_view prefix = {}) {
    WriteOptions o;
    o.indent = indent;
    o.prefix = prefix;
    return o;
  }
  static WriteOptions Redacted(bool (*secret_member)(std::string_view key) = nullptr) {
    WriteOptions o;
    o.redact = true;
    o.secret_member = secret_member;
    return o;
  }
};

// Appends the JSON of the record at `record` (described by `desc`) to *out.
// On failure (a non-finite float) throws core::Error and leaves *out as it
// was.
void AppendJSON(std::string* out, const RecordDesc& desc, const void* record, const WriteOptions& options = {});
void AppendJSON(std::string* out, const Value& value, const WriteOptions& options = {});
// Appends any field-typed value (a list of records, a map, ...).
void AppendJSON(std::string* out, const TypeDesc& type, const void* value, const WriteOptions& options = {});

// Streams the JSON to `out` in chunks. On failure throws core::Error; part of
// the document may have been written already.
void WriteJSON(io::Writer& out, const RecordDesc& desc, const void* record, const WriteOptions& options = {});
void WriteJSON(io::Writer& out, const Value& value, const WriteOptions& options = {});

template <Described T>
std::string ToJSON(const T& record, const WriteOptions& options = {}) {
  std::string out;
  AppendJSON(&out, Describe<T>(), &record, options);
  return out;
}
inline std::string ToJSON(const Value& value, const WriteOptions& options = {}) {
  std::string out;
  AppendJSON(&out, value, options);
  return out;
}
template <Described T>
void WriteJSON(io::Writer& out, const T& record, const WriteOptions& options = {}) {
  WriteJSON(out, Describe<T>(), &record, options);
}

// Appends `text` as a JSON string literal with the escapes above.
void AppendQuoted(std::string* out, std::string_view text);
// Go's float formatting of encoding/json (bits 32 or 64). REQUIRES: finite.
void AppendFloat(std::string* out, double value, int bits);

// --- parsing ---

struct ParseOptions {
  // Ignore whatever follows the first JSON value (Go's json.Decoder); by
  // default only white space may follow.
  bool allow_trailing = false;
};

// Parses one JSON document (RFC 8259; invalid UTF-8 inside strings is
// replaced by U+FFFD). Integers that fit int64 (or uint64) stay integers,
// other numbers are doubles. Throws core::Error "json: <what> at line L,
// column C (offset O)" on malformed or truncated input; nesting deeper than
// 500 levels is refused.
Value ParseJSON(std::string_view text, const ParseOptions& options = {});

// --- strict decoding ---

// Fills the record at `record` from `value` by the strict rules above.
// A null value leaves the record untouched; anything but an object or null
// fails. Throws core::Error; the record is then partly filled.
void Decode(const Value& value, const RecordDesc& desc, void* record);
// Fills a value of any field type.
void Decode(const Value& value, const TypeDesc& type, void* target);
// The same as ParseJSON then Decode, results, messages and the state left
// on failure alike, but without the generic document in between: the record
// is filled as the text is read. Texts that reading straight through cannot
// settle (faults, mismatches, a member name given twice) go to Decode from a
// copy of the record taken first; that copy is a deep one, cheap for a new
// record and as dear as the record's contents for a filled one.
void DecodeJSON(std::string_view text, const RecordDesc& desc, void* record);

template <Described T>
void DecodeJSON(std::string_view text, T* record) {
  DecodeJSON(text, Describe<T>(), record);
}
template <Described T>
T FromJSON(std::string_view text) {
  T record{};
  DecodeJSON(text, Describe<T>(), &record);
  return record;
}

// --- conversions between records and generic values ---

// The record as a generic value: objects with the members the writer would
// write, in the same order (omit-when-empty applied; nested records become
// objects; bytes base64 text; times RFC 3339 text). Never throws.
Value ToValue(const RecordDesc& desc, const void* record);
Value ToValue(const TypeDesc& type, const void* value);
// The same, reading only options.field_names.
Value ToValue(const RecordDesc& desc, const void* record, const WriteOptions& options);
Value ToValue(const TypeDesc& type, const void* value, const WriteOptions& options);

}  // namespace core::record
