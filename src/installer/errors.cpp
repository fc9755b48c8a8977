/*
 * Builds the sentinel on first use and never destroys it, so references to it stay valid even
 * during process exit.
 */
#include "installer/errors.h"

namespace installer {

const core::Error& ErrNeedLocal() {
  static const core::Error* err = new core::Error(core::Sentinel("install source needs to be available locally"));
  return *err;
}

}  // namespace installer
