// The shared "cancelled" error.
//
// Every cancellable loop (copies, signing, healing, downloads) throws
// ErrCancelled when its context is done, wrapped as it travels up;
// callers tell a cancellation from a failure with
// core::Is(err, ErrCancelled()), and the daemon maps it to its
// cancellation code.
//
// Thread safety: the error is immutable; share it freely.
#pragma once

#include "core/error.h"

namespace core {
class Context;
}  // namespace core

namespace quarn::werrors {

// The one process-wide error with the message "cancelled". It has no
// stack and is compared by identity: a plain core::New("cancelled") is not
// it. The reference stays valid for the whole process.
const core::Error& ErrCancelled();

// For cancellable loops, between steps: throws ErrCancelled() when `ctx`
// has ended, whether cancelled or past its deadline; returns otherwise.
void ThrowIfDone(const core::Context& ctx);

}  // namespace quarn::werrors
