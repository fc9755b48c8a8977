// SingleFlight<K, V>: merges concurrent calls for the same key. While a
// call for a key runs, later Do calls with that key wait for it and get
// its outcome instead of running their own: the value, or the same
// exception (a core::Error is rethrown as a copy to every caller).
//
//   SingleFlight<std::string, GameRef> fetches;
//   auto [game, shared] = fetches.Do(key, [&] { return FetchGame(ctx, id); });
//
// Once a call has finished, the next Do for its key runs fn again.
// Thread safety: Do may be called from any thread.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"

namespace core {

template <class K, class V>
class SingleFlight {
 public:
  struct Result {
    V value;
    bool shared;  // true when more than one caller got this outcome
  };

  // Runs fn() for `key`, or waits for the call for `key` that is running
  // already. Returns its value; throws what it threw. V is copied to each
  // caller. fn must not call Do with the same key (it would wait on itself).
  Result Do(const K& key, const std::function<V()>& fn) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> call = it->second;
      ++call->dups;
      done_.wait(lock, [&] { return call->finished; });
      return {call->Get(), true};
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();

    try {
      call->value.emplace(fn());
    } catch (const Error& e) {
      call->error.emplace(e);
    } catch (...) {
      call->other = std::current_exception();
    }

    lock.lock();
    calls_.erase(key);
    call->finished = true;
    const bool shared = call->dups > 0;
    lock.unlock();
    done_.notify_all();
    return {call->Get(), shared};
  }

 private:
  struct Call {
    // Written by the running caller before `finished`; read-only afterwards.
    std::optional<V> value;
    std::optional<Error> error;
    std::exception_ptr other;
    bool finished = false;  // guarded by mu_
    int dups = 0;           // guarded by mu_

    V Get() const {
      if (error) throw *error;
      if (other) std::rethrow_exception(other);
      return *value;
    }
  };

  std::mutex mu_;
  std::condition_variable done_;
  std::map<K, std::shared_ptr<Call>> calls_;
};

}  // namespace core
