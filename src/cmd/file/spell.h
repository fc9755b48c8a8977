// File-type descriptions for the `file` command.
//
// Thread safety: any thread (see fennic/rulebook.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/io/io.h"

namespace cmd::file {

// The description fragments of r[0, size) from the file-type rule book
// (fennic::Identify), or nothing when it knows no more than "data";
// libmagic's separator before a nested match ("\012- ") left out.
// fennic::MergeSpell joins them into file(1)'s line. Throws the rule
// book's load failure ("file-type rules: ...").
std::vector<std::string> Spell(core::io::ReaderAt& r, int64_t size);

}  // namespace cmd::file
