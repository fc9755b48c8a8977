#include "bolvind/io_pool.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/ranges.h"

namespace bolvind {

namespace {

thread_local bool on_io_thread = false;

using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

struct IOPool {
  // Made once, at the most threads the pool may run; the first `running_n`
  // have a thread. Never shrunk: a socket keeps a reference to its context.
  std::vector<std::unique_ptr<boost::asio::io_context>> io;
  std::vector<std::optional<Guard>> guards;
  std::vector<std::thread> threads;
  std::atomic<size_t> running_n{0};  // 0 while stopped
  std::mutex mu;
};

constexpr int kMaxThreads = 4;

// Never destroyed: sockets may still be touched while the process exits.
IOPool& ThePool() {
  static auto* pool = [] {
    auto* p = new IOPool;
    for (int i = 0; i < kMaxThreads; ++i) {
      // One thread runs each: Asio then keeps its queue private to it.
      p->io.push_back(std::make_unique<boost::asio::io_context>(1));
      p->guards.emplace_back();
    }
    return p;
  }();
  return *pool;
}

IOPool& Running() {
  IOPool& p = ThePool();
  if (p.running_n.load(std::memory_order_acquire) != 0) return p;
  std::lock_guard lock(p.mu);
  if (p.running_n.load(std::memory_order_relaxed) != 0) return p;
  size_t n = static_cast<size_t>(std::clamp(core::UsableCPUs() / 2, 2, kMaxThreads));
  for (size_t i = 0; i < n; ++i) {
    boost::asio::io_context& io = *p.io[i];
    if (io.stopped()) io.restart();
    p.guards[i].emplace(io.get_executor());
    p.threads.emplace_back([&io] {
      on_io_thread = true;
      io.run();
    });
  }
  p.running_n.store(n, std::memory_order_release);
  return p;
}

}  // namespace

boost::asio::io_context& IOContext() { return *Running().io[0]; }

boost::asio::io_context& IOTurn::Next() {
  IOPool& p = Running();
  size_t n = p.running_n.load(std::memory_order_acquire);
  // Stopped meanwhile: the first context, which StopIO stops as well.
  if (n == 0) return *p.io[0];
  return *p.io[next_.fetch_add(1, std::memory_order_relaxed) % n];
}

bool OnIOThread() { return on_io_thread; }

void StopIO() {
  IOPool& p = ThePool();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(p.mu);
    size_t n = p.running_n.load(std::memory_order_relaxed);
    if (n == 0) return;
    p.running_n.store(0, std::memory_order_release);
    for (size_t i = 0; i < n; ++i) {
      p.guards[i].reset();
      p.io[i]->stop();
    }
    threads.swap(p.threads);
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace bolvind
