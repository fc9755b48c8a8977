// Context: cancellation, deadlines and request-scoped values, handed down
// every call chain that may block or loop.
//
//   auto [ctx, cancel] = WithTimeout(parent, kSecond * 30);
//   auto interrupt = AfterFunc(ctx, [db] { sqlite3_interrupt(db); });
//   ... ctx.Err() between steps; Select(..., Recv(ctx.Done())) while waiting
//   cancel();
//
// A Context is a cheap shared handle; copies name the same context. Ending a
// context ends every context derived from it. A derived context holds its
// parent; the parent only observes its children, so a child that is dropped
// or ended leaves nothing behind in the parent.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/clock.h"
#include "core/error.h"
#include "core/signal.h"
#include "core/time.h"

namespace core {

namespace detail {
struct ContextNode;
struct CancelState;
struct ContextAccess;
}  // namespace detail

// Err() of a context ended by its cancel function (or its parent's).
const Error& ErrCanceled();          // "context canceled"
// Err() of a context whose deadline passed.
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// The key of one kind of context value; compared by address, so define each
// key once (a namespace-scope or function-local static).
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const char* Name() const { return name_; }

 private:
  const char* name_;
};

class Context {
 public:
  // The background context: never ends, no values, the system clock.
  Context();

  // Nothing while the context runs; once it has ended, ErrCanceled() or
  // ErrDeadlineExceeded() (the same one for ever after).
  std::optional<Error> Err() const;

  // Closed when the context ends. Never closed for the background context.
  Signal Done() const;

  // True once the context has ended, read without a lock: for a hook that
  // polls from a hot loop instead of registering an AfterFunc. Null for a
  // context that never ends. Lives as long as a copy of this context.
  const std::atomic<bool>* EndedFlag() const;

  // The deadline, when this context or an ancestor has one.
  std::optional<Time> Deadline() const;

  // The clock of this context; lives as long as the context.
  Clock& GetClock() const;

  // The value stored under `key` by the nearest WithValue; null when none.
  template <class T>
  std::shared_ptr<const T> Value(const ContextKey<T>& key) const {
    return std::static_pointer_cast<const T>(FindValue(&key));
  }

 private:
  friend struct detail::ContextAccess;
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const void> FindValue(const void* key) const;

  std::shared_ptr<const detail::ContextNode> node_;  // never null
};

// Ends its context with ErrCanceled() (if it has not ended yet) and frees
// its timer. Safe to call many times and from any thread.
using CancelFunc = std::function<void()>;

struct ContextAndCancel {
  Context ctx;
  CancelFunc cancel;
};

// Same as Context().
Context Background();

// A child that ends when `cancel` is called or the parent ends (already
// ended when the parent has).
ContextAndCancel WithCancel(const Context& parent);

// A child that also ends with ErrDeadlineExceeded() at `deadline`, measured
// on the parent's clock. A parent deadline that is earlier wins.
ContextAndCancel WithDeadline(const Context& parent, Time deadline);

// WithDeadline(parent, parent's clock Now() + timeout).
ContextAndCancel WithTimeout(const Context& parent, Duration timeout);

// A child that carries `value` under `key` (and otherwise is the parent).
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key,
                  std::type_identity_t<std::shared_ptr<const T>> value);

// A child whose clock is `clock`: its deadlines and those of contexts
// derived from it run on that clock. REQUIRES: clock != nullptr.
Context WithClock(const Context& parent, std::shared_ptr<Clock> clock);

// A callback registered with AfterFunc. Stop() (or the destructor) takes it
// back. Movable, not copyable.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(AfterFuncHandle&& other) noexcept;
  AfterFuncHandle& operator=(AfterFuncHandle&& other) noexcept;
  ~AfterFuncHandle() { Stop(); }

  // Unregisters the callback. True when it had not started (it never
  // runs); false when it has run or was stopped before. When the callback
  // is running on another thread, waits until it has returned, so whatever
  // it uses may be freed once Stop returns. (Called from inside the
  // callback, it does not wait.)
  bool Stop();

 private:
  friend AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn);
  AfterFuncHandle(std::shared_ptr<detail::CancelState> state, uint64_t id, bool never_runs)
      : state_(std::move(state)), id_(id), never_runs_(never_runs) {}

  std::shared_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
  bool never_runs_ = false;  // registered on a context that never ends
};

// Runs `fn` once when `ctx` ends, on the thread that ends it (a cancel
// call, the clock's timer thread for a deadline); at once on this thread
// when ctx has already ended. `fn` must be quick, must not throw and must
// not wait for the canceller: interrupting a statement, a transfer or a
// socket is what it is for.
[[nodiscard]] AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn);

// --- implementation ---

namespace detail {
Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value);
// For tests: the children the context's cancel state still tracks.
size_t TrackedChildren(const Context& ctx);
}  // namespace detail

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key,
                  std::type_identity_t<std::shared_ptr<const T>> value) {
  return detail::WithValueImpl(parent, &key, std::move(value));
}

}  // namespace core
