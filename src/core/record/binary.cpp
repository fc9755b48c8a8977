/*
 * Error support shared by the reading and writing sides of the codec. The Fail functions throw a
 * Failure, enclosing levels add path segments as it unwinds, and MakeError turns the result into
 * the Error that callers see.
 */
#include "core/record/binary.h"

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/record/binary_impl.h"
#include "core/record/json.h"

namespace core::record::binary_impl {

std::string_view TagName(uint8_t tag) {
  switch (tag) {
    case kTagNull: return "null";
    case kTagFalse:
    case kTagTrue: return "bool";
    case kTagUint: return "uint";
    case kTagInt: return "int";
    case kTagFloat32: return "float32";
    case kTagFloat64: return "float64";
    case kTagText: return "text";
    case kTagBytes: return "bytes";
    case kTagTime: return "time";
    case kTagDuration: return "duration";
    case kTagRecord: return "record";
    case kTagList: return "list";
    case kTagMap: return "map";
    case kTagVariant: return "variant";
  }
  // Reached for a byte outside the enum, 0 included, so a message about a damaged stream can still
  // be built.
  return "?";
}

[[noreturn]] void Fail(std::string message) { throw Failure(Error(std::move(message))); }
// Passing false marks the fault as outside the body, which makes MakeError leave out the record
// name and path.
[[noreturn]] void FailHeader(Error cause) { throw Failure(std::move(cause), false); }
[[noreturn]] void FailEOF() { throw Failure(ErrUnexpectedEOF()); }

[[noreturn]] void FailDepth() { Fail(fmt::format("nesting deeper than {} levels", kBinaryMaxDepth)); }

void CheckLimit(uint64_t n, uint64_t limit) {
  if (n > limit) Fail(fmt::format("length {} exceeds the limit of {} bytes", n, limit));
}

std::string FieldSegment(std::string_view name) { return fmt::format(".{}", name); }
std::string IndexSegment(size_t i) { return fmt::format("[{}]", i); }
std::string KeySegment(std::string_view key) {
  std::string s = "[";
  AppendQuoted(&s, key);
  s += "]";
  return s;
}

Error MakeError(const RecordDesc& root, Failure& f) {
  if (!f.in_body) return Wrap(f.cause, "binary record");
  std::string where = "binary record: " + root.Name();
  // Segments were added from the inside out, so they are read backwards: "[3]" then ".List" under
  // a root named Root gives "binary record: Root.List[3]".
  for (auto it = f.path.rbegin(); it != f.path.rend(); ++it) where += *it;
  return Wrap(f.cause, std::move(where));
}

}  // namespace core::record::binary_impl
