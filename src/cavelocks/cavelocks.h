// Per-cave locks shared by the download driver, the peer node and launches.
//
// One process-wide map from cave id to its current hold. `Lock` takes a free
// cave; `ForceLock` takes a cave whatever holds it. Every hold comes with a
// lost signal that closes when the hold ends (released by its own unlock
// function, or taken away by `ForceLock`), so a holder whose cave is taken
// can stop its work:
//
//   auto hold = cavelocks::Lock(cave_id);
//   if (!hold) { /* held elsewhere: postpone */ }
//   auto release = ScopeExit(hold->unlock);
//   ... Select(Recv(hold->lost), Recv(ctx.Done())) in a watcher ...
//
// The locks live in this process's memory only; they do not coordinate
// separate processes.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "core/signal.h"

namespace cavelocks {

// Ends one hold. When the hold is still the cave's current one, closes its
// lost signal and frees the cave; when it has already ended (released before
// or taken by ForceLock) it does nothing, so a new holder is never released
// by a former one. Calling it more than once is harmless.
using UnlockFunc = std::function<void()>;

struct Hold {
  // Closes when this hold ends, whichever way. Wait-only: closing it through
  // this copy is refused.
  core::Signal lost;
  UnlockFunc unlock;
};

// Takes the cave when nobody holds it and returns the new hold; returns
// nullopt (changing nothing, never waiting) when the cave is held.
std::optional<Hold> Lock(std::string_view cave_id);

// Takes the cave whatever holds it: the current holder's lost signal closes
// and its entry is replaced by the returned hold. Never fails.
Hold ForceLock(std::string_view cave_id);

}  // namespace cavelocks
