/*
 * Exercises channels and selects, from one thread where the outcome is fixed and from many where
 * just totals or pairings are. Several tests start std::jthreads inside an inner block; leaving
 * the block joins them, so the checks after it read the results without a lock. The sleeps merely
 * make it likely that threads have parked, and the expected results are the same when a thread
 * arrives late.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/select.h"

namespace core {
namespace {

// Passes when f throws an Error that matches `want` under Is. A normal return is recorded as a
// failure, and an exception of another type is not caught here.
template <class F>
void ExpectThrowsError(F&& f, const Error& want) {
  try {
    f();
    ADD_FAILURE() << "no error, want " << want.Message();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, want)) << e.Message();
  }
}

TEST(ChannelTest, BufferedKeepsOrderUpToCapacity) {
  Channel<int> ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  EXPECT_TRUE(ch.TrySend(1));
  ch.Send(2);
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));  // full
  EXPECT_EQ(ch.Size(), 3u);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  // Two receives left just 3 in the buffer, so there is room again and 4 queues behind it.
  EXPECT_TRUE(ch.TrySend(4));
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.Receive(), 4);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);  // empty
}

TEST(ChannelTest, RendezvousHandsOverOnlyToAWaitingReceiver) {
  Channel<std::string> ch;  // capacity 0
  // With capacity 0 the room check is 0 < 0, so a send can complete only by handing its value to a
  // parked receiver.
  EXPECT_FALSE(ch.TrySend("nobody listens"));
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  std::optional<std::string> got;
  std::jthread receiver([&] { got = ch.Receive(); });
  // A parked receiver makes TrySend succeed; spin until it is parked.
  while (!ch.TrySend("hello")) std::this_thread::yield();
  // TrySend returning true means the value reached the receiver's local optional; the join also
  // waits for the assignment to `got`.
  receiver.join();
  EXPECT_EQ(got, "hello");

  std::jthread sender([&] { ch.Send("blocking send"); });
  EXPECT_EQ(ch.Receive(), "blocking send");  // Send returns only once taken
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(ChannelTest, MoveOnlyValuesAndTrySendKeepsValueOnFailure) {
  Channel<std::unique_ptr<int>> ch(1);
  auto first = std::make_unique<int>(1);
  EXPECT_TRUE(ch.TrySend(std::move(first)));
  auto second = std::make_unique<int>(2);
  // TrySend binds the pointer by reference and the one slot is taken, so the channel returns false
  // before any move happens.
  EXPECT_FALSE(ch.TrySend(std::move(second)));
  ASSERT_NE(second, nullptr);  // not taken, so not moved from
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(**ch.Receive(), 1);
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<int> ch(2);
  ch.Send(1);
  ch.Send(2);
  ch.Close();
  // The buffer still holds 2 of 2 values, yet this throws instead of blocking, because closed is
  // tested before room.
  ExpectThrowsError([&] { ch.Send(3); }, ErrSendOnClosed());
  ExpectThrowsError([&] { ch.TrySend(3); }, ErrSendOnClosed());
  ExpectThrowsError([&] { ch.Close(); }, ErrCloseOfClosed());
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  // Starts at 99 so that nullopt below proves the receive case reset it.
  std::optional<int> out = 99;
  EXPECT_EQ(TrySelect(Recv(ch, out)), 0u);  // a closed channel is always ready
  EXPECT_EQ(out, std::nullopt);
}

TEST(ChannelTest, CloseWakesParkedReceiversAndSenders) {
  Channel<int> empty;
  Channel<int> full(1);
  // Takes the only slot, so the four senders below cannot finish until the close makes them throw.
  full.Send(0);
  std::atomic<int> receivers_done{0};
  std::atomic<int> senders_failed{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (!empty.Receive()) ++receivers_done;
      });
      threads.emplace_back([&] {
        try {
          full.Send(1);
        } catch (const Error& e) {
          if (Is(e, ErrSendOnClosed())) ++senders_failed;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them park (not required)
    empty.Close();
    full.Close();
  }
  EXPECT_EQ(receivers_done.load(), 4);
  EXPECT_EQ(senders_failed.load(), 4);
  EXPECT_EQ(full.Receive(), 0);  // the buffered value survives the close
}

// Many senders and receivers while the channel closes under them: every
// value whose Send returned is received exactly once, nothing else is.
TEST(ChannelTest, CloseRaceLosesAndDuplicatesNothing) {
  for (size_t capacity : {size_t(0), size_t(1), size_t(8)}) {
    SCOPED_TRACE(capacity);
    Channel<int> ch(capacity);
    constexpr int kSenders = 4, kReceivers = 4, kPerSender = 2000;
    std::mutex mu;
    std::vector<int> sent, received;
    {
      std::vector<std::jthread> threads;
      for (int s = 0; s < kSenders; ++s) {
        threads.emplace_back([&, s] {
          std::vector<int> mine;
          try {
            for (int i = 0; i < kPerSender; ++i) {
              // Values are unique across senders: sender 2 sends 4000 to 5999. A duplicate
              // therefore cannot pass for another sender's value.
              ch.Send(s * kPerSender + i);
              // Reached only after Send returned, so the value refused by the close is not counted
              // as sent.
              mine.push_back(s * kPerSender + i);
            }
          } catch (const Error& e) {
            EXPECT_TRUE(Is(e, ErrSendOnClosed()));
          }
          std::lock_guard lock(mu);
          sent.insert(sent.end(), mine.begin(), mine.end());
        });
      }
      for (int r = 0; r < kReceivers; ++r) {
        threads.emplace_back([&] {
          std::vector<int> mine;
          while (auto v = ch.Receive()) mine.push_back(*v);
          std::lock_guard lock(mu);
          received.insert(received.end(), mine.begin(), mine.end());
        });
      }
      // The receivers loop until nullopt, so without this close they would not end and the block
      // could not join them.
      threads.emplace_back([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ch.Close();
      });
    }
    // Threads append their batches in whatever order they finish. Sorting removes that order but
    // keeps repeats, so a lost or doubled value makes the vectors differ.
    std::sort(sent.begin(), sent.end());
    std::sort(received.begin(), received.end());
    EXPECT_EQ(sent, received);
  }
}

TEST(ChannelTest, ContextEndsBlockedSendAndReceive) {
  Channel<int> to_receive;
  Channel<int> to_send;
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> cancelled{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, ctx = ctx] {
        ExpectThrowsError([&] { to_receive.Receive(ctx); }, ErrCanceled());
        ++cancelled;
      });
      threads.emplace_back([&, ctx = ctx] {
        ExpectThrowsError([&] { to_send.Send(ctx, 7); }, ErrCanceled());
        ++cancelled;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  }
  EXPECT_EQ(cancelled.load(), 6);
  // The cancelled sends left nothing behind.
  EXPECT_EQ(to_send.TryReceive(), std::nullopt);
  // A cancelled receiver that was still parked and claimable would take this value and make the
  // send succeed.
  EXPECT_FALSE(to_receive.TrySend(1));

  // An ended context refuses even an operation that could complete.
  Channel<int> ready(1);
  ready.Send(1);
  ExpectThrowsError([&, &ctx = ctx] { ready.Receive(ctx); }, ErrCanceled());
  ExpectThrowsError([&, &ctx = ctx] { Channel<int>(1).Send(ctx, 1); }, ErrCanceled());
  // RunWith tests ctx.Err() before it looks at the channel, so the refused receive left the value
  // in the buffer.
  EXPECT_EQ(ready.Size(), 1u);
}

TEST(ChannelTest, DeadlineEndsReceiveOnFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithTimeout(WithClock(Background(), clock), kSecond);
  Channel<int> ch;
  // Receive blocks the test's own thread, so the clock has to be moved from a second one, by the
  // full timeout.
  std::jthread advancer([&] {
    clock->WaitForTimers(1);
    clock->Advance(kSecond);
  });
  ExpectThrowsError([&, &ctx = ctx] { ch.Receive(ctx); }, ErrDeadlineExceeded());
}

TEST(SelectTest, PicksTheReadyCase) {
  Channel<int> a(1), b(1);
  std::optional<int> va, vb;
  b.Send(5);
  // The result is the position of the completed case in the argument list: b is second, hence 1.
  // The losing case leaves its output untouched.
  EXPECT_EQ(Select(Recv(a, va), Recv(b, vb)), 1u);
  EXPECT_EQ(vb, 5);
  EXPECT_EQ(va, std::nullopt);

  // A send case and a receive case: the send is the one that can go.
  EXPECT_EQ(Select(Recv(a, va), Send(b, 6)), 1u);
  // Shows that the 6 was really buffered, and empties b so that neither receive below has anything
  // to take.
  EXPECT_EQ(b.Receive(), 6);

  EXPECT_EQ(TrySelect(Recv(a, va), Recv(b, vb)), std::nullopt);  // default
  EXPECT_EQ(SelectFor(kMillisecond, Recv(a, va)), std::nullopt);  // timeout

  Signal s;
  s.Close();
  EXPECT_EQ(Select(Recv(a, va), Recv(s)), 1u);
}

TEST(SelectTest, SendMovesOnlyWhenChosen) {
  Channel<std::unique_ptr<int>> out;  // nobody receives
  Channel<int> in(1);
  in.Send(1);
  auto payload = std::make_unique<int>(42);
  std::optional<int> got;
  // std::move passes just a reference here; the send case points at payload and would move from it
  // on completion. No one receives from `out`, so the receive, index 1, wins.
  EXPECT_EQ(Select(Send(out, std::move(payload)), Recv(in, got)), 1u);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(*payload, 42);
}

TEST(SelectTest, NoCaseStarves) {
  Channel<int> a(1), b(1);
  int picked[2] = {0, 0};
  for (int i = 0; i < 2000; ++i) {
    // Refills whichever channel the last round emptied; the other is still full and refuses. Both
    // cases are thus ready at each Select.
    a.TrySend(1);
    b.TrySend(2);
    std::optional<int> va, vb;
    ++picked[Select(Recv(a, va), Recv(b, vb))];
  }
  // An even choice gives about 1000 picks each, and 600 leaves wide room for chance. Preferring
  // the first ready case would give 2000 and 0.
  EXPECT_GT(picked[0], 600);
  EXPECT_GT(picked[1], 600);
}

TEST(SelectTest, ContextEndsBlockedSelects) {
  auto [ctx, cancel] = WithCancel(Background());
  Channel<int> never_sent;
  Channel<int> never_received;
  std::atomic<int> ended{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i, ctx = ctx] {
        std::optional<int> v;
        // The selectors send and receive on different channels, so they cannot complete one
        // another. Index 2, the context's signal, is the one way out.
        if (Select(Recv(never_sent, v), Send(never_received, i), Recv(ctx.Done())) == 2) ++ended;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  }
  EXPECT_EQ(ended.load(), 8);
  EXPECT_FALSE(never_received.TrySend(0));  // no selector left a send behind
}

TEST(SelectTest, ExactlyOneCaseCompletesUnderContention) {
  // Each selector waits on two rendezvous channels; feeders send on both.
  // Every value is taken by exactly one selector, and each selector takes
  // exactly one value per select.
  Channel<int> a, b;
  // The numbers must balance for the threads to end: 4 * 500 = 2000 selects take one value each,
  // and two feeders send 1000 each.
  constexpr int kSelectors = 4, kRounds = 500;
  std::atomic<int> taken{0};
  std::mutex mu;
  // A multiset keeps repeats, so a value delivered twice shows up in the counts below.
  std::multiset<int> seen;
  {
    std::vector<std::jthread> threads;
    for (int s = 0; s < kSelectors; ++s) {
      threads.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r) {
          std::optional<int> va, vb;
          size_t i = Select(Recv(a, va), Recv(b, vb));
          ASSERT_TRUE(i == 0 ? (va && !vb) : (vb && !va));
          ++taken;
          std::lock_guard lock(mu);
          seen.insert(i == 0 ? *va : *vb);
        }
      });
    }
    for (int f = 0; f < 2; ++f) {
      threads.emplace_back([&, f] {
        // The offset keeps the feeders' ranges apart: 0 to 999 on a, 100000 to 100999 on b.
        for (int v = 0; v < kSelectors * kRounds / 2; ++v) (f == 0 ? a : b).Send(f * 100000 + v);
      });
    }
  }
  EXPECT_EQ(taken.load(), kSelectors * kRounds);
  EXPECT_EQ(seen.size(), size_t(kSelectors * kRounds));
  for (int v : seen) EXPECT_EQ(seen.count(v), 1u);
}

TEST(SelectTest, SendAndReceiveOnOneRendezvousChannelPairUp) {
  // Two threads each offer to send or receive on the same channel: one of
  // them must send and the other receive, never both the same.
  for (int round = 0; round < 200; ++round) {
    Channel<int> ch;
    size_t picked[2];
    std::optional<int> got[2];
    {
      std::jthread t0([&] { picked[0] = Select(Send(ch, 0), Recv(ch, got[0])); });
      std::jthread t1([&] { picked[1] = Select(Send(ch, 1), Recv(ch, got[1])); });
    }
    ASSERT_NE(picked[0], picked[1]);
    // Index 1 is the receive case. If picked is {1, 0}, thread 0 received and must hold 1, the
    // number thread 1 sent.
    int receiver = picked[0] == 1 ? 0 : 1;
    EXPECT_EQ(got[receiver], 1 - receiver);
  }
}

TEST(SelectTest, SendOnClosedChannelThrows) {
  Channel<int> closed;
  closed.Close();
  // On a closed channel the send case counts as complete, and its Finish turns that into the
  // error.
  ExpectThrowsError([&] { Select(Send(closed, 1)); }, ErrSendOnClosed());

  // A send parked in a select throws when the channel closes.
  Channel<int> ch;
  Channel<int> other;
  // Declared after both channels, so its destructor joins the thread before they are destroyed.
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ch.Close();
  });
  std::optional<int> v;
  // Nothing is sent on `other` and no one receives from ch, so just the close can end this select.
  ExpectThrowsError([&] { Select(Send(ch, 1), Recv(other, v)); }, ErrSendOnClosed());
}

}  // namespace
}  // namespace core
