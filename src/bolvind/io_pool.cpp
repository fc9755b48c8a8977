#include "bolvind/io_pool.h"

#include <algorithm>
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

struct IOPool {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::mutex mu;
  bool running = false;
};

// Never destroyed: sockets may still be touched while the process exits.
IOPool& ThePool() {
  static auto* pool = new IOPool;
  return *pool;
}

}  // namespace

boost::asio::io_context& IOContext() {
  IOPool& p = ThePool();
  std::lock_guard lock(p.mu);
  if (!p.running) {
    p.running = true;
    if (p.io.stopped()) p.io.restart();
    p.guard.emplace(p.io.get_executor());
    int n = std::clamp(core::UsableCPUs() / 2, 2, 4);
    for (int i = 0; i < n; ++i) {
      p.threads.emplace_back([&p] {
        on_io_thread = true;
        p.io.run();
      });
    }
  }
  return p.io;
}

bool OnIOThread() { return on_io_thread; }

void StopIO() {
  IOPool& p = ThePool();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(p.mu);
    if (!p.running) return;
    p.running = false;
    p.guard.reset();
    p.io.stop();
    threads.swap(p.threads);
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace bolvind
