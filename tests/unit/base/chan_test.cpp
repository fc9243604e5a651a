/*
 * Tests Chan as a bounded FIFO whose trySend refuses instead of blocking when full, whose recv
 * blocks until a value or close, and whose copies share one queue. After close no send is
 * accepted, queued values still come out, and receivers then get nullopt; tryRecv's closed
 * out-parameter tells empty-but-open from closed-and-drained.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include "base/clock.h"

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace quillon {
namespace {

TEST(Chan, BoundedFifoThatRefusesWhenFull) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.capacity(), 3u);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_TRUE(ch.trySend(3));
  EXPECT_FALSE(ch.trySend(4)) << "a full channel refuses without blocking";
  EXPECT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch.tryRecv(), 1);
  // Taking 1 frees a slot, so 5 goes in behind 2 and 3 and comes out last.
  EXPECT_TRUE(ch.trySend(5));
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 3);
  EXPECT_EQ(ch.recv(), 5);
  bool closed = true;
  // Empty but still open: nullopt with closed set to false.
  EXPECT_EQ(ch.tryRecv(&closed), std::nullopt);
  EXPECT_FALSE(closed);
}

TEST(Chan, CloseRefusesPutsButDrainsWhatIsQueued) {
  Chan<std::string> ch(4);
  // The copy refers to the same channel, so closing it closes ch.
  Chan<std::string> copy = ch;
  ASSERT_TRUE(ch.trySend("a"));
  ASSERT_TRUE(ch.trySend("b"));
  copy.close();
  copy.close();  // a second close is harmless
  EXPECT_FALSE(ch.trySend("c"));
  bool closed = true;
  EXPECT_EQ(ch.tryRecv(&closed), "a");
  EXPECT_FALSE(closed) << "not drained yet";
  EXPECT_EQ(ch.recv(), "b");
  // Queued values drain first; only then does recv return nullopt instead of blocking.
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(ch.tryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(2);
  ASSERT_TRUE(ch.trySend(std::make_unique<int>(7)));
  auto v = ch.recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 7);
}

TEST(Chan, RecvBlocksUntilAValueOrClose) {
  Chan<int> ch(1);
  std::atomic<int> got{-1};
  // value_or(-2) tells a received value from a recv ended by close.
  std::thread rx([&] { got = ch.recv().value_or(-2); });
  // The pause gives the receiver time to block, so the send below has to wake it.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(got, -1);
  ch.trySend(42);
  rx.join();
  EXPECT_EQ(got, 42);

  // close wakes every blocked receiver.
  std::atomic<int> ended{0};
  std::vector<std::thread> rxs;
  for (int i = 0; i < 4; i++) {
    rxs.emplace_back([&] {
      // Nothing more is sent, so only a recv ended by close reaches here with nullopt.
      if (!ch.recv()) ended++;
    });
  }
  std::this_thread::sleep_for(10ms);
  ch.close();
  for (auto& t : rxs) t.join();
  EXPECT_EQ(ended, 4);
}

// Producers and blocking receivers at full speed: every accepted value is
// received exactly once, and a refused one is never seen.
TEST(Chan, ManyProducersAndReceiversLoseNothing) {
  constexpr int kProducers = 4, kPerProducer = 2000, kReceivers = 3;
  Chan<int> ch(8);
  // Indexed by value: producer p sends p * 2000 + i, so 0 to 7999 each appear at most once.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::atomic<bool>> accepted(kProducers * kPerProducer);
  std::vector<std::thread> producers, receivers;
  for (int r = 0; r < kReceivers; r++) {
    receivers.emplace_back([&] {
      while (auto v = ch.recv()) seen[*v]++;
    });
  }
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) {
        int v = p * kPerProducer + i;
        // Retry a few times so that most values get through; refusals are fine.
        for (int attempt = 0; attempt < 100 && !accepted[v]; attempt++) {
          if (ch.trySend(v)) {
            accepted[v] = true;
          } else {
            std::this_thread::yield();
          }
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Closed only after every producer finished, so each accepted value is already queued; receivers
  // drain them and then stop on nullopt.
  ch.close();
  for (auto& t : receivers) t.join();
  int total = 0;
  for (size_t v = 0; v < seen.size(); v++) {
    // Each accepted value seen exactly once and each refused one never: a lost, duplicated or
    // stray value fails here.
    ASSERT_EQ(seen[v].load(), accepted[v] ? 1 : 0) << "value " << v;
    total += seen[v];
  }
  // Rules out a run where every send was refused.
  EXPECT_GT(total, 0);
}

}  // namespace
}  // namespace quillon
