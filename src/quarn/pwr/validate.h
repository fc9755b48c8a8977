// Validation: checks a folder against a signature (folders, links, and the
// content of every file in 64 KiB blocks) with several workers and hands
// every wound to one wounds consumer, chosen by the settings: a guardian
// (fail fast), a wounds file writer, a healer, or a debug printer.
//
// Corruption is data (wounds), not an error: Validate fails only for
// failures of its own, of its consumer, or at the first wound in fail-fast
// mode.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "quarn/pwr/sign.h"
#include "quarn/pwr/wounds.h"

namespace core {
class Context;
}  // namespace core

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace quarn::pwr {

// One context serves one Validate call. Thread safety: none; the outputs
// are read after Validate has returned, when every task it ran has ended.
struct ValidatorContext {
  // When set: write real wounds to this wounds file.
  std::string WoundsPath;
  // When set (and WoundsPath is not): heal with this heal spec.
  std::string HealPath;
  // File-checking workers; 0 means logical processors + 1.
  int NumWorkers = 0;
  // Progress and messages (borrowed, may be null; must outlive Validate).
  const state::Consumer* Consumer = nullptr;
  // Stop at the first real wound and throw it (an ErrHasWound).
  bool FailFast = false;

  // Output: the wound queue Validate made (depth kWoundQueueDepth).
  std::optional<WoundChannel> Wounds;
  // Output: the consumer Validate chose (a Healer in heal mode: read
  // TotalHealed through dynamic_cast).
  std::shared_ptr<pwr::WoundsConsumer> WoundsConsumer;

  // Checks `target` against `signature` (borrowed for the call). Progress
  // is the fraction of the container's bytes examined (a healer's own
  // fraction in heal mode). Only the consumer watches `ctx`: on
  // cancellation no more files are handed out and the call returns what
  // the consumer returns. Throws:
  //   "ValidatorContext: FailFast is not compatible with WoundsPath" /
  //   "... with HealPath" before anything runs; in heal mode the error of
  //   creating the target folder (0755) or of NewHealer;
  //   a directory or link query that fails other than by not existing
  //   (an entry of another kind where one belongs, a link on the way to
  //   it, which is never followed, and a file whose exec bit is not the
  //   signature's are wounds, not errors);
  //   a worker's failure (the read pool, a file that cannot be opened other
  //   than by not existing, read errors, "expected to have %d hashes in
  //   signature, had %d");
  //   the consumer's failure (an ErrHasWound, a wounds file that cannot be
  //   written, a healer error).
  // The first one met wins.
  void Validate(const core::Context& ctx, const std::string& target, const SignatureInfo& signature);
};

// Validate in fail-fast mode with a silent consumer and a context that
// never ends; the first wound is thrown as an ErrHasWound.
void AssertValid(const std::string& target, const SignatureInfo& signature);

// Walks `target` (WalkAny, default options) and compares the signature's
// container with it (EnsureEqual); throws the walk's or the comparison's
// error unchanged.
void AssertNoGhosts(const std::string& target, const SignatureInfo& signature);

// True when the chain of `err` holds ENOENT or the not-exist error: core's
// own test, named here too so that callers in this namespace find one.
using core::IsNotExist;

}  // namespace quarn::pwr
