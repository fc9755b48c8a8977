// Launch-target detection: what in an install folder (or a zip archive, or
// one file) can be started, as a Verdict (verdict.h); the platform filter
// that narrows a verdict to one machine; the permission fix that makes
// native executables executable.
//
// Thread safety: every function runs on its caller's thread and shares no
// state but the file-type rule book (rulebook.h); a verdict belongs to its
// caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/io.h"
#include "fennic/verdict.h"
#include "quarn/tlc/walk.h"

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace fennic {

struct ConfigureParams {
  const quarn::state::Consumer* Consumer = nullptr;  // may be null
  // The walk filter; null drops every entry named exactly ".tovik".
  quarn::tlc::FilterFunc Filter;
};

// Walks `path` (a folder, a zip archive or one file, as quarn::tlc::WalkAny
// decides) and sniffs every file: application bundles first (folders whose
// name ends in ".app" holding "Contents/Info.plist", any case), then every
// file in container order, then, when nothing was found, the lone or
// top-level HTML files. BasePath is `path` as given; TotalSize sums every
// walked file. A candidate whose path is not valid UTF-8 is left out, with
// the warning "Skipping launch target whose name is not valid UTF-8:
// <path>": the verdict's JSON form would store another name. Throws the
// walk's errors unchanged, "creating pool to configure folder: ...",
// "while getting read seeker for pool entry: ...", "sniffing pool entry:
// ...".
Verdict Configure(const std::string& path, const ConfigureParams& params);

// The most of a jar's "META-INF/MANIFEST.MF" that is read for its
// Main-Class line: a real manifest is a few KiB, and one that inflates to
// gigabytes must not hold up a configure.
inline constexpr size_t kMaxJarManifest = size_t(1) << 20;

// Classifies one file: `stream` starts at its first byte, `path` is its
// '/'-separated path below the inspected root, `size` its size. Returns
// null when it is nothing launchable. Unreadable or malformed content gives
// null; only the script test's seek to the start can throw, and the rule
// book's load failure (rulebook.h) passes up. A jar manifest is read to
// kMaxJarManifest bytes at most; one cut there is logged to `consumer`
// (may be null; Configure sniffs on a few threads at once) as the debug line
// "Stopped reading the manifest of <path> after 1 MiB: no Main-Class line
// before it".
std::shared_ptr<Candidate> Sniff(core::io::ReadSeeker& stream, const std::string& path, int64_t size,
                                 const quarn::state::Consumer* consumer = nullptr);

struct FixPermissionsParams {
  const quarn::state::Consumer* Consumer = nullptr;  // may be null
  bool DryRun = false;
};

// For every "linux", "macos" or "script" candidate whose Mode lacks the
// owner-execute bit: logs "Fixing permissions for <path>", lists its path
// and (unless DryRun) sets its mode to 0755. Only regular files change:
// below a folder BasePath, the path is resolved without following any link
// and anything but a regular file is passed over; a single-file BasePath is
// that file itself; inside a zip archive (or a remote file) nothing changes
// and nothing is listed. Every candidate's Mode becomes 0. Returns the
// listed paths in order; throws the first failure to examine or change a
// file (candidates before it have their Mode cleared already).
std::vector<std::string> FixPermissions(Verdict& verdict, const FixPermissionsParams& params);

// Narrows the verdict's candidates, in place, to those that suit `os`
// ("linux", "darwin", "windows"; other text is none of them) and `arch`
// ("386", "amd64"), preferred target first. An outcome with nothing left
// after scoring leaves Candidates absent (null in JSON). Never throws but
// for allocation.
void FilterPlatform(Verdict& verdict, std::string_view os, std::string_view arch);

// "| <size> <base path>", then one line per candidate, joined with "\n".
std::string String(const Verdict& verdict);

// "|-- <size> <path> <flavor>-<arch>", then " win(...)" and " sh(...)" for
// the Windows and script details when present.
std::string String(const Candidate& candidate);

}  // namespace fennic
