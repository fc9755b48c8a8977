// Copying a build container's files from one pool to another, by file
// index, with a progress label per file and an overall fraction.
//
// Thread safety: runs on the caller's thread; the consumer's callbacks are
// called from it.
#pragma once

#include "quarn/state/consumer.h"
#include "quarn/tlc/container.h"
#include "quarn/wsync/pool.h"

namespace quarn::pwr {

// Copies every regular file of `container`, in order, from `src` into a
// writer of `dst` (directories and links are not made here; the
// destination pool makes what a file's writer needs). Gives `consumer`
// (may be null) each file's path as progress label and, before every
// write, (bytes of this file written so far, the chunk included, + the
// recorded sizes of the files before it) / container.Size as progress.
// Throws the first failing file's error unchanged: files before it are
// complete, that file is partly written (its writer closed), later files
// are untouched. Each writer is closed once; its close error is thrown
// only on success. Neither pool is closed, and readers stay the source
// pool's. No cancellation of its own.
void CopyContainer(const tlc::Container& container, wsync::WritablePool& dst, wsync::Pool& src,
                   const state::Consumer* consumer);

}  // namespace quarn::pwr
