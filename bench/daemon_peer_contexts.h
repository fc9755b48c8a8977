// The io_contexts of the bare servers beside which the daemon benchmarks
// run: by default one per thread, connections dealt to them in turn (the
// daemon's layout, and the faster of the two); with PEER_CONTEXTS=shared
// one shared by all their threads.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace daemon_peer {

class Contexts {
 public:
  explicit Contexts(unsigned threads) : threads_(threads) {
    const char* mode = std::getenv("PEER_CONTEXTS");
    each_ = mode == nullptr || std::string_view(mode) != "shared";
    for (unsigned i = 0; i < (each_ ? threads : 1u); ++i) {
      ios_.push_back(each_ ? std::make_unique<boost::asio::io_context>(1)
                           : std::make_unique<boost::asio::io_context>());
      guards_.emplace_back(ios_.back()->get_executor());
    }
  }

  // The listener's context.
  boost::asio::io_context& First() { return *ios_[0]; }
  // The context of the n-th connection.
  boost::asio::io_context& For(size_t n) { return *ios_[n % ios_.size()]; }

  // Runs every thread, this one the first context's; returns never.
  void Run() {
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads_; ++i) {
      boost::asio::io_context& io = *ios_[each_ ? i : 0];
      pool.emplace_back([&io] { io.run(); });
    }
    ios_[0]->run();
  }

 private:
  unsigned threads_;
  bool each_ = false;
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
};

}  // namespace daemon_peer
