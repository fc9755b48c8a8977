// A kill seam for crash tests: a test program arms one named point with a
// count, and the n-th pass through that point ends the process with
// SIGKILL, as a power cut or an OOM kill would. Unarmed (always, outside
// the test harness), a pass costs one relaxed atomic load.
//
// Points: "save" (a checkpoint or staging context save), "entry" (an
// extracted entry), "ghost" (a ghost removal), "receipt" (before a receipt
// replaces the old one), "cave" (before the cave row is saved), "patch"
// (before a patch's staged files are committed), "commit-step" (after a
// step of that commit is carried out, before its journal records it),
// "patched" (after that commit, before the step is saved as committed),
// "committed" (after an install's last commit, before its staging folder
// is retired), "retire" (after the staging context file is removed,
// before the rest of the folder is), "uninstall" (inside the uninstall's
// transaction, before it commits), "uninstalled" (after it commits, before
// the folder is wiped), "wipe" (after each entry a wipe removes, where the
// test harness hooks it into cmd/wipe), "wiped" (after the uninstall's
// wipe, before its pending row is removed).
//
// Thread safety: Arm is meant for start-up; CrashPoint may run on any thread.
#pragma once

#include <atomic>
#include <string_view>

namespace installer::bfs {

namespace detail {
extern std::atomic<bool> crash_armed;
void CrashPass(std::string_view point);
}  // namespace detail

// Kills the process at the `count`-th pass (from 1) through `point`.
// REQUIRES: count >= 1; called once. Call it before any pass.
void ArmCrashPoint(std::string_view point, long count);

inline void CrashPoint(std::string_view point) {
  if (detail::crash_armed.load(std::memory_order_relaxed)) detail::CrashPass(point);
}

}  // namespace installer::bfs
