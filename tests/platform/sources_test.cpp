#include "platform/sources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/timer.h"
#include "support/poll.h"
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
  main.async([] { ::raise(SIGUSR1); });
  main.run();
  EXPECT_EQ(calls, 1);
}

// What the kernel reports of thread `tid`: the first word of /proc's `file` for it,
// or of the line of that file that starts with `key`.
std::string taskReport(pid_t tid, const std::string& file, const std::string& key = "") {
  std::ifstream stream("/proc/self/task/" + std::to_string(tid) + "/" + file);
  std::string line;
  while (std::getline(stream, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream words(line.substr(key.size()));
    std::string word;
    words >> word;
    return word;
  }
  return "";
}

// A signal sent to the process while another thread is blocked in a system call: the
// handler runs on the queue and the call goes on, since libraries do not all retry after
// EINTR.
TEST(SignalSource, LeavesABlockingCallOnAnotherThreadRunning) {
  MainQueue main;
  SignalSource source(main, SIGUSR1, [&] { main.stop(); });
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<pid_t> readerTid{0};
  ssize_t result = 0;
  int error = 0;
  std::thread reader([&] {  // started after the source: it inherits the block
    readerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    char byte;
    result = ::read(fds[0], &byte, 1);
    error = errno;
  });
  const auto reading = [&] {
    return readerTid != 0 && taskReport(readerTid, "syscall") == std::to_string(SYS_read);
  };
  // Polled: nothing signals this state of another thread.
  const bool blocked = testing::pollUntil(reading);
  if (blocked) {
    ::kill(::getpid(), SIGUSR1);
    main.run();  // returns once the handler has run on the queue
  }
  const bool stillReading = blocked && reading();
  EXPECT_EQ(::write(fds[1], "x", 1), 1);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(blocked) << "the reader never blocked in read(2)";
  EXPECT_TRUE(stillReading) << "the signal ended the reader's read(2)";
  EXPECT_EQ(result, 1) << "read(): " << std::strerror(error);
}

// A signal that arrives before the queue runs is handled once it runs: never lost, never
// fatal.
TEST(SignalSource, KeepsASignalThatArrivesBeforeTheQueueRuns) {
  MainQueue main;
  int calls = 0;
  SignalSource source(main, SIGUSR2, [&] {
    ++calls;
    main.stop();
  });
  ::raise(SIGUSR2);
  main.run();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vaskerel::platform
