// The ignore filter: the process-wide list of name patterns that every
// folder walk skips (version-control folders, files that desktop systems
// leave behind, our own metadata folders), and the walk filter that
// applies it.
//
// Thread safety: the list is written only at start-up, before any walk
// runs (and under `script` between two lines, when no command runs);
// afterwards walks on any thread read it without a lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/io/file.h"

namespace filtering {

// The patterns in order: ".git", ".hg", ".svn", ".DS_Store", "__MACOSX",
// "._*", "Thumbs.db", ".tovik", ".vestoria", then every pattern added by
// AddIgnorePatterns. The reference lives for the process.
const std::vector<std::string>& IgnoredPaths();

// Appends `patterns` (the values of the global --ignore flag), one pattern
// per value, in the order given; duplicates are kept. Call only while no
// walk runs.
void AddIgnorePatterns(const std::vector<std::string>& patterns);

// The walk filter: true to keep the entry, false to skip it (a skipped
// folder is skipped with everything below it). Only the entry's base name
// is tested, against each pattern of IgnoredPaths in order; the first
// match skips. Never fails.
bool FilterPaths(const core::io::FileInfo& info);

// True when the whole of `name` matches the shell-style glob `pattern`:
// "*" is any run of characters other than '/', "?" one such character (a
// UTF-8 sequence counts as one), "[...]" a character class ("[^...]"
// negated, "a-z" ranges), and a backslash quotes the next character.
// Case-sensitive. A malformed pattern (an unclosed or empty class, a
// trailing backslash, a bare '-' or ']' inside a class) matches nothing.
bool Match(std::string_view pattern, std::string_view name);

// Puts the list back to the nine defaults. For tests only.
void ResetIgnoredPathsForTesting();

}  // namespace filtering
