// Select: waits until one of a few cases can proceed, runs exactly that one
// and returns its position, like Go's select statement.
//
//   std::optional<Result> result;
//   switch (Select(Recv(results, result), Send(jobs, std::move(job)), Recv(ctx.Done()))) {
//     case 0: ... result (nullopt: results is closed)
//     case 1: ... job was sent
//     case 2: throw *ctx.Err();
//   }
//
// Cases: Recv(channel, out) and Send(channel, value) from channel.h,
// Recv(signal) from signal.h (a context's Done(), a clock's After()).
// When several cases are ready one is picked at random, so none starves.
// A Send case that meets a closed channel makes Select throw
// ErrSendOnClosed(). At most kMaxSelectCases cases.
//
// Thread safety: any number of threads may select on the same objects.
#pragma once

#include <cstddef>
#include <optional>

#include "core/time.h"
#include "core/waiter.h"

namespace core {

// Blocks until a case completes; returns its index.
template <class... Cases>
size_t Select(Cases&&... cases) {
  detail::SelectCase* list[] = {&cases...};
  return size_t(detail::RunSelect(list, false, std::nullopt));
}

// Completes a case that is ready now and returns its index; nullopt when
// none is (Go's select with a default).
template <class... Cases>
std::optional<size_t> TrySelect(Cases&&... cases) {
  detail::SelectCase* list[] = {&cases...};
  int fired = detail::RunSelect(list, true, std::nullopt);
  if (fired < 0) return std::nullopt;
  return size_t(fired);
}

// Like Select, but gives up after `timeout` of real time: nullopt then.
// (For a timeout on a context's clock, add Recv(clock.After(timeout)).)
template <class... Cases>
std::optional<size_t> SelectFor(Duration timeout, Cases&&... cases) {
  detail::SelectCase* list[] = {&cases...};
  int fired = detail::RunSelect(list, false, detail::DeadlineAfter(timeout.Chrono()));
  if (fired < 0) return std::nullopt;
  return size_t(fired);
}

}  // namespace core
