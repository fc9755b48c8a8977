// The file-type rule book: what the file(1) magic database says about some
// bytes, as the list of the matched rules' description fragments.
//
// libmagic joins the descriptions of every matched rule into one line. We
// need them apart, in match order and unchanged, with the database's "\b"
// mark (two characters: a backslash and 'b') in front of a fragment that
// joins the one before without a blank. So the compiled database is loaded
// once as an edited copy whose every non-empty description starts with a
// marker byte telling whether its rule had the no-blank flag; every rule is
// then flagged no-blank, and the answer splits at the markers. Text that
// libmagic adds outside the rules (its "ASCII text" or "data") comes as a
// fragment of its own or joins the fragment before it. Non-printable bytes
// are written as backslash and three octal digits, as file(1) prints them
// in the C locale.
//
// On first use the copy is checked against an in-memory ELF header, which
// must give the fragments "ELF" and "64-bit"; a database of another layout
// fails there.
//
// Thread safety: every function may be called from any thread; each call
// borrows a libmagic handle of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/io/io.h"

namespace fennic {

// The fragments for r[0, size), of which at most libmagic's byte limit is
// read from the start; a read failure ends the read, and what was read is
// identified. Empty for size <= 0. Throws an error starting "file-type
// rules: " when the database cannot be found, has another layout, or fails
// the check above; every later call throws the same error.
std::vector<std::string> Identify(core::io::ReaderAt& r, int64_t size);

// The same for bytes in memory.
std::vector<std::string> IdentifyBytes(core::io::ConstByteSpan data);

// True when one fragment equals `text` exactly.
bool SpellHas(const std::vector<std::string>& spell, std::string_view text);

// The fragments as file(1) prints them: joined with blanks, every "\b" mark
// removed together with the blank before it, blanks trimmed at both ends.
std::string MergeSpell(const std::vector<std::string>& fragments);

}  // namespace fennic
