#include "platform/sources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "platform/timer.h"
#include "support/socket_pair.h"

namespace vaskerel::platform {
namespace {

using std::chrono::milliseconds;

TEST(ReadSource, CallsHandlerWhenReadableAndNotAfterCancel) {
  MainQueue main;
  testing::SocketPair pair;
  int calls = 0;
  std::unique_ptr<Timer> stopper;
  std::unique_ptr<ReadSource> source;
  source = std::make_unique<ReadSource>(main, pair.helper(), [&] {
    ++calls;
    char buffer[16];
    EXPECT_EQ(::recv(pair.helper(), buffer, sizeof buffer, MSG_DONTWAIT), 1);
    source->cancel();
    // More data after the cancel must not reach the handler.
    EXPECT_EQ(::send(pair.parent(), "y", 1, 0), 1);
    stopper = Timer::once(main, milliseconds(30), [&main] { main.stop(); });
  });
  ASSERT_EQ(::send(pair.parent(), "x", 1, 0), 1);
  main.run();
  EXPECT_EQ(calls, 1);
}

// The watched descriptor stays in blocking mode: another thread sends on it.
TEST(ReadSource, LeavesTheDescriptorBlocking) {
  MainQueue main;
  testing::SocketPair pair;
  ReadSource source(main, pair.helper(), [&] { main.stop(); });
  ASSERT_EQ(::send(pair.parent(), "x", 1, 0), 1);
  main.run();
  EXPECT_EQ(::fcntl(pair.helper(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(ReadSource, ReportsEndOfFile) {
  MainQueue main;
  testing::SocketPair pair;
  ssize_t last = -2;
  ReadSource source(main, pair.helper(), [&] {
    char buffer[4];
    last = ::recv(pair.helper(), buffer, sizeof buffer, MSG_DONTWAIT);
    main.stop();
  });
  pair.closeParent();
  main.run();
  EXPECT_EQ(last, 0);
}

TEST(SignalSource, DeliversOnTheQueueAndStopsAfterCancel) {
  MainQueue main;
  int calls = 0;
  std::unique_ptr<SignalSource> source;
  source = std::make_unique<SignalSource>(main, SIGUSR1, [&] {
    ++calls;
    EXPECT_TRUE(main.isCurrent());
    source->cancel();
    main.stop();
  });
  // Raised by the loop's own thread: under ThreadSanitizer a signal that lands on a
  // thread about to exit can be lost.
  main.async([] { ::raise(SIGUSR1); });
  main.run();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vaskerel::platform
