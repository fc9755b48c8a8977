// Per-cave locks shared by the download driver, the peer node, launches and
// uninstalls.
//
// One process-wide map from cave id to its current hold. `Lock` takes a free
// cave for an activity that only reads it (a peer transfer, a probe) and
// yields to launches; `LockToChange` takes a free cave for an activity that
// changes its files (install, update, heal, uninstall), which nothing takes
// away; `LockToLaunch` takes a cave to run its game: from a reader by force,
// shared with the other launches of the cave, never from a change. Every
// hold comes with a lost signal that closes when the hold ends (released by
// its own unlock function, or taken away), so a holder whose cave is taken
// can stop its work:
//
//   auto hold = cavelocks::Lock(cave_id);
//   if (!hold) { /* held elsewhere: postpone */ }
//   auto release = core::ScopeExit(hold->unlock);
//   ... Select(Recv(hold->lost), Recv(ctx.Done())) in a watcher ...
//
// The locks live in this process's memory only; they do not coordinate
// separate processes.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/signal.h"

namespace cavelocks {

// Ends one hold. When the hold is still the cave's current one, closes its
// lost signal and frees the cave; when it has already ended (released before
// or taken by ForceLock) it does nothing, so a new holder is never released
// by a former one. Calling it more than once is harmless. A launch's share
// frees the cave when it is the last share.
using UnlockFunc = std::function<void()>;

struct Hold {
  // Closes when this hold ends, whichever way. Wait-only: closing it through
  // this copy is refused.
  core::Signal lost;
  UnlockFunc unlock;
};

// Who holds a cave, for the message of a refusal.
struct Holder {
  // What the holder does, as a noun phrase: "an uninstall", "its queued
  // update (download d1)", "a launch", "a transfer to a peer".
  std::string activity;
  // The holder runs the game.
  bool launch = false;
};

// Takes the cave when nobody holds it, for a reader that yields to launches,
// and returns the new hold; returns nullopt (changing nothing, never
// waiting) when the cave is held.
std::optional<Hold> Lock(std::string_view cave_id);

// Takes the cave when nobody holds it, for an activity that changes the
// cave's files (`activity` names it, see Holder). Nothing takes this hold
// away. Returns nullopt when the cave is held, and then fills *holder (when
// given) with the current holder.
std::optional<Hold> LockToChange(std::string_view cave_id, std::string_view activity, Holder* holder = nullptr);

// Takes the cave to run its game. A reader's hold (Lock) is taken by force
// (its lost signal closes); a launch's is shared: the cave stays held until
// the last launch has called its unlock function. Refused (nullopt, *holder
// filled) while a change (LockToChange) holds the cave.
std::optional<Hold> LockToLaunch(std::string_view cave_id, Holder* holder = nullptr);

// Takes the cave whatever holds it: the current holder's lost signal closes
// and its entry is replaced by the returned hold (a reader's). Never fails.
Hold ForceLock(std::string_view cave_id);

}  // namespace cavelocks
