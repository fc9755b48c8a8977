// Channel<T>: Go-style channels between threads, buffered (capacity > 0) or
// rendezvous (capacity 0: a Send waits for a Receive to take the value).
//
//   Channel<Job> jobs(16);
//   jobs.Send(job);                        // throws ErrSendOnClosed() once closed
//   while (auto job = jobs.Receive()) ...  // nullopt once closed and drained
//   jobs.Close();
//
// Select (select.h) waits on several channels, signals and contexts at once
// through the Recv and Send cases below.
//
// A Channel is a cheap shared handle: copies name the same channel.
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/channel_impl.h"
#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"
#include "core/waiter.h"

namespace core {

// Thrown by a send on a closed channel: "send on closed channel".
const Error& ErrSendOnClosed();
// Thrown by Close of a closed channel: "close of closed channel".
const Error& ErrCloseOfClosed();

template <class T>
class Channel {
  static_assert(std::is_nothrow_move_constructible_v<T>, "values are moved while locks are held");

 public:
  // A channel holding up to `capacity` values; 0 makes it a rendezvous.
  explicit Channel(size_t capacity = 0) : state_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  // Blocks until the value is buffered or taken by a receiver. Throws
  // ErrSendOnClosed() when the channel is (or gets) closed; the value is
  // then dropped.
  void Send(T value) const { Run(detail::SendCase<T>::Borrow(state_, &value)); }

  // The same, but throws ctx.Err() when ctx ends first or had ended (the
  // value is then not sent).
  void Send(const Context& ctx, T value) const { RunWith(ctx, detail::SendCase<T>::Borrow(state_, &value)); }

  // Sends only when it can without blocking; true when sent. Moves from
  // `value` only when it returns true. Throws ErrSendOnClosed() when closed.
  bool TrySend(T&& value) const { return Poll(detail::SendCase<T>::Borrow(state_, &value)); }
  bool TrySend(const T& value) const { return Poll(detail::SendCase<T>::Own(state_, value)); }

  // Blocks for the next value; nullopt once the channel is closed and every
  // buffered value has been taken.
  std::optional<T> Receive() const {
    std::optional<T> out;
    Run(detail::RecvCase<T>(state_, out));
    return out;
  }

  // The same, but throws ctx.Err() when ctx ends first or had ended.
  std::optional<T> Receive(const Context& ctx) const {
    std::optional<T> out;
    RunWith(ctx, detail::RecvCase<T>(state_, out));
    return out;
  }

  // A value when one is ready now; nullopt when none is (or the channel is
  // closed and drained: use TrySelect with Recv to tell the two apart).
  std::optional<T> TryReceive() const {
    std::optional<T> out;
    Poll(detail::RecvCase<T>(state_, out));
    return out;
  }

  // Closes the channel: parked and later receivers drain the buffer, then
  // get nullopt; parked and later senders throw ErrSendOnClosed(). Throws
  // ErrCloseOfClosed() when already closed.
  void Close() const {
    std::lock_guard lock(state_->mu);
    if (state_->closed) throw ErrCloseOfClosed();
    state_->closed = true;
    for (auto& r : state_->receivers) {
      if (r.waiter->Claim(r.index)) {
        r.out->reset();
        r.waiter->Wake();
      }
    }
    for (auto& s : state_->senders) {
      if (s.waiter->Claim(s.index)) {
        *s.closed = true;
        s.waiter->Wake();
      }
    }
    state_->receivers.clear();
    state_->senders.clear();
  }

  // Values buffered now, and the capacity.
  size_t Size() const {
    std::lock_guard lock(state_->mu);
    return state_->buffer.size();
  }
  size_t Capacity() const { return state_->capacity; }

  bool operator==(const Channel& other) const noexcept { return state_ == other.state_; }

 private:
  template <class U>
  friend detail::RecvCase<U> Recv(const Channel<U>& ch, std::optional<U>& out);
  template <class U, class V>
  friend detail::SendCase<U> Send(const Channel<U>& ch, V&& value);

  static void Run(detail::SelectCase&& c) {
    detail::SelectCase* cases[] = {&c};
    detail::RunSelect(cases, false, std::nullopt);
  }
  static void RunWith(const Context& ctx, detail::SelectCase&& c) {
    if (auto err = ctx.Err()) throw *err;
    detail::SignalCase done(ctx.Done());
    detail::SelectCase* cases[] = {&c, &done};
    if (detail::RunSelect(cases, false, std::nullopt) == 1) throw *ctx.Err();
  }
  static bool Poll(detail::SelectCase&& c) {
    detail::SelectCase* cases[] = {&c};
    return detail::RunSelect(cases, true, std::nullopt) == 0;
  }

  std::shared_ptr<detail::ChanState<T>> state_;
};

// Select case: receive from `ch` into `out` (nullopt when ch is closed and
// drained). `out` must outlive the Select.
template <class T>
detail::RecvCase<T> Recv(const Channel<T>& ch, std::optional<T>& out) {
  return detail::RecvCase<T>(ch.state_, out);
}

// Select case: send `value` on `ch`. An rvalue is moved from only when this
// case is the one that completes; an lvalue is copied. The Select throws
// ErrSendOnClosed() when this case meets a closed channel.
template <class T, class V>
detail::SendCase<T> Send(const Channel<T>& ch, V&& value) {
  if constexpr (std::is_rvalue_reference_v<V&&> && std::is_same_v<std::remove_cvref_t<V>, T>) {
    return detail::SendCase<T>::Borrow(ch.state_, &value);
  } else {
    return detail::SendCase<T>::Own(ch.state_, T(std::forward<V>(value)));
  }
}

}  // namespace core
