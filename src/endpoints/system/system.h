// System.StatFS and its worker StatFS, which the install-location requests
// share.
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <string>

#include "bolvind/types_meta.h"

namespace bolvind {
struct RequestContext;
}  // namespace bolvind

namespace endpoints::system {

struct FSStats {
  int64_t FreeSize = 0;   // blocks available to unprivileged users x block size
  int64_t TotalSize = 0;  // total blocks x block size
};

// The sizes of the file system that holds `path` (a folder or a file).
// Throws "statfs <path>: <reason>".
FSStats StatFS(const std::string& path);

// The handler of System.StatFS: "path must be set" for an empty path, the
// StatFS error wrapped, else the sizes; writes the result line
// "(<path>): <free> free out of <total> total" on the request's consumer.
bolvind::SystemStatFSResult StatFSHandler(bolvind::RequestContext& rc, const bolvind::SystemStatFSParams& params);

}  // namespace endpoints::system
