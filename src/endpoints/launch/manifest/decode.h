// Decoding a generic tree (a parsed TOML document) into a described record
// by field names: a member matches the field spelled exactly like it, else
// one equal to it without regard to ASCII case. Values are never converted
// between types: a text field needs a string, a bool field a bool, a list
// field an array, a record or map field an object. Every fault is
// collected, and all are thrown together as one error:
//
//   2 error(s) decoding:
//
//   * 'Actions[0].Sandbox' expected type 'bool', got 'string'
//   * 'Actions[1]' has invalid keys: argz
//
// Places are built from field names (FieldDesc::Name()): a member's place
// is its parent's place, a point and its name (the name alone at the top);
// a list element's is the list's place and "[i]"; a map entry's the map's
// place and "[key]". Problems are listed sorted.
//
// Thread safety: reentrant.
#pragma once

#include "core/error.h"
#include "core/record/record.h"
#include "core/record/value.h"

namespace endpoints::launch::manifest {

struct DecodeOptions {
  // Report members that match no field ("'%s' has invalid keys: %s");
  // otherwise they are ignored.
  bool ReportUnknownKeys = false;
};

// Fills `record` (of `desc`) from `tree`, which must be an object. Throws
// the collected problems; the record may then be partly filled.
void DecodeTree(const core::record::Value& tree, const core::record::RecordDesc& desc, void* record,
                const DecodeOptions& options = {});

template <core::record::Described T>
void DecodeTree(const core::record::Value& tree, T* record, const DecodeOptions& options = {}) {
  DecodeTree(tree, core::record::Describe<T>(), record, options);
}

// True when every problem in a DecodeTree error is about unknown keys.
bool OnlyUnknownKeys(const core::Error& err);

}  // namespace endpoints::launch::manifest
