// Private to cmd/wipe: the steps of a wipe, so that tests can replace the
// removal, the writable pass and the sleep.
#pragma once

#include <functional>
#include <string>

#include "core/time.h"
#include "quarn/state/consumer.h"

namespace cmd::wipe::detail {

struct Steps {
  std::function<void(const quarn::state::Consumer*, const std::string&)> try_once;
  std::function<void(const std::string&)> make_writable;
  std::function<void(core::Duration)> sleep;
};

// Try, MakeWritable and a real sleep.
Steps RealSteps();

// Do with the given steps.
void DoWithSteps(const quarn::state::Consumer* consumer, const std::string& path, const Steps& steps);

// The writable pass: walks the tree from path without following any link
// and gives every folder that lacks owner rwx the mode 0700 (before it is
// listed, so that unreadable folders are opened up too). Files and links
// are left alone; entries that cannot be examined or listed are skipped.
// The first mode change that fails stops the pass: ErrnoError("chmod", p).
void MakeWritable(const std::string& path);

}  // namespace cmd::wipe::detail
