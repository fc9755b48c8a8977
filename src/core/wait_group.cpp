/*
 * Keeps a count of running tasks and treats "the count is zero" as a select case, so that a wait
 * can also race a context. RunSelect tests and parks under the mutex Add holds, so reaching zero
 * cannot slip in between.
 */
#include "core/wait_group.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/context.h"

namespace core {

// The select case "the count is zero".
class WaitGroupCase final : public detail::SelectCase {
 public:
  explicit WaitGroupCase(WaitGroup& group) : group_(group) {}
  std::mutex& Mutex() const noexcept override { return group_.mu_; }
  bool TryComplete() override { return group_.count_ == 0; }
  void Park(detail::Waiter* waiter, int index) override { group_.waiters_.push_back({waiter, index}); }
  void Unpark(detail::Waiter* waiter) noexcept override {
    auto& w = group_.waiters_;
    w.erase(std::remove_if(w.begin(), w.end(), [waiter](const auto& e) { return e.waiter == waiter; }), w.end());
  }

 private:
  WaitGroup& group_;
};

void WaitGroup::Add(int64_t delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ < 0) {
    std::fputs("core::WaitGroup: negative count\n", stderr);
    std::abort();
  }
  if (count_ > 0) return;
  for (const Entry& e : waiters_) {
    // Claim fails when the context's case won first; that waiter is then left alone.
    if (e.waiter->Claim(e.index)) e.waiter->Wake();
  }
  waiters_.clear();
}

void WaitGroup::Wait() {
  WaitGroupCase zero(*this);
  detail::SelectCase* cases[] = {&zero};
  detail::RunSelect(cases, false, std::nullopt);
}

void WaitGroup::Wait(const Context& ctx) {
  WaitGroupCase zero(*this);
  auto done = Recv(ctx.Done());
  detail::SelectCase* cases[] = {&zero, &done};
  // Index 1 is the done case. If both are ready at the start, the random order decides whether
  // this throws.
  if (detail::RunSelect(cases, false, std::nullopt) == 1) throw *ctx.Err();
}

int64_t WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace core
