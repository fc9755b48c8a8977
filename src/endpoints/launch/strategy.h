// Launch strategies: how a target is started (a native process, an HTML
// app, the file manager, the browser), how one is chosen for a manifest
// action or a detected candidate, and the record of a choice.
//
// Thread safety: reentrant; runs on the caller's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bolvind/types_launch.h"
#include "core/error.h"
#include "fennic/verdict.h"
#include "vaska/runtime.h"

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace endpoints::launch {

// "native", "html", "shell" or "url"; empty: none.
using LaunchStrategy = std::string;
inline constexpr std::string_view kStrategyNative = "native";
inline constexpr std::string_view kStrategyHTML = "html";
inline constexpr std::string_view kStrategyShell = "shell";
inline constexpr std::string_view kStrategyURL = "url";

struct StrategyResult {
  LaunchStrategy Strategy;
  std::string FullTargetPath;  // the target, or for "url" the action's path text
  std::shared_ptr<fennic::Candidate> Candidate;  // may be null

  // "| (<target>) (<strategy>)", the candidate's line when there is one,
  // then "|-- " and the strategy's label; joined by "\n".
  std::string String() const;
};

// "candidate disappeared from disk!", compared by identity.
const core::Error& ErrCandidateDisappeared();

// Why a pick from a verdict failed in a way a fresh verdict may mend, as a
// launch says it before configuring again: "Candidate disappeared!" (the
// ErrCandidateDisappeared sentinel), "No candidates!" (bolvind's
// CodeNothingToLaunch); none for any other failure.
std::optional<std::string> ReconfigureReason(const core::Error& e);

// The strategy of a detected flavor; empty for a flavor it does not know.
LaunchStrategy FlavorToStrategy(std::string_view flavor);

// The strategy for a manifest action: a folder is "shell" ("native" for a
// ".app" folder on osx); a regular file is detected (fennic) and takes its
// first candidate's strategy, else "shell"; a missing path that is a URL
// with a scheme is "url". Throws the stat error, "Manifest action '%s'
// refers to non-existent path (%s)", "Manifest action '%s' refers to
// neither a regular file nor a folder (%s)" (a FIFO, a device...), or the
// detection's error. `consumer` may be null.
StrategyResult DetermineStrategy(const quarn::state::Consumer* consumer, const vaska::Runtime& runtime,
                                 const std::string& install_folder, const bolvind::Action& action);

// base_folder joined with the candidate's path, its flavor's strategy
// (possibly empty) and the candidate. Never fails.
StrategyResult DetermineCandidateStrategy(const std::string& base_folder,
                                          const std::shared_ptr<fennic::Candidate>& candidate);

}  // namespace endpoints::launch
