/*
 * Tests the tree built by withCancel, withTimeout and withDeadline: a context ends by its own
 * cancel, its deadline or its parent's end, and keeps the err (errCanceled or errDeadlineExceeded)
 * and cause of its first ending. Children register with the parent, counted by childCount, and
 * must drop that link when they end or are destroyed. afterFunc callbacks run once on the end, and
 * the last tests race cancels against child creation and against each other.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/select.h"

namespace quillon {
namespace {

TEST(Context, CancelEndsTheSubtreeOnlyWithCauseAndErr) {
  auto [root, cancelRoot] = withCancel(Context::background());
  auto a = withCancel(root);
  auto a1 = withCancel(a.ctx);
  auto a11 = withCancel(a1.ctx);
  auto b = withCancel(root);

  auto why = newError("why");
  // Cancelling a reaches a1 and a11 through the tree with the given cause, but not root or root's
  // other child b.
  a.cancel(why);
  for (const Context* c : {&a.ctx, &a1.ctx, &a11.ctx}) {
    EXPECT_TRUE(c->isDone());
    EXPECT_TRUE(c->done().fired());
    EXPECT_EQ(c->err(), errCanceled);
    EXPECT_EQ(c->cause(), why);
  }
  EXPECT_FALSE(root.isDone());
  EXPECT_FALSE(b.ctx.isDone());
  EXPECT_FALSE(b.ctx.err());
  EXPECT_FALSE(b.ctx.cause());

  // A later cancel, with another cause, changes nothing.
  a.cancel(newError("later"));
  // The first ending is final: neither a second cancel of a nor a direct cancel of the already
  // ended a1 replaces why.
  a1.cancel(newError("later"));
  EXPECT_EQ(a1.ctx.cause(), why);

  // Without a cause the cause is the err.
  cancelRoot();
  // cancelRoot passes no cause, so b records errCanceled as both err and cause.
  EXPECT_EQ(b.ctx.err(), errCanceled);
  EXPECT_EQ(b.ctx.cause(), errCanceled);
  EXPECT_EQ(root.cause(), errCanceled);
  EXPECT_EQ(errCanceled.message(), "context canceled");
  EXPECT_EQ(errDeadlineExceeded.message(), "context deadline exceeded");
}

TEST(Context, ChildOfACancelledParentIsBornCancelled) {
  auto parent = withCancel(Context::background());
  auto why = newError("gone");
  parent.cancel(why);
  // A child of an ended parent ends at creation with the parent's cause and is never linked, so
  // childCount stays 0.
  auto child = withCancel(parent.ctx);
  EXPECT_TRUE(child.ctx.done().fired());
  EXPECT_EQ(child.ctx.err(), errCanceled);
  EXPECT_EQ(child.ctx.cause(), why);
  // Even with its own hour-long timeout it reports the parent's cancellation.
  auto timed = withTimeout(parent.ctx, 1h);
  EXPECT_EQ(timed.ctx.err(), errCanceled);
  EXPECT_EQ(parent.ctx.childCount(), 0u);
}

TEST(Context, BackgroundIsNeverDoneAndHasNoDeadline) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.isDone());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.done().waitFor(1ms));
  auto child = withCancel(bg);
  EXPECT_FALSE(child.ctx.deadline().has_value());
  child.cancel();
  EXPECT_FALSE(bg.isDone());
}

TEST(Context, DeadlineExpiresWithDeadlineExceeded) {
  auto start = SteadyClock::now();
  auto t = withTimeout(Context::background(), 20ms);
  ASSERT_TRUE(t.ctx.deadline().has_value());
  // The deadline is fixed at creation as now plus the timeout, so it cannot precede start + 20ms.
  EXPECT_GE(*t.ctx.deadline(), start + 20ms);
  ASSERT_TRUE(t.ctx.done().waitFor(10s));
  EXPECT_GE(SteadyClock::now(), start + 20ms);
  EXPECT_EQ(t.ctx.err(), errDeadlineExceeded);
  EXPECT_EQ(t.ctx.cause(), errDeadlineExceeded);
  // Cancelling afterwards keeps the first reason.
  t.cancel(newError("late"));
  EXPECT_EQ(t.ctx.err(), errDeadlineExceeded);
}

TEST(Context, DeadlineInPastEndsAtOnce) {
  auto t = withDeadline(Context::background(), SteadyClock::now() - 1s);
  EXPECT_TRUE(t.ctx.done().fired());
  EXPECT_EQ(t.ctx.err(), errDeadlineExceeded);
  auto z = withTimeout(Context::background(), 0s);
  EXPECT_EQ(z.ctx.err(), errDeadlineExceeded);
}

TEST(Context, ChildKeepsTheEarlierOfItsOwnAndItsParentsDeadline) {
  auto parent = withTimeout(Context::background(), 300ms);
  auto parentDeadline = *parent.ctx.deadline();

  auto later = withTimeout(parent.ctx, 1h);
  // A child's later deadline is cut to the parent's, and a plain child reports the parent's
  // deadline too.
  EXPECT_EQ(later.ctx.deadline(), parentDeadline);
  auto plain = withCancel(parent.ctx);
  EXPECT_EQ(plain.ctx.deadline(), parentDeadline);

  auto earlier = withTimeout(parent.ctx, 5ms);
  ASSERT_TRUE(earlier.ctx.deadline().has_value());
  EXPECT_LT(*earlier.ctx.deadline(), parentDeadline);
  ASSERT_TRUE(earlier.ctx.done().waitFor(10s));
  EXPECT_EQ(earlier.ctx.err(), errDeadlineExceeded);
  EXPECT_FALSE(parent.ctx.isDone()) << "a child's deadline must not end its parent";

  // The child with the later deadline ends with the parent, for the parent's reason.
  ASSERT_TRUE(later.ctx.done().waitFor(10s));
  EXPECT_TRUE(parent.ctx.isDone());
  // It takes the parent's err, errDeadlineExceeded, though its own hour-long deadline never came.
  EXPECT_EQ(later.ctx.err(), errDeadlineExceeded);
  EXPECT_EQ(plain.ctx.err(), errDeadlineExceeded);
}

TEST(Context, CancelBeforeDeadlineWins) {
  auto start = SteadyClock::now();
  auto t = withTimeout(Context::background(), 30ms);
  t.cancel();
  // If 30ms passed before cancel returned, the deadline may have won, so the test skips instead of
  // failing.
  if (SteadyClock::now() - start >= 30ms) GTEST_SKIP() << "the machine stalled past the deadline";
  EXPECT_EQ(t.ctx.err(), errCanceled);
  // Waiting past the deadline shows that a timer firing after cancel does not overwrite the err.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(t.ctx.err(), errCanceled);
}

TEST(Context, HugeTimeoutMeansNoExpiry) {
  // now plus Duration::max() cannot be represented; the test expects a deadline over a century
  // away that does not fire, not a wrapped one.
  auto t = withTimeout(Context::background(), Duration::max());
  ASSERT_TRUE(t.ctx.deadline().has_value());
  EXPECT_GT(*t.ctx.deadline(), SteadyClock::now() + 24h * 365 * 100);
  EXPECT_FALSE(t.ctx.done().waitFor(20ms));
  auto child = withTimeout(t.ctx, 10ms);
  EXPECT_TRUE(child.ctx.done().waitFor(10s));
  EXPECT_FALSE(t.ctx.isDone());
}

TEST(Context, ChildrenUnlinkWhenCancelledExpiredOrDestroyed) {
  auto parent = withCancel(Context::background());
  {
    std::vector<WithCancel> kids;
    for (int i = 0; i < 100; i++) kids.push_back(withCancel(parent.ctx));
    EXPECT_EQ(parent.ctx.childCount(), 100u);
    // Cancelled children unlink at once, leaving 50 of 100.
    for (int i = 0; i < 50; i++) kids[i].cancel();
    EXPECT_EQ(parent.ctx.childCount(), 50u);
  }
  EXPECT_EQ(parent.ctx.childCount(), 0u) << "destroyed children must unlink";

  // expiring stays in scope, so only the expiry itself can unlink it.
  auto expiring = withTimeout(parent.ctx, 1ms);
  ASSERT_TRUE(expiring.ctx.done().waitFor(10s));
  EXPECT_EQ(parent.ctx.childCount(), 0u) << "an expired child must unlink";

  // Many short-lived children in a loop leave nothing behind.
  for (int i = 0; i < 10000; i++) {
    // c is destroyed each pass: odd passes cancel first, even ones rely on the destructor alone,
    // and both must unlink.
    auto c = withTimeout(parent.ctx, 1h);
    if (i % 2) c.cancel();
  }
  EXPECT_EQ(parent.ctx.childCount(), 0u);

  // A cancelled parent drops its links too.
  auto kept = withCancel(parent.ctx);
  auto grandchild = withCancel(kept.ctx);
  EXPECT_EQ(kept.ctx.childCount(), 1u);
  // Cancelling parent ends kept and through it grandchild, and each ended context empties its own
  // child list.
  parent.cancel();
  EXPECT_EQ(parent.ctx.childCount(), 0u);
  EXPECT_EQ(kept.ctx.childCount(), 0u);
  EXPECT_TRUE(grandchild.ctx.isDone());
}

TEST(Context, SubtreeIsCancelledBeforeTheParentsEventFires) {
  auto parent = withCancel(Context::background());
  auto child = withCancel(parent.ctx);
  auto grandchild = withCancel(child.ctx);
  std::atomic<bool> sawSubtreeDone{false};
  auto cb = afterFunc(parent.ctx, [&] {
    sawSubtreeDone = child.ctx.isDone() && grandchild.ctx.isDone() && grandchild.ctx.done().fired();
  });
  // The check just after cancel needs the callback to have run before cancel returns, finding
  // child and grandchild already ended.
  parent.cancel();
  EXPECT_TRUE(sawSubtreeDone);
}

TEST(Context, AfterFuncRunsOnceOnCancelAndStopPreventsIt) {
  auto c = withCancel(Context::background());
  std::atomic<int> runs{0};
  auto cb = afterFunc(c.ctx, [&] { runs++; });
  std::atomic<int> stoppedRuns{0};
  auto stopped = afterFunc(c.ctx, [&] { stoppedRuns++; });
  // stop returns true only when it prevents the call; the second stop has nothing left to prevent.
  EXPECT_TRUE(stopped.stop());
  EXPECT_FALSE(stopped.stop());
  c.cancel();
  c.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stoppedRuns, 0);
  EXPECT_FALSE(cb.stop()) << "stop after the call must report that it ran";

  // On a context that already ended, fn runs at once in the caller.
  std::thread::id ranOn;
  // The context has already ended, so fn runs during this call on this thread.
  afterFunc(c.ctx, [&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Context, AfterFuncRunsOnTheDeadline) {
  auto t = withTimeout(Context::background(), 5ms);
  Event ran;
  // The lambda fires a copy of ran, so the test relies on copies of Event sharing one state.
  auto cb = afterFunc(t.ctx, [ran]() mutable { ran.fire(); });
  EXPECT_TRUE(ran.waitFor(10s));
}

// Children created while the parent is being cancelled from another task all
// end, none is left linked, and TSan sees no race.
TEST(Context, ConcurrentChildCreationAndCancel) {
  for (int round = 0; round < 20; round++) {
    auto parent = withCancel(Context::background());
    std::vector<std::thread> makers;
    std::vector<std::vector<WithCancel>> made(4);
    for (int m = 0; m < 4; m++) {
      makers.emplace_back([&, m] {
        for (int i = 0; i < 200; i++) {
          // Two of three children are plain, one has a timeout; every fifth is cancelled at once,
          // so own cancels overlap the parent's cancel.
          made[m].push_back(i % 3 ? withCancel(parent.ctx) : withTimeout(parent.ctx, 1h));
          if (i % 5 == 0) made[m].back().cancel();
        }
      });
    }
    // The cancel runs while makers may still be adding children; those made after it must be born
    // ended.
    std::thread canceller([&] { parent.cancel(newError("stop")); });
    canceller.join();
    for (auto& t : makers) t.join();
    for (auto& list : made) {
      for (auto& wc : list) {
        EXPECT_TRUE(wc.ctx.isDone());
        EXPECT_TRUE(wc.ctx.done().fired());
      }
    }
    // Every child, cancelled before, during or after the parent, must have unlinked.
    EXPECT_EQ(parent.ctx.childCount(), 0u);
  }
}

// Cancelling from several tasks at once: exactly one cause is recorded and
// every observer sees the same one.
TEST(Context, ConcurrentCancelsAgreeOnOneCause) {
  for (int round = 0; round < 50; round++) {
    auto c = withCancel(Context::background());
    auto child = withCancel(c.ctx);
    std::vector<Error> causes = {newError("a"), newError("b"), newError("c")};
    std::vector<std::thread> ts;
    for (auto& e : causes) ts.emplace_back([&c, e] { c.cancel(e); });
    for (auto& t : ts) t.join();
    Error got = c.ctx.cause();
    // Any one cause may win but only one, and the child must report the same one as its parent.
    EXPECT_TRUE(got == causes[0] || got == causes[1] || got == causes[2]);
    EXPECT_EQ(child.ctx.cause(), got);
  }
}

TEST(Context, WaitBlocksUntilCancel) {
  auto c = withCancel(Context::background());
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    c.ctx.wait();
    woke = true;
  });
  // The pause lets the waiter block first, so woke must still be false before the cancel.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke);
  c.cancel();
  waiter.join();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace quillon
