#include "core/context.h"
#include "quarn/werrors/werrors.h"

namespace quarn::werrors {

void ThrowIfDone(const core::Context& ctx) {
  // Callers tell cancellation from failure by identity, so the context's
  // own reason (canceled or deadline) is not passed on.
  if (ctx.Err().has_value()) throw ErrCancelled();
}

}  // namespace quarn::werrors
