#include "platform/sources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "platform/timer.h"

namespace vaskerel::platform {
namespace {

using std::chrono::milliseconds;

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int fds[2] = {-1, -1};
};

TEST(ReadSource, CallsHandlerWhenReadableAndNotAfterCancel) {
  MainQueue main;
  SocketPair pair;
  int calls = 0;
  std::unique_ptr<Timer> stopper;
  std::unique_ptr<ReadSource> source;
  source = std::make_unique<ReadSource>(main, pair.fds[0], [&] {
    ++calls;
    char buffer[16];
    EXPECT_EQ(::recv(pair.fds[0], buffer, sizeof buffer, MSG_DONTWAIT), 1);
    source->cancel();
    // More data after the cancel must not reach the handler.
    EXPECT_EQ(::send(pair.fds[1], "y", 1, 0), 1);
    stopper = Timer::once(main, milliseconds(30), [&main] { main.stop(); });
  });
  ASSERT_EQ(::send(pair.fds[1], "x", 1, 0), 1);
  main.run();
  EXPECT_EQ(calls, 1);
}

// The watched descriptor stays in blocking mode: another thread sends on it.
TEST(ReadSource, LeavesTheDescriptorBlocking) {
  MainQueue main;
  SocketPair pair;
  ReadSource source(main, pair.fds[0], [&] { main.stop(); });
  ASSERT_EQ(::send(pair.fds[1], "x", 1, 0), 1);
  main.run();
  EXPECT_EQ(::fcntl(pair.fds[0], F_GETFL) & O_NONBLOCK, 0);
}

TEST(ReadSource, ReportsEndOfFile) {
  MainQueue main;
  SocketPair pair;
  ssize_t last = -2;
  ReadSource source(main, pair.fds[0], [&] {
    char buffer[4];
    last = ::recv(pair.fds[0], buffer, sizeof buffer, MSG_DONTWAIT);
    main.stop();
  });
  ::close(pair.fds[1]);
  pair.fds[1] = -1;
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
  std::thread([] { ::kill(::getpid(), SIGUSR1); }).join();
  main.run();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vaskerel::platform
