/*
 * Forwards a consumer's callbacks to this namespace's free functions through lambdas that capture
 * nothing, so a consumer may outlive the scope that created it.
 */
#include "comm/consumer.h"

#include "comm/output.h"
#include "comm/progress.h"

namespace comm {

quarn::state::Consumer NewStateConsumer() {
  quarn::state::Consumer c;
  c.OnProgress = [](double alpha) { Progress(alpha); };
  c.OnProgressLabel = [](std::string_view label) { ProgressLabel(label); };
  c.OnPauseProgress = [] { PauseProgress(); };
  c.OnResumeProgress = [] { ResumeProgress(); };
  c.OnMessage = [](std::string_view level, std::string_view message) { Logl(level, message); };
  return c;
}

}  // namespace comm
