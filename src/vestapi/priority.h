// LimiterPriority: lets one thread's API requests take the shared limiter's
// next tokens ahead of every other thread's. A command whose own lookups
// stand between the user and its heavy work holds one while a background
// request (the version check) can wait: with a limiter that starts empty,
// each token a background request takes first delays the command by one
// interval.
//
//   vestapi::LimiterPriority first;   // before starting the background task
//   ctx.StartVersionCheck();
//   ... the command's own requests ...
//   first.Release();                 // before questions and long work
//
// Only requests of clients with a Limiter are held back; a request already
// waiting inside the limiter when the priority is taken is not.
//
// Thread safety: at most one LimiterPriority exists at a time; it is made,
// released and destroyed on the thread it favours.
#pragma once

namespace vestapi {

class LimiterPriority {
 public:
  // The calling thread goes first from now on.
  // REQUIRES: no other LimiterPriority is held (else throws core::Panic).
  LimiterPriority();
  // Release().
  ~LimiterPriority();
  LimiterPriority(const LimiterPriority&) = delete;
  LimiterPriority& operator=(const LimiterPriority&) = delete;

  // Lets the held-back requests go on; once released, a priority stays
  // released (a second call does nothing).
  void Release();

 private:
  bool held_ = true;
};

namespace detail {
// Called by Client::Do before the limiter: returns at once on the favoured
// thread or when no priority is held, else waits until it is released.
void WaitForPriority();
// How many threads WaitForPriority holds back right now (for tests).
int PriorityWaiters();
}  // namespace detail

}  // namespace vestapi
