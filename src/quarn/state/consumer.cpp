/*
 * Turns running counts into fractions for a progress callback; a null consumer still yields a
 * callable function, not an empty one.
 */
#include "quarn/state/consumer.h"

namespace quarn::state {

CountCallbackFunc Consumer::CountCallback(int64_t total) const {
  return [on_progress = OnProgress, total](int64_t count) {
    if (!on_progress || total == 0) return;
    on_progress(double(count) / double(total));
  };
}

CountCallbackFunc CountCallback(const Consumer* c, int64_t total) {
  if (!c) return [](int64_t) {};
  return c->CountCallback(total);
}

}  // namespace quarn::state
