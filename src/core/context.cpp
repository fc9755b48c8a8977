/*
 * Implements contexts that end from parent to child. A Context points to a node; value and clock
 * children share their parent's CancelState, while WithCancel and WithDeadline give the child one
 * of its own and register it with the parent's. A cancel function, a deadline timer and an ending
 * parent all go through CancelState::Cancel, which records the first error under the lock, then
 * releases it to wake waiters, end the children and run the callbacks. Parents and timers refer to
 * a state weakly, so neither keeps a dropped context alive.
 */
#include "core/context.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace core {

const Error& ErrCanceled() {
  static const Error e = Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Sentinel("context deadline exceeded");
  return e;
}

namespace detail {

// The cancellable part of a context, shared by it and the contexts derived
// from it without a cancel of their own (values, clocks).
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::atomic<bool> ended{false};  // err is set: lets Err() skip the lock while running
  std::condition_variable callback_done;
  const Signal done;
  std::optional<Error> err;
  // The parent holds its children weakly: a child that is dropped or ended
  // removes itself, so a long-lived parent collects nothing.
  std::weak_ptr<CancelState> parent;
  uint64_t id_in_parent = 0;
  std::map<uint64_t, std::weak_ptr<CancelState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;  // AfterFunc, by id
  // Children and callbacks draw ids from this one counter; it starts at 1 so that 0 in
  // running_callback can mean none.
  uint64_t next_id = 1;
  uint64_t running_callback = 0;  // id of the callback being run, 0 if none
  std::thread::id running_thread;
  Timer timer;  // the deadline

  ~CancelState() {
    timer.Stop();
    Detach();
  }

  void Detach() {
    if (auto p = parent.lock()) {
      // The pointer p outlives this lock, so if it is the last reference the mutex is released
      // before the parent is destroyed.
      std::lock_guard lock(p->mu);
      p->children.erase(id_in_parent);
    }
  }

  // Registers `child` to be ended with this; false when this has ended
  // (then *why is its error).
  bool Adopt(const std::shared_ptr<CancelState>& child, std::optional<Error>* why) {
    // Checking err and inserting under one lock leaves no gap: a child is either in the map that
    // Cancel takes or refused here.
    std::lock_guard lock(mu);
    if (err) {
      *why = err;
      return false;
    }
    child->parent = weak_from_this();
    child->id_in_parent = next_id++;
    children.emplace(child->id_in_parent, child);
    return true;
  }

  void Cancel(const Error& why) {
    std::map<uint64_t, std::weak_ptr<CancelState>> kids;
    Timer deadline;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      ended.store(true, std::memory_order_release);
      // The children are taken out and ended without the lock, because each child's Detach locks
      // this mutex again and would deadlock.
      kids.swap(children);
      deadline = std::move(timer);
    }
    deadline.Stop();
    done.Close();
    for (auto& [id, weak] : kids) {
      if (auto child = weak.lock()) child->Cancel(why);
    }
    RunCallbacks();
    Detach();
  }

  void RunCallbacks() {
    std::unique_lock lock(mu);
    while (!callbacks.empty()) {
      // Ids rise and the map is sorted, so callbacks run in the order they were registered;
      // AfterFunc adds none once err is set.
      auto it = callbacks.begin();
      std::function<void()> fn = std::move(it->second);
      running_callback = it->first;
      running_thread = std::this_thread::get_id();
      callbacks.erase(it);
      lock.unlock();
      RunNoThrow(fn);
      fn = nullptr;  // drop what it holds before Stop() may return
      lock.lock();
      running_callback = 0;
      callback_done.notify_all();
    }
  }

  // An exception ends the process through std::terminate; if it escaped instead, running_callback
  // would stay set and Stop() could wait for good.
  static void RunNoThrow(const std::function<void()>& fn) noexcept { fn(); }
};

std::shared_ptr<CancelState> NewCancelState() { return std::make_shared<CancelState>(); }

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;  // for values
  std::shared_ptr<CancelState> cancel;        // null: never ends
  std::shared_ptr<Clock> clock;
  std::optional<Time> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

struct ContextAccess {
  static Context Make(std::shared_ptr<const ContextNode> node) { return Context(std::move(node)); }
  static const std::shared_ptr<const ContextNode>& Node(const Context& ctx) { return ctx.node_; }
};

namespace {

// A node like the parent's, ready for the caller to change.
std::shared_ptr<ContextNode> ChildNode(const Context& parent) {
  const auto& p = ContextAccess::Node(parent);
  auto node = std::make_shared<ContextNode>();
  node->parent = p;
  node->cancel = p->cancel;
  node->clock = p->clock;
  node->deadline = p->deadline;
  return node;
}

// A child with a cancel of its own, already ended when the parent has.
std::pair<std::shared_ptr<ContextNode>, std::shared_ptr<CancelState>> CancelNode(const Context& parent) {
  auto node = ChildNode(parent);
  auto state = NewCancelState();
  std::optional<Error> parent_err;
  // A parent that has already ended refuses the child, which then ends at once with the parent's
  // error.
  if (node->cancel && !node->cancel->Adopt(state, &parent_err)) state->Cancel(*parent_err);
  node->cancel = state;
  return {node, state};
}

CancelFunc CancelOf(const std::shared_ptr<CancelState>& state) {
  return [state] { state->Cancel(ErrCanceled()); };
}

}  // namespace

Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = ChildNode(parent);
  node->key = key;
  node->value = std::move(value);
  return ContextAccess::Make(std::move(node));
}

