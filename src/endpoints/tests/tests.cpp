/*
 * Doubles a number twice, first by calling the client back and then locally, with progress
 * reported between the steps. The handler blocks until the client answers, so the client must be
 * able to serve a call while its own request is pending.
 */
#include "endpoints/tests/tests.h"

#include <chrono>
#include <thread>

#include "bolvind/messages/meta.h"
#include "bolvind/request_context.h"

namespace endpoints::tests {

namespace {

bolvind::TestDoubleTwiceResult DoubleTwice(bolvind::RequestContext& rc, const bolvind::TestDoubleTwiceParams& params) {
  if (params.Number == 0) throw core::New("number must be non-zero");
  rc.StartProgress();
  rc.Consumer.Progress(0.3);
  bolvind::TestDoubleResult answer = bolvind::messages::TestDouble.Call(rc, bolvind::TestDoubleParams{params.Number});
  rc.Consumer.Progress(0.6);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rc.Consumer.Progress(0.9);
  int64_t doubled = 0;
  // The client may answer any 64-bit value, and signed overflow is undefined, so the builtin
  // checks first. An answer of 6 gives 12.
  if (__builtin_mul_overflow(answer.Number, int64_t{2}, &doubled)) {
    throw core::Errorf("doubling {}: the result does not fit in a 64-bit integer", answer.Number);
  }
  return {doubled};
}

}  // namespace

void Register(bolvind::messages::router& router) { bolvind::messages::TestDoubleTwice.Register(router, &DoubleTwice); }

}  // namespace endpoints::tests
