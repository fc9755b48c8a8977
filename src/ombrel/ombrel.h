// What a Linux ELF executable or shared library needs from the system: its
// architecture, the libraries it names and the highest GLIBC_ and CXXABI_
// symbol versions it imports (Probe); the tree of libraries it loads on
// this machine (Trace).
//
// Thread safety: Probe and Trace may run on several files at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/file.h"
#include "core/record/record.h"
#include "quarn/state/consumer.h"

namespace ombrel {

struct ElfInfo {
  std::string Arch;                                 // "arch": "386", "amd64" or empty
  std::optional<std::vector<std::string>> Imports;  // "imports": DT_NEEDED in file order; null when unread
  std::string GlibcVersion;                         // "glibcVersion"
  std::string CxxAbiVersion;                        // "cxxAbiVersion"
};
VESTORIA_RECORD_DECL(ElfInfo);

struct ProbeParams {
  quarn::state::Consumer Consumer;  // warnings; none set: dropped
};

// Reads `file` as ELF (through its descriptor when it is a local file, else
// read whole into memory; not closed). Throws the reader's error for a file
// that is not a readable ELF file; unreadable dynamic data only warns
// "Could not get ELF imported libraries: %v". `params` may be null.
ElfInfo Probe(core::io::File& file, const ProbeParams* params);
// The same over a file's bytes held in memory (borrowed for the call).
ElfInfo ProbeMemory(std::string_view image, const ProbeParams* params);

// One file of a traced tree. A library reached twice is one node.
struct TraceNode {
  std::string Name;      // as imported; the base name for the root
  std::string FullPath;  // absolute
  ElfInfo Info;
  std::vector<std::shared_ptr<TraceNode>> Children;  // found imports, in import order
  std::vector<std::string> UnresolvedImports;        // imports not found, in order

  // A line feed, "- <path>", "  - MISSING <name>" per unresolved import,
  // then each child not printed yet anywhere in the tree, indented by two
  // blanks.
  std::string String() const;
};

// Where Trace looks; the defaults are the machine's. Tests point them at a
// made-up tree.
struct TraceSeam {
  std::string FirstSearchPath = "/usr/lib";
  std::string LoaderConfig = "/etc/ld.so.conf";
};

// The loader configuration's folders in order: comments ("#" on) dropped,
// blank lines skipped, "include <glob>" lines read in turn, lines starting
// with "/" taken. Throws the read error, a bad pattern's error, and
// "ld.so.conf: includes nested deeper than 16 levels (<path>)".
std::vector<std::string> ParseLoaderConfig(const std::string& path);

// The tree of libraries `info` (Probe's result for `path`) loads: each
// import is looked up in seam.FirstSearchPath, then the configuration's
// folders, taking the first ELF file of the importer's architecture (a
// path that is no ELF file never matches, also for an importer whose
// architecture is unknown). Throws
// when the configuration cannot be read or a found library cannot be
// opened or probed; no partial tree.
std::shared_ptr<TraceNode> Trace(const ElfInfo& info, const std::string& path, const TraceSeam& seam = {});

}  // namespace ombrel