size_t TrackedChildren(const Context& ctx) {
  const auto& state = ContextAccess::Node(ctx)->cancel;
  if (!state) return 0;
  std::lock_guard lock(state->mu);
  return state->children.size();
}

}  // namespace detail

using detail::ContextAccess;

Context::Context() {
  static const auto* background = [] {
    auto node = std::make_shared<detail::ContextNode>();
    node->clock = SystemClock();
    return new std::shared_ptr<const detail::ContextNode>(std::move(node));
  }();
  node_ = *background;
}

std::optional<Error> Context::Err() const {
  if (!node_->cancel || !node_->cancel->ended.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->err;
}

Signal Context::Done() const { return node_->cancel ? node_->cancel->done.WaitOnly() : Signal::Never(); }

std::optional<Time> Context::Deadline() const { return node_->deadline; }

Clock& Context::GetClock() const { return *node_->clock; }

std::shared_ptr<const void> Context::FindValue(const void* key) const {
  // The nearest node wins, so a child's value hides an ancestor's under the same key.
  for (const detail::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

const std::atomic<bool>* Context::EndedFlag() const {
  return node_->cancel ? &node_->cancel->ended : nullptr;
}

Context Background() { return Context(); }

ContextAndCancel WithCancel(const Context& parent) {
  auto [node, state] = detail::CancelNode(parent);
  return {ContextAccess::Make(std::move(node)), detail::CancelOf(state)};
}

ContextAndCancel WithDeadline(const Context& parent, Time deadline) {
  // An earlier parent deadline stays in force without a second timer: asked for 12:09 under a
  // parent ending at 12:05, the child keeps 12:05.
  if (auto current = parent.Deadline(); current && current->Before(deadline)) return WithCancel(parent);
  auto [node, state] = detail::CancelNode(parent);
  node->deadline = deadline;
  Clock& clock = *node->clock;
  Duration left = deadline.Sub(clock.Now());
  if (left <= Duration()) {
    state->Cancel(ErrDeadlineExceeded());
  } else {
    // The parent may end on another thread meanwhile. Holding the lock over the check and the
    // assignment means that Cancel either finds the timer or prevents it. The clock must not call
    // the function inside AfterFunc, since Cancel would lock this mutex again.
    std::lock_guard lock(state->mu);
    if (!state->err) {
      // A strong reference would form a cycle through the timer and keep a dropped context alive
      // until its deadline.
      std::weak_ptr<detail::CancelState> weak = state;
      state->timer = clock.AfterFunc(left, [weak] {
        if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
      });
    }
  }
  return {ContextAccess::Make(std::move(node)), detail::CancelOf(state)};
}

ContextAndCancel WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, parent.GetClock().Now().Add(timeout));
}

Context WithClock(const Context& parent, std::shared_ptr<Clock> clock) {
  assert(clock != nullptr);
  // A deadline inherited from the parent still runs on the clock it was made with; the new clock
  // serves this context and those derived from it.
  auto node = detail::ChildNode(parent);
  node->clock = std::move(clock);
  return ContextAccess::Make(std::move(node));
}

AfterFuncHandle::AfterFuncHandle(AfterFuncHandle&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_), never_runs_(other.never_runs_) {
  other.never_runs_ = false;
}

AfterFuncHandle& AfterFuncHandle::operator=(AfterFuncHandle&& other) noexcept {
  if (this != &other) {
    // Stopping first keeps the old callback from staying registered with no handle; it may wait
    // for one that is running.
    Stop();
    state_ = std::move(other.state_);
    id_ = other.id_;
    never_runs_ = std::exchange(other.never_runs_, false);
  }
  return *this;
}

bool AfterFuncHandle::Stop() {
  if (never_runs_) {
    never_runs_ = false;
    return true;
  }
  // Keep the state alive past the lock: this may be its last reference.
  std::shared_ptr<detail::CancelState> state = std::move(state_);
  if (!state) return false;
  std::unique_lock lock(state->mu);
  if (state->callbacks.erase(id_) > 0) return true;
  // Waiting here means the callback has finished when Stop() returns. A callback that stops itself
  // is let through, as it would wait for its own end.
  if (state->running_callback == id_ && state->running_thread != std::this_thread::get_id()) {
    state->callback_done.wait(lock, [&] { return state->running_callback != id_; });
  }
  return false;
}

AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn) {
  const auto& state = ContextAccess::Node(ctx)->cancel;
  if (!state) return AfterFuncHandle(nullptr, 0, true);
  {
    std::lock_guard lock(state->mu);
    if (!state->err) {
      uint64_t id = state->next_id++;
      state->callbacks.emplace(id, std::move(fn));
      return AfterFuncHandle(state, id, false);
    }
  }
  // The context had already ended, so fn runs on the calling thread before AfterFunc returns, with
  // the lock released so that it may use ctx.
  detail::CancelState::RunNoThrow(fn);
  return AfterFuncHandle();
}

}  // namespace core
