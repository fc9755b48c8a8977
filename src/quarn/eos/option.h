// Options of the file opener and its process-wide defaults: the consumer
// that remote files report retries to, and the HTTP client they use.
//
//   auto file = eos::Open(name, {eos::WithConsumer(consumer)});
//
// Thread safety: every function may be called from any thread; start-up
// sets the defaults before any command runs (and again between the lines
// of a script), and opens read them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "quarn/state/consumer.h"

namespace webrig::timeout {
class Client;
}  // namespace webrig::timeout

namespace quarn::eos {

struct EOSSettings {
  // The client for remote files; never null in DefaultSettings().
  std::shared_ptr<webrig::timeout::Client> HTTPClient;
  // Where retry messages go; null for nowhere.
  std::shared_ptr<const quarn::state::Consumer> Consumer;
  // Tries per connection attempt of a remote file.
  int64_t MaxTries = 2;
  // Open remote files in checking mode (as HTFS_CHECK=1 does).
  bool ForceHTFSCheck = false;
  // Remote files print their statistics when closed.
  bool HTFSDumpStats = false;
};

// One change to the settings of an Open. Copyable; applied in the order
// given, so a later option wins.
class Option {
 public:
  explicit Option(std::function<void(EOSSettings&)> apply) : apply_(std::move(apply)) {}
  void Apply(EOSSettings& settings) const { apply_(settings); }

 private:
  std::function<void(EOSSettings&)> apply_;
};

// Sets Consumer. The first form shares `consumer`, the second copies it.
Option WithConsumer(std::shared_ptr<const quarn::state::Consumer> consumer);
Option WithConsumer(const quarn::state::Consumer& consumer);
// Sets HTTPClient (shared). A null client keeps the default.
Option WithHTTPClient(std::shared_ptr<webrig::timeout::Client> client);

// {the default HTTP client, the default consumer, MaxTries 2, both flags
// off}. Until SetDefaultHTTPClient runs, the client is one of our own
// (20 s connect and 10 s idle time-outs) with the redirect rule below.
EOSSettings DefaultSettings();

// Replaces the default consumer (null: none).
void SetDefaultConsumer(std::shared_ptr<const quarn::state::Consumer> consumer);
void SetDefaultConsumer(const quarn::state::Consumer& consumer);

// Makes `client` the default and gives it the opener's redirect rule, which
// every user of that (shared) client follows from then on: after 10
// requests in a chain the next redirect fails with "stopped after 10
// redirects"; a redirect from https to http fails with "refusing redirect
// from https to http"; each redirected request carries every header of the
// first request (the last value where a name has several) and no
// "Referer", but "Authorization" and "Cookie" only while scheme, host and
// port are those of the first request.
// REQUIRES: client != nullptr.
void SetDefaultHTTPClient(std::shared_ptr<webrig::timeout::Client> client);

}  // namespace quarn::eos
