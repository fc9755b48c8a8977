#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "bolvind/io_pool.h"

namespace bolvind::io_pool_test {
namespace {

// The thread that runs a handler posted to `io`, and whether it is one of
// the pool's.
std::pair<std::thread::id, bool> RunnerOf(boost::asio::io_context& io) {
  std::promise<std::pair<std::thread::id, bool>> ran;
  boost::asio::post(io, [&ran] { ran.set_value({std::this_thread::get_id(), OnIOThread()}); });
  return ran.get_future().get();
}

// A listener's connections take the contexts in turn, whatever other
// listeners take meanwhile, and each context keeps one thread of its own: a
// connection's handlers never meet another thread's, and two connections
// accepted one after the other never share one.
TEST(IOPool, EachContextHasOneThreadAndConnectionsTakeThemInTurn) {
  for (int run = 0; run < 2; ++run) {  // and again once the pool has stopped
    IOTurn listener, other;
    std::vector<boost::asio::io_context*> picked;
    for (int i = 0; i < 8; ++i) {
      picked.push_back(&listener.Next());
      other.Next();
    }
    for (size_t i = 1; i < picked.size(); ++i) EXPECT_NE(picked[i - 1], picked[i]);
    std::set<std::thread::id> threads;
    for (boost::asio::io_context* io : picked) {
      auto [first, on_pool] = RunnerOf(*io);
      EXPECT_TRUE(on_pool);
      EXPECT_EQ(RunnerOf(*io).first, first);
      threads.insert(first);
    }
    std::set<boost::asio::io_context*> contexts(picked.begin(), picked.end());
    EXPECT_EQ(threads.size(), contexts.size());
    EXPECT_GE(contexts.size(), 2u);
    EXPECT_TRUE(contexts.contains(&IOContext()));
    EXPECT_FALSE(OnIOThread());
    StopIO();
  }
}

}  // namespace
}  // namespace bolvind::io_pool_test
