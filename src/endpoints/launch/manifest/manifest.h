// The app manifest ".vestoria.toml" of a build folder: its launch actions
// and prerequisites, in the protocol's records.
//
//   std::shared_ptr<bolvind::Manifest> m = manifest::Read(folder);  // null: no file
//   for (auto& a : manifest::ListActions(*m, runtime)) ...
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bolvind/types_launch.h"
#include "core/record/value.h"
#include "vaska/runtime.h"

namespace endpoints::launch::manifest {

inline constexpr std::string_view kManifestName = ".vestoria.toml";

// `folder` joined with ".vestoria.toml".
std::string Path(const std::string& folder);

// The most a manifest file may hold; no real one comes near it.
inline constexpr int64_t kMaxManifestSize = int64_t(1) << 20;

// The text of the manifest file at `path` (links followed). The file is
// opened without blocking, so that a FIFO is refused, not waited on.
// Throws ErrnoError("open", path) (core::IsNotExist tells a missing file),
// "<path>: not a regular file", "<path>: larger than 1 MiB, more than any
// manifest needs", or the read error.
std::string ReadFile(const std::string& path);

// The manifest of `folder`, read by ReadFile; null when it has none. Keys
// match fields ignoring case, keys matching no field are ignored, values
// are not converted. Throws ReadFile's errors but a missing file, the TOML
// syntax error
// ("<path>: line 3, column 9: ..."), or every wrong-typed value in one
// error (DecodeTree).
std::shared_ptr<bolvind::Manifest> Read(const std::string& folder);

// Parses TOML text into a tree of objects, arrays and scalars. Date-time
// values become their TOML text when `dates_as_text`, else a value that
// no field accepts. `name` names the source in syntax errors. A key or a
// table header of more than 128 parts, and keys and values nested more
// than 1024 levels deep in all, are syntax errors too ("<name>: line 1,
// column 1: key with more than 128 parts"), so that no reader of the tree
// recurses without bound.
core::record::Value ParseTOML(std::string_view text, std::string_view name, bool dates_as_text = false);

// The manifest of a TOML text already read (what Read does after opening).
bolvind::Manifest Decode(std::string_view text, std::string_view name);

// The actions whose platform is empty or exactly the runtime's, in order.
std::vector<std::shared_ptr<bolvind::Action>> ListActions(const bolvind::Manifest& manifest,
                                                          const vaska::Runtime& runtime);

// The action's full target path: an absolute path unchanged; otherwise the
// first "{{EXT}}" becomes ".app" (osx), ".exe" (windows) or nothing, and
// the result is joined to `folder` (cleaned).
std::string ExpandPath(const bolvind::Action& action, const vaska::Runtime& runtime, const std::string& folder);

// The action written with its field names, as logs show a record:
// bolvind.Action{Name:"Play", Path:"game", Icon:"", Args:[]string{"-x"}, ...}
std::string GoString(const bolvind::Action& action);

}  // namespace endpoints::launch::manifest
