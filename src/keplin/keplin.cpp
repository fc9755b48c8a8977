/*
 * Holds the package's stop sentinel, its debug switch and the one call that registers its stored
 * record types, passing on to each source's own registration.
 */
#include "keplin/keplin.h"

#include <cstdlib>
#include <cstring>

#include "core/record/describe.h"
#include "keplin/brotli_source.h"
#include "keplin/bzip2_source.h"
#include "keplin/entry.h"
#include "keplin/flate_source.h"
#include "keplin/gzip_source.h"

namespace keplin {

const core::Error& ErrStop() {
  static const core::Error e = core::Sentinel("copy was stopped after save!");
  return e;
}

bool OutputDebug() {
  // Set on the first call and kept, so later changes to the environment go unseen; unset, "0" or
  // "true" all mean off.
  static const bool on = [] {
    const char* v = std::getenv("KEPLIN_DEBUG");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

void RegisterTypes() {
  if (core::record::FindVariant("ExtractorCheckpoint") == nullptr) {
    core::record::RegisterVariant<ExtractorCheckpoint>("ExtractorCheckpoint");
  }
  if (core::record::FindVariant("SourceCheckpoint") == nullptr) {
    core::record::RegisterVariant<SourceCheckpoint>("SourceCheckpoint");
  }
  flatesource::RegisterTypes();
  gzipsource::RegisterTypes();
  bzip2source::RegisterTypes();
  brotlisource::RegisterTypes();
}

}  // namespace keplin
