// File-type descriptions from libmagic and the magic database.
//
// Thread safety: every call uses a cookie of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/io.h"

namespace cmd::file {

// The description pieces of r[0, size): libmagic's text as one piece, or
// nothing when it knows no more than "data" or cannot run (no database,
// a read failure). Reads at most libmagic's byte limit from the start.
// Never throws.
std::vector<std::string> Spell(core::io::ReaderAt& r, int64_t size);

// The pieces joined with blanks, every backslash-b marker removed with the
// character before it, blanks trimmed at both ends.
std::string MergeSpell(const std::vector<std::string>& pieces);

}  // namespace cmd::file
