// The command line's default consumer.
#pragma once

#include "quarn/state/consumer.h"

namespace comm {

// A consumer wired to the output layer: OnProgress to Progress,
// OnProgressLabel to ProgressLabel, OnPauseProgress to PauseProgress,
// OnResumeProgress to ResumeProgress and OnMessage to Logl. It holds no
// state; copies may be used from any thread.
quarn::state::Consumer NewStateConsumer();

}  // namespace comm
