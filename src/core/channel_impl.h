// Internals of Channel<T> (channel.h): the shared state and the select
// cases. Private to channel.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/waiter.h"

namespace core {

const Error& ErrSendOnClosed();

namespace detail {

// Shared state of one channel; every member is guarded by mu.
template <class T>
struct ChanState {
  struct Receiver {
    Waiter* waiter;
    int index;
    std::optional<T>* out;  // gets the value, or nullopt when the channel closes
  };
  struct Sender {
    Waiter* waiter;
    int index;
    T* value;      // moved from only when the send completes
    bool* closed;  // set when the channel closes under the sender
  };

  explicit ChanState(size_t cap) : capacity(cap) {}

  // Takes a buffered value, else a parked sender's, else nullopt when closed.
  bool TryReceive(std::optional<T>& out) {
    if (!buffer.empty()) {
      out.emplace(std::move(buffer.front()));
      buffer.pop_front();
      // The freed slot goes to the first sender waiting for room.
      if (Sender* s = ClaimFirst(senders)) {
        buffer.push_back(std::move(*s->value));
        s->waiter->Wake();
        senders.pop_front();
      }
      return true;
    }
    if (Sender* s = ClaimFirst(senders)) {
      out.emplace(std::move(*s->value));
      s->waiter->Wake();
      senders.pop_front();
      return true;
    }
    if (closed) {
      out.reset();
      return true;
    }
    return false;
  }

  // Hands `value` to a parked receiver, else buffers it. Completes with
  // *closed_out set when the channel is closed.
  bool TrySend(T& value, bool* closed_out) {
    if (closed) {
      *closed_out = true;
      return true;
    }
    if (Receiver* r = ClaimFirst(receivers)) {
      r->out->emplace(std::move(value));
      r->waiter->Wake();
      receivers.pop_front();
      return true;
    }
    if (buffer.size() < capacity) {
      buffer.push_back(std::move(value));
      return true;
    }
    return false;
  }

  // The first parked entry whose waiter we could claim, left at the front of
  // the queue for the caller to pop; entries of waiters that another case
  // completed are dropped on the way.
  template <class Entry>
  static Entry* ClaimFirst(std::deque<Entry>& queue) {
    while (!queue.empty()) {
      Entry& e = queue.front();
      if (e.waiter->Claim(e.index)) return &e;
      queue.pop_front();
    }
    return nullptr;
  }

  template <class Entry>
  static void Remove(std::deque<Entry>& queue, Waiter* waiter) noexcept {
    queue.erase(std::remove_if(queue.begin(), queue.end(), [waiter](const Entry& e) { return e.waiter == waiter; }),
                queue.end());
  }

  std::mutex mu;
  const size_t capacity;
  std::deque<T> buffer;
  std::deque<Receiver> receivers;  // parked only while the buffer is empty
  std::deque<Sender> senders;      // parked only while the buffer is full
  bool closed = false;
};

template <class T>
class RecvCase final : public SelectCase {
 public:
  RecvCase(std::shared_ptr<ChanState<T>> state, std::optional<T>& out) : state_(std::move(state)), out_(&out) {}
  std::mutex& Mutex() const noexcept override { return state_->mu; }
  bool TryComplete() override { return state_->TryReceive(*out_); }
  void Park(Waiter* waiter, int index) override { state_->receivers.push_back({waiter, index, out_}); }
  void Unpark(Waiter* waiter) noexcept override { ChanState<T>::Remove(state_->receivers, waiter); }

 private:
  std::shared_ptr<ChanState<T>> state_;
  std::optional<T>* out_;
};

template <class T>
class SendCase final : public SelectCase {
 public:
  // Sends *value, moving from it only if this case completes.
  static SendCase Borrow(std::shared_ptr<ChanState<T>> state, T* value) { return SendCase(std::move(state), value); }
  // Sends `value`, which the case keeps until then.
  static SendCase Own(std::shared_ptr<ChanState<T>> state, T value) {
    return SendCase(std::move(state), std::move(value));
  }
  SendCase(const SendCase&) = delete;  // value_ may point into the case
  SendCase& operator=(const SendCase&) = delete;

  std::mutex& Mutex() const noexcept override { return state_->mu; }
  bool TryComplete() override { return state_->TrySend(*value_, &closed_); }
  void Park(Waiter* waiter, int index) override { state_->senders.push_back({waiter, index, value_, &closed_}); }
  void Unpark(Waiter* waiter) noexcept override { ChanState<T>::Remove(state_->senders, waiter); }
  void Finish() override {
    if (closed_) throw ErrSendOnClosed();
  }

 private:
  SendCase(std::shared_ptr<ChanState<T>> state, T* value) : state_(std::move(state)), value_(value) {}
  SendCase(std::shared_ptr<ChanState<T>> state, T&& value)
      : state_(std::move(state)), own_(std::move(value)), value_(&*own_) {}

  std::shared_ptr<ChanState<T>> state_;
  std::optional<T> own_;
  T* value_;
  bool closed_ = false;
};

}  // namespace detail

}  // namespace core
