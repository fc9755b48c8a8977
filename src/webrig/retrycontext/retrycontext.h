// The retry context: the exponential back-off of every retry loop (remote
// files, cp, the install engine's download, the chunked uploader).
//
//   auto rc = retrycontext::New({.MaxTries = 5, .Consumer = consumer});
//   while (rc.ShouldTry()) {
//     try { return DoOnce(); }
//     catch (const core::Error& e) {
//       if (!neterr::IsNetworkError(e)) throw;
//       rc.Retry(e);
//     }
//   }
//   throw core::Wrap(*rc.LastError, "downloading");
//
// Thread safety: a Context belongs to one loop on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/time.h"
#include "quarn/state/consumer.h"

namespace webrig::retrycontext {

struct Settings {
  // How many tries a loop may make.
  int64_t MaxTries = 0;
  // Receives the retry messages and the pause and resume of progress;
  // optional. Shared so that copies of the settings keep it alive.
  std::shared_ptr<const quarn::state::Consumer> Consumer{};
  // Do not really wait.
  bool NoSleep = false;
  // Called with the delay instead of waiting when NoSleep is on; optional.
  std::function<void(core::Duration)> FakeSleep{};
};

class Context {
 public:
  explicit Context(retrycontext::Settings settings) : Settings(std::move(settings)) {}

  // True while Tries < MaxTries.
  bool ShouldTry() const { return Tries < Settings.MaxTries; }

  // Records `err` as LastError and waits before the next try:
  //   1. with a consumer: pauses its progress, then logs at level "info"
  //      "having network troubles..." when neterr::IsNetworkError(err),
  //      else the error's message;
  //   2. the delay is 2^Tries seconds plus (a draw of the process-wide
  //      generator modulo 1000) milliseconds;
  //   3. with a consumer: logs "Sleeping <2^Tries> seconds then retrying";
  //   4. sleeps for the delay, or with NoSleep calls FakeSleep(delay) when
  //      set (and returns at once when not);
  //   5. Tries += 1; with a consumer: resumes its progress.
  // Never throws of its own (a consumer callback or FakeSleep may).
  void Retry(const core::Error& err);

  retrycontext::Settings Settings;
  int64_t Tries = 0;
  std::optional<core::Error> LastError;
};

// A context with these settings and no tries yet.
Context New(retrycontext::Settings settings);

// A context with MaxTries 10 and nothing else set.
Context NewDefault();

}  // namespace webrig::retrycontext
