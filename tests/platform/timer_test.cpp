#include "platform/timer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/completion.h"

namespace vaskerel::platform {
namespace {

using std::chrono::milliseconds;

TEST(Timer, OnceFiresOnceOnItsQueue) {
  MainQueue main;
  int fired = 0;
  auto timer = Timer::once(main, milliseconds(5), [&] {
    ++fired;
    EXPECT_TRUE(main.isCurrent());
  });
  auto stopper = Timer::once(main, milliseconds(60), [&] { main.stop(); });
  main.run();
  EXPECT_EQ(fired, 1);
}

// The loop ends a while after the fifth firing, however late that comes: a stalled
// machine merges missed firings, and a fixed end could come before the fifth.
TEST(Timer, RepeatingFiresUntilCancelledFromItsHandler) {
  MainQueue main;
  int fired = 0;
  std::unique_ptr<Timer> timer;
  std::unique_ptr<Timer> stopper;
  timer = Timer::repeating(main, milliseconds(1), milliseconds(2), [&] {
    if (++fired < 5) return;
    timer->cancel();
    // Room for a few more periods, in which a firing would show.
    stopper = Timer::once(main, milliseconds(20), [&] { main.stop(); });
  });
  main.run();
  EXPECT_EQ(fired, 5);
}

// Cancelling after the deadline has passed, while the firing waits behind a busy task,
// still stops the handler.
TEST(Timer, CancelBeatsAFiringAlreadyDue) {
  SerialQueue queue("test.timer");
  std::atomic<int> fired{0};
  // Blocks the queue until released; says when it has started.
  struct Gate {
    Completion started;
    Completion release;
    void operator()() {
      started.signal();
      release.waitFor(std::chrono::seconds(10));
    }
  };
  Gate first;
  Gate second;
  queue.async([&] { first(); });
  auto timer = Timer::once(queue, milliseconds(0), [&] { ++fired; });  // armed behind `first`
  queue.async([&] { second(); });  // ahead of any firing: posted before the timer was armed
  ASSERT_TRUE(first.started.waitFor(std::chrono::seconds(10)));
  first.release.signal();
  ASSERT_TRUE(second.started.waitFor(std::chrono::seconds(10)));  // armed, deadline passed
  timer->cancel();
  second.release.signal();
  Completion drained;
  // A later timer on the same queue proves the queue has moved past the deadline.
  auto later = Timer::once(queue, milliseconds(20), [&] { drained.signal(); });
  ASSERT_TRUE(drained.waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(fired, 0);
}

TEST(Timer, DestroyingCancels) {
  MainQueue main;
  int fired = 0;
  auto timer = Timer::repeating(main, milliseconds(1), milliseconds(1), [&] { ++fired; });
  timer.reset();
  auto stopper = Timer::once(main, milliseconds(30), [&] { main.stop(); });
  main.run();
  EXPECT_EQ(fired, 0);
}

}  // namespace
}  // namespace vaskerel::platform
