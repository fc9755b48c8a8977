/*
 * Defines the two sentinel errors of resumable readers, each built on first use.
 */
#include "core/io/saver_reader.h"

namespace core::io {

const Error& ErrNotOnBoundary() {
  static const Error e = Sentinel("asked to save, but not on boundary");
  return e;
}

const Error& ErrReadyToSave() {
  static const Error e = Sentinel("ready to save");
  return e;
}

}  // namespace core::io
