// The compact self-describing binary form of described records, for state
// that only this program reads back (checkpoint.bwl and the checkpoints it
// nests). The layout is in docs/formats/binary-records.md.
//
//   std::vector<std::byte> data = EncodeBinary(checkpoint);
//   Checkpoint back;
//   DecodeBinary(data, &back);
//
// Field names and kinds travel with the values and variants carry their
// registered type name, so a record read by a later build of its struct
// skips fields that were removed and leaves new ones at their defaults. A
// value whose kind does not suit its field is an error.
//
// Decoding never trusts the input: truncation, lengths beyond the input,
// deep nesting and unknown variant types give a core::Error that starts
// "binary record: " and names the field path; nothing is allocated before
// a claimed length was checked against the input that remains.
//
// Thread safety: all functions are reentrant; the variant registry must be
// filled (at start-up) before records holding variants are read or written.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/io/io.h"
#include "core/record/record.h"

namespace core::record {

// The first bytes of every encoding: 0x89 "VRB", then the version byte.
inline constexpr std::byte kBinaryMagic[4] = {std::byte{0x89}, std::byte{'V'}, std::byte{'R'}, std::byte{'B'}};
inline constexpr uint8_t kBinaryVersion = 1;

// Nesting of records, lists, maps and variants beyond this is refused on
// both sides (a cycle of shared records ends here when writing).
inline constexpr int kBinaryMaxDepth = 64;
// The longest single text, bytes value or map key, in bytes.
inline constexpr uint64_t kBinaryMaxLength = uint64_t{1} << 30;

// The encoding of the record at `record` (described by `desc`): header and
// body. Throws core::Error "binary record: <path>: ..." when a value is over
// the limits above or a variant's type is not registered; the record itself
// is only read.
std::vector<std::byte> EncodeBinary(const RecordDesc& desc, const void* record);

// Writes the same bytes to `out`. Large byte fields are handed to `out`
// directly, without an intermediate copy. Errors of `out` pass through;
// on any failure part of the encoding may have been written.
void EncodeBinary(io::Writer& out, const RecordDesc& desc, const void* record);

// Replaces the record at `record` by the one encoded in `data`, which must
// hold exactly one encoding (header and body, nothing after it). Fields the
// stream lacks keep their default values, stream fields the record lacks
// are skipped. Throws core::Error "binary record: ..." on any fault; a
// truncated input has the cause core::ErrUnexpectedEOF() (core::ErrEOF()
// when `data` is empty). After a failure the record is partly filled and
// must be reset or dropped.
void DecodeBinary(std::span<const std::byte> data, const RecordDesc& desc, void* record);

// The same from a stream: reads the header, then exactly the declared body
// and not one byte beyond it, so `in` may go on with other data. Errors of
// `in` pass through.
void DecodeBinary(io::Reader& in, const RecordDesc& desc, void* record);

template <Described T>
std::vector<std::byte> EncodeBinary(const T& record) {
  return EncodeBinary(Describe<T>(), &record);
}
template <Described T>
void EncodeBinary(io::Writer& out, const T& record) {
  EncodeBinary(out, Describe<T>(), &record);
}
template <Described T>
void DecodeBinary(std::span<const std::byte> data, T* record) {
  DecodeBinary(data, Describe<T>(), record);
}
template <Described T>
void DecodeBinary(io::Reader& in, T* record) {
  DecodeBinary(in, Describe<T>(), record);
}

}  // namespace core::record
