// The lenient record decoder for web-API replies: fills a record from a
// generic value (usually the reply's object after its member names were
// rewritten) with weak typing, as a map-to-record decoder of the service's
// client must.
//
//   Value reply = ParseJSON(body);
//   ... rewrite member names ...
//   DecodeLenient(reply, &response, {.hooks = {GameHook, UploadHook}});
//
// Rules:
// - a field takes the member named by its JSON name exactly, else the first
//   member equal to it without regard to ASCII case; other members are
//   ignored; fields without member keep their value; a null member leaves
//   the field untouched (an absent time stays absent);
// - objects fill records (a shared or optional record is made when absent),
//   arrays fill lists, objects fill maps;
// - numbers fill integer fields truncated toward zero, wrapping to the
//   field's width (a negative number wraps around for an unsigned field);
// - weak typing: booleans become text "1"/"0" and numbers 1/0; numbers become
//   text in their shortest decimal form (no exponent) and booleans (true
//   when not 0); text becomes a number when it parses as one (integers: a
//   leading 0x is hexadecimal, a leading 0 octal, out-of-range text fails;
//   empty text fails) and a boolean when it is one of 1 t T TRUE true True
//   0 f F FALSE false False or empty; an empty array fills an empty map and
//   an empty object an empty list; an array of objects fills a map by
//   merging them; any other single value fills a list of one element;
// - time fields take only RFC 3339 text (fraction optional, zone Z or
//   +hh:mm); other text, an empty text or a number fails the decode;
// - bytes take base64 text or an array of numbers; Value fields take the
//   value as it is; Variant fields take {kind, value}.
//
// Hooks run in order before each value is decoded into its target (every
// record, list, map, text, ... at any depth; optional and shared wrappers are
// looked through, so a hook sees the type they hold). Each hook may rewrite
// the generic value in place; the next hook and the decoder see the result.
// A hook fails by throwing core::Error, which fails the decode.
//
// Thread safety: reentrant; the hooks must be too when decodes run in
// parallel.
#pragma once

#include <functional>
#include <vector>

#include "core/record/record.h"
#include "core/record/value.h"

namespace core::record {

// What a hook is told about the value being decoded.
struct HookTarget {
  const TypeDesc& type;    // the target type (never optional/shared)
  const FieldDesc* field;  // the record field being filled; nullptr for the
                           // top level, list elements and map values
};

using DecodeHook = std::function<void(const HookTarget& target, Value& data)>;

struct LenientOptions {
  std::vector<DecodeHook> hooks;
};

// Fills the record at `record` from `data`. The hooks may change `data` in
// place. Throws core::Error "decoding <path>: <what>" at the first fault;
// the record is then partly filled and must not be used.
void DecodeLenient(Value& data, const RecordDesc& desc, void* record, const LenientOptions& options = {});
// Any field type.
void DecodeLenient(Value& data, const TypeDesc& type, void* target, const LenientOptions& options = {});

template <Described T>
void DecodeLenient(Value& data, T* record, const LenientOptions& options = {}) {
  DecodeLenient(data, Describe<T>(), record, options);
}

}  // namespace core::record
