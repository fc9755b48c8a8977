// What the whole keplin package shares: the sentinel that ends a copy
// after a save, the KEPLIN_DEBUG switch and the registration of its stored
// types. Its three parts have their own headers: the resumable source model
// (source.h and the *_source.h sources), extraction (extractor.h with its
// records in entry.h, foldersink.h, zipextractor/, tarextractor/) and
// checkpoints (save_consumer.h, checkpoint_writer.h).
//
// Thread safety: everything here may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <utility>

#include "core/error.h"
#include "core/log.h"
#include "keplin/source.h"

namespace keplin {

// "copy was stopped after save!"
const core::Error& ErrStop();

// True when KEPLIN_DEBUG is exactly "1" (read once).
bool OutputDebug();
// A debug line on the standard logger, only when OutputDebug().
template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (OutputDebug()) core::log::Println(fmt::format(format, std::forward<Args>(args)...));
}

// Registers ExtractorCheckpoint (entry.h) as "ExtractorCheckpoint",
// SourceCheckpoint as "SourceCheckpoint" and the nested
// checkpoints of every source of this package (flate, gzip, bzip2, brotli)
// with their decoders' records. Called from main at start-up; harmless twice.
void RegisterTypes();

}  // namespace keplin
