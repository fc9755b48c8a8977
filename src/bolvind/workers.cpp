#include "bolvind/workers.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace bolvind {

namespace {

// An idle worker ends after this long without a task.
constexpr auto kIdleLifetime = std::chrono::seconds(60);
// A worker that just finished watches for the next task this long before it
// sleeps, so back-to-back requests skip the wake-up; at most kMaxSpinners do.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr int kMaxSpinners = 2;

class Pool {
 public:
  void Go(std::function<void()> task) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mu_);
      finished.swap(exited_);
      tasks_.push_back(std::move(task));
      queued_.store(tasks_.size(), std::memory_order_release);
      // A spinning worker takes it without being woken; enough idle
      // workers for every queued task: wake one; else grow.
      if (idle_ + size_t(spinning_) < tasks_.size()) {
        std::thread t([this] { Run(); });
        threads_.emplace(t.get_id(), std::move(t));
      } else if (size_t(spinning_) < tasks_.size()) {
        cv_.notify_one();
      }
    }
    for (std::thread& t : finished) t.join();
  }

  void JoinAll() {
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread> finished;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      threads.swap(threads_);
      finished.swap(exited_);
    }
    for (auto& [id, t] : threads) t.join();
    for (std::thread& t : finished) t.join();
    std::lock_guard lock(mu_);
    stopping_ = false;
  }

  size_t Count() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!tasks_.empty()) {
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.store(tasks_.size(), std::memory_order_release);
        lock.unlock();
        try {
          task();
        } catch (const std::exception&) {
          // Tasks answer their own failures (the router's panic guard);
          // whatever still escapes one must not end the pool's thread.
        }
        task = nullptr;
        lock.lock();
      }
      if (stopping_) return;  // JoinAll holds this thread and joins it
      if (idle_ >= kMaxIdleWorkers) {
        // Enough wait already: a burst's threads end with its tasks.
        Exit(lock);
        return;
      }
      if (spinning_ < kMaxSpinners) {
        ++spinning_;
        lock.unlock();
        auto until = std::chrono::steady_clock::now() + kSpin;
        while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
          __builtin_ia32_pause();
        }
        lock.lock();
        --spinning_;
        if (!tasks_.empty()) continue;
        if (idle_ >= kMaxIdleWorkers) {  // others went idle while this one spun
          Exit(lock);
          return;
        }
      }
      ++idle_;
      bool woke = cv_.wait_for(lock, kIdleLifetime, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (woke) continue;
      Exit(lock);
      return;
    }
  }

  // Ends this worker: it leaves itself to be joined by the next Go or the
  // next worker to end, and joins those that ended before it (they are past
  // their last use of the pool), so ended threads do not pile up unjoined.
  // REQUIRES: `lock` holds mu_; released on return.
  void Exit(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> earlier;
    earlier.swap(exited_);
    if (auto it = threads_.find(std::this_thread::get_id()); it != threads_.end()) {
      exited_.push_back(std::move(it->second));
      threads_.erase(it);
    }
    lock.unlock();
    for (std::thread& t : earlier) t.join();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> exited_;  // ended on their own, not joined yet
  size_t idle_ = 0;
  int spinning_ = 0;                // under mu_
  std::atomic<size_t> queued_{0};   // tasks_.size(), readable without mu_
  bool stopping_ = false;
};

// Never destroyed: workers may still run while the process exits.
Pool& ThePool() {
  static auto* pool = new Pool;
  return *pool;
}

// The inline request running on this thread, if any.
struct InlineState {
  bool running = false;
  bool would_wait = false;
  bool out_of_steps = false;
};
thread_local InlineState inline_state;

}  // namespace

void Go(std::function<void()> task) { ThePool().Go(std::move(task)); }
void JoinWorkers() { ThePool().JoinAll(); }
size_t WorkerCount() { return ThePool().Count(); }

namespace {

// Version.Get reads what the daemon holds in memory; the others a few rows
// of the database, and nothing else.
struct QuickMethod {
  std::string_view name;
  std::atomic<int64_t> paused_until{0};  // steady clock, ns; 0: not paused
};
QuickMethod quick_methods[] = {{"Version.Get"}, {"Fetch.Caves"}, {"Fetch.Cave"}};

QuickMethod* FindQuick(std::string_view method) {
  for (QuickMethod& q : quick_methods) {
    if (q.name == method) return &q;
  }
  return nullptr;
}

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool AnswersAtOnce(std::string_view method) {
  QuickMethod* q = FindQuick(method);
  if (q == nullptr) return false;
  int64_t until = q->paused_until.load(std::memory_order_relaxed);
  return until == 0 || SteadyNanos() >= until;
}

void InlineOverran(std::string_view method) {
  if (QuickMethod* q = FindQuick(method)) {
    q->paused_until.store(SteadyNanos() + std::chrono::nanoseconds(kInlinePause).count(), std::memory_order_relaxed);
  }
}

bool RunningInline() { return inline_state.running; }

void InlineOutOfSteps() {
  if (inline_state.running) inline_state.out_of_steps = true;
}

bool InlineRanOutOfSteps() { return inline_state.running && inline_state.out_of_steps; }

bool TryInline(const std::function<void()>& task) {
  assert(!inline_state.running);
  inline_state = {true, false, false};
  bool ran = true;
  try {
    task();
  } catch (const InlineWouldWait&) {
    ran = false;
  } catch (const std::exception&) {
    // Ran to its end: a task answers its own failures, as on a worker.
  }
  ran = ran && !inline_state.would_wait;
  inline_state = {};
  return ran;
}

void BeforeWaiting() {
  if (!inline_state.running) return;
  inline_state.would_wait = true;
  throw InlineWouldWait{};
}

void BeforeAnswering() {
  if (inline_state.would_wait) throw InlineWouldWait{};
}

}  // namespace bolvind
