/*
 * Tests select, which takes any mix of Events, Contexts, Timers and recvInto cases, blocks until
 * one is ready and returns the zero-based index of the winner. When several are ready the earliest
 * argument wins, and a recvInto case writes its optional only when it wins. Later runs an action
 * on a thread after a delay so select is already blocked when a case becomes ready. Its destructor
 * joins, so each block scope ends only after that thread is done.
 */
#include "base/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillon {
namespace {

// Runs fn on another task after a short delay, so that select is already
// waiting when it happens.
class Later {
 public:
  template <class F>
  explicit Later(F fn)
      : t_([fn = std::move(fn)]() mutable {
          // The delay gives the select on the calling thread time to start waiting before fn makes
          // a case ready.
          std::this_thread::sleep_for(10ms);
          fn();
        }) {}
  ~Later() { t_.join(); }

 private:
  std::thread t_;
};

TEST(Select, FirstReadyCaseInArgumentOrderWins) {
  Event a, b;
  Chan<int> ch(2);
  std::optional<int> v;
  b.fire();
  ch.trySend(1);
  // a never fires and b already has, so index 1 wins even though ch also holds a value.
  EXPECT_EQ(select(a, b, recvInto(ch, v)), 1u);
  EXPECT_EQ(ch.size(), 1u) << "a receive case that did not win must not take a value";
  EXPECT_FALSE(v.has_value());

  // With the receive case now ahead of b, it wins and takes the value.
  EXPECT_EQ(select(a, recvInto(ch, v), b), 1u);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ch.size(), 0u);

  auto c = withCancel(Context::background());
  c.cancel();
  Timer expired(0s);
  // A zero Timer and a cancelled context are both ready, so whichever is listed first wins.
  EXPECT_EQ(select(a, expired, c.ctx), 1u);
  EXPECT_EQ(select(c.ctx, expired), 0u);
}

TEST(Select, WakesOnEachKindOfCase) {
  Event ev, never;
  auto c = withCancel(Context::background());
  Chan<int> ch(1);
  std::optional<int> v;
  Timer longTimer(1h);

  {
    Later l([ev]() mutable { ev.fire(); });
    // never and longTimer stay pending and c is not cancelled yet, so only the delayed fire can
    // end the wait, giving index 3.
    EXPECT_EQ(select(never, c.ctx, longTimer, ev), 3u);
  }
  {
    Later l([&] { ch.trySend(9); });
    EXPECT_EQ(select(never, c.ctx, longTimer, recvInto(ch, v)), 3u);
    EXPECT_EQ(v, 9);
  }
  {
    auto start = SteadyClock::now();
    // ch is empty here, so only the timer can win, and not before 15ms.
    Timer t(15ms);
    EXPECT_EQ(select(never, c.ctx, recvInto(ch, v), t), 3u);
    EXPECT_GE(SteadyClock::now() - start, 15ms);
  }
  {
    Later l([&] { ch.close(); });
    // v is preset so the test can see the close overwrite it with nullopt.
    v = 5;
    EXPECT_EQ(select(never, c.ctx, longTimer, recvInto(ch, v)), 3u);
    EXPECT_FALSE(v.has_value()) << "a closed, drained channel reports nullopt";
    // A closed channel stays ready.
    EXPECT_EQ(select(never, recvInto(ch, v)), 1u);
  }
  {
    Later l([&] { c.cancel(); });
    EXPECT_EQ(select(never, longTimer, c.ctx), 2u);
  }
  {
    // The timeout context ends by itself after 10ms, and err() then reports errDeadlineExceeded.
    auto d = withTimeout(Context::background(), 10ms);
    EXPECT_EQ(select(never, d.ctx), 1u);
    EXPECT_EQ(d.ctx.err(), errDeadlineExceeded);
  }
}

TEST(Select, ChannelsOfDifferentTypes) {
  Chan<int> ints(1);
  Chan<std::string> texts(1);
  std::optional<int> i;
  std::optional<std::string> s;
  Later l([&] { texts.trySend("hi"); });
  // One call can mix receive cases on channels of different element types.
  EXPECT_EQ(select(recvInto(ints, i), recvInto(texts, s)), 1u);
  EXPECT_EQ(s, "hi");
  EXPECT_FALSE(i.has_value());
}

TEST(Select, TickerChannel) {
  Ticker tk(5ms);
  std::optional<SteadyTime> tick;
  auto d = withTimeout(Context::background(), 10s);
  for (int i = 0; i < 3; i++) {
    // The ticker's channel delivers a tick every 5ms; the 10s context keeps a broken ticker from
    // hanging the test.
    ASSERT_EQ(select(d.ctx, recvInto(tk.chan(), tick)), 1u);
    EXPECT_TRUE(tick.has_value());
  }
}

// Several selectors share channels fed by several producers: every value is
// received once, and all selectors leave when the context ends.
TEST(Select, ManySelectorsAndProducers) {
  constexpr int kSelectors = 4, kProducers = 3, kPerProducer = 1500;
  Chan<int> odd(4), even(4);
  auto c = withCancel(Context::background());
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> received{0};
  Event allReceived;

  std::vector<std::thread> selectors;
  for (int s = 0; s < kSelectors; s++) {
    selectors.emplace_back([&] {
      std::optional<int> a, b;
      for (;;) {
        // Index 0 is the context, so cancelling ends every selector's loop; a and b are reused and
        // overwritten on each win.
        switch (select(c.ctx, recvInto(odd, a), recvInto(even, b))) {
          case 0:
            return;
          case 1:
            ASSERT_TRUE(a.has_value());
            seen[*a]++;
            break;
          case 2:
            ASSERT_TRUE(b.has_value());
            seen[*b]++;
            break;
        }
        // The selector that counts the last value fires allReceived, so the main thread cancels
        // only after every value has arrived.
        if (++received == kProducers * kPerProducer) allReceived.fire();
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) {
        int v = p * kPerProducer + i;
        // Values go to odd or even by parity, so both channels are used. trySend fails while a
        // buffer of 4 is full, so producers yield and retry.
        auto& ch = v % 2 ? odd : even;
        while (!ch.trySend(v)) std::this_thread::yield();
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(allReceived.waitFor(30s)) << "received " << received;
  c.cancel();
  for (auto& t : selectors) t.join();
  // A count of exactly one per value shows that racing selectors neither took a value twice nor
  // lost one.
  for (size_t v = 0; v < seen.size(); v++) ASSERT_EQ(seen[v].load(), 1) << "value " << v;
}

// Many selectors waiting on one event and one context all wake.
TEST(Select, BroadcastWakesEverySelector) {
  for (int round = 0; round < 20; round++) {
    Event ev;
    auto c = withCancel(Context::background());
    std::atomic<int> byEvent{0}, byCtx{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; i++) {
      // Odd-numbered threads wait on ev and even ones on the context, three each, while two other
      // threads fire and cancel at the same time.
      ts.emplace_back([&, i] {
        Timer never(1h);
        if (i % 2) {
          if (select(never, ev) == 1) byEvent++;
        } else {
          if (select(never, c.ctx) == 1) byCtx++;
        }
      });
    }
    std::thread f1([ev]() mutable { ev.fire(); });
    std::thread f2([&] { c.cancel(); });
    f1.join();
    f2.join();
    for (auto& t : ts) t.join();
    EXPECT_EQ(byEvent, 3);
    EXPECT_EQ(byCtx, 3);
  }
}

}  // namespace
}  // namespace quillon
