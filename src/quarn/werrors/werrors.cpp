/*
 * Builds the shared cancellation error on first use, never destroying it.
 */
#include "quarn/werrors/werrors.h"

namespace quarn::werrors {

const core::Error& ErrCancelled() {
  static const core::Error* err = new core::Error(core::Sentinel("cancelled"));
  return *err;
}

}  // namespace quarn::werrors
