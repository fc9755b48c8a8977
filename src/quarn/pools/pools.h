// Picking the pool that reads a build at a path: a folder, a zip archive
// or one single file.
//
// Thread safety: New may run on any thread; the pool it returns serves one
// thread at a time.
#pragma once

#include <memory>
#include <string>

#include "quarn/tlc/container.h"
#include "quarn/wsync/pool.h"

namespace quarn::pools {

// The pool for `path`, whose container (as a walker made it for the same
// path) is `container` (borrowed: it must outlive the pool):
//   - "/dev/null": a folder pool based at "/dev/null" (with the empty
//     container it never opens anything);
//   - a directory: a folder pool based at `path`;
//   - a file whose name ends in ".zip" (any case): a zip pool over it;
//   - any other file: a folder pool whose one reader, that file, serves
//     every index.
// Paths and URLs go through the file opener. The opened file (and zip
// reader) live as long as the pool; its Close does not close them. Throws
// the opener's or the zip reader's errors.
std::unique_ptr<wsync::Pool> New(const tlc::Container& container, const std::string& path);

}  // namespace quarn::pools
