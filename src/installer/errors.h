// Errors of the install engine that other areas test for.
//
// Thread safety: sentinels are immutable; any thread.
#pragma once

#include "core/error.h"

namespace installer {

// "install source needs to be available locally": a step that needs a
// local file was handed a remote one. Compare with core::Is.
const core::Error& ErrNeedLocal();

}  // namespace installer
