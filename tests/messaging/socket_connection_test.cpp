#include "messaging/socket_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/frames.h"
#include "support/poll.h"
#include "support/socket_pair.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace vaskerel {
namespace {

size_t openDescriptors() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

TEST(ConnectUnixSocket, PathLengthLimitInBytes) {
  const std::string threeBytes = "\u20AC";  // a three-byte character
  const struct {
    std::string path;
    std::string message;  // empty: the length is accepted and connect is attempted
  } cases[] = {
      {"", "socket path must be 1\u2026103 bytes, got 0"},
      {"/" + std::string(103, 'a'), "socket path must be 1\u2026103 bytes, got 104"},
      {"/" + std::string(102, 'a'), ""},
      {"/" +
           [&] {
             std::string s;
             for (int i = 0; i < 34; ++i)
               s += threeBytes;
             return s;
           }(),
       ""},
      {"/" +
           [&] {
             std::string s;
             for (int i = 0; i < 35; ++i)
               s += threeBytes;
             return s;
           }(),
       "socket path must be 1\u2026103 bytes, got 106"},
  };
  for (const auto& c : cases) {
    auto result = connectUnixSocket(c.path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().stage, "socket");
    if (c.message.empty()) {
      EXPECT_EQ(result.error().status, ENOENT);
      EXPECT_EQ(result.error().message, "connect(" + c.path + "): No such file or directory");
    } else {
      EXPECT_EQ(result.error().status, 0);
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

TEST(ConnectUnixSocket, ConnectsBlockingToAListener) {
  testing::TestParent parent;
  auto fd = connectUnixSocket(parent.socketPath());
  ASSERT_TRUE(fd.ok()) << fd.error().message;
  EXPECT_GE(parent.accept(), 0);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(ConnectUnixSocket, NoListenerIsRefused) {
  testing::TestParent parent;
  const std::string path = parent.folder() + "/not-a-socket";
  ASSERT_EQ(::close(::creat(path.c_str(), 0600)), 0);
  const size_t before = openDescriptors();
  auto fd = connectUnixSocket(path);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().status, ECONNREFUSED);
  EXPECT_EQ(fd.error().message, "connect(" + path + "): Connection refused");
  EXPECT_EQ(openDescriptors(), before);  // the socket made for it is closed
}

// A listener whose backlog is full: a blocking connect to it waits until one of the
// queued connections is accepted.
class FullListener {
 public:
  FullListener() : path_((folder_.path() / "full.sock").string()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    const auto* generic = reinterpret_cast<const sockaddr*>(&address);
    if (!listener_ || ::bind(listener_.get(), generic, sizeof address) != 0 ||
        ::listen(listener_.get(), 0) != 0) {
      throw std::runtime_error("cannot listen on " + path_);
    }
    for (;;) {
      platform::UniqueFd queued(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (::connect(queued.get(), generic, sizeof address) != 0) {
        if (errno != EAGAIN) throw std::runtime_error("cannot fill the backlog");
        break;
      }
      queued_.push_back(std::move(queued));
    }
  }

  const std::string& path() const { return path_; }
  // Waits for the next queued connection and accepts it.
  platform::UniqueFd accept() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return platform::UniqueFd();
    return platform::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  testing::TempDir folder_;
  std::string path_;
  platform::UniqueFd listener_{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::vector<platform::UniqueFd> queued_;
};

// A handler for SIGUSR1 without SA_RESTART, so that a blocking call it interrupts fails
// with EINTR; the previous action comes back at the end.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) { ++handled; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  static inline std::atomic<int> handled{0};

 private:
  struct sigaction previous_ {};
};

// The thread sleeps in connect(2), as the kernel reports it.
bool blockedInConnect(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  return (file >> number) && number == SYS_connect;
}

// A signal that interrupts the wait for the listener does not end the attempt: the
// socket that comes back is connected to the listener.
TEST(ConnectUnixSocket, SignalDuringConnectIsNotAFailure) {
  static_assert(std::atomic<int>::is_always_lock_free);
  FullListener listener;
  InterruptingSignal signal;
  InterruptingSignal::handled = 0;
  std::atomic<pid_t> connecting{0};
  std::optional<Expected<platform::UniqueFd>> result;
  std::thread connector([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    connecting = ::gettid();
    result.emplace(connectUnixSocket(listener.path()));
  });
  // Nothing tells when the thread has gone to sleep in the call but the kernel's report.
  ASSERT_TRUE(testing::pollUntil([&] { return connecting != 0 && blockedInConnect(connecting); }));
  ASSERT_EQ(::pthread_kill(connector.native_handle(), SIGUSR1), 0);
  ASSERT_TRUE(testing::pollUntil([&] { return InterruptingSignal::handled == 1; }));
  // Room for one more: first the queued connection, then ours.
  EXPECT_TRUE(listener.accept());
  const platform::UniqueFd accepted = listener.accept();
  connector.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->error().message;
  ASSERT_TRUE(accepted);
  const char sent = 'x';
  ASSERT_EQ(::send((*result)->get(), &sent, 1, MSG_NOSIGNAL), 1);
  char received = 0;
  EXPECT_EQ(::recv(accepted.get(), &received, 1, 0), 1);
  EXPECT_EQ(received, sent);
  EXPECT_EQ(InterruptingSignal::handled, 1);
}

// Another user's listener never receives our stream.
TEST(ConnectUnixSocket, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  testing::TestParent parent;
  const std::string path = parent.folder() + "/other.sock";
  testing::ChildProcess listener({UID_LISTENER_BINARY, "65534", path});
  ASSERT_TRUE(listener.waitForStderr("listening"));
  const size_t before = openDescriptors();
  auto fd = connectUnixSocket(path);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().stage, "socket");
  EXPECT_EQ(fd.error().status, EACCES);
  EXPECT_EQ(fd.error().message, "connect(" + path + "): peer is owned by uid 65534, not 0");
  EXPECT_EQ(openDescriptors(), before);
}

TEST(PeerWatcher, StrayDataIsDiscardedThenCloseIsReported) {
  platform::MainQueue main;
  testing::SocketPair pair;
  std::vector<std::string> reasons;
  std::unique_ptr<PeerWatcher> watcher;
  auto made = PeerWatcher::make(pair.helper(), main, [&](const std::string& reason) {
    EXPECT_TRUE(main.isCurrent());
    reasons.push_back(reason);
    watcher->cancel();
    watcher->cancel();  // idempotent
    main.stop();
  });
  ASSERT_TRUE(made);
  watcher = std::move(*made);
  const std::string junk(5000, 'j');  // more than one read's worth
  ASSERT_EQ(::send(pair.parent(), junk.data(), junk.size(), 0), 5000);
  pair.closeParent();
  main.run();
  EXPECT_EQ(reasons, std::vector<std::string>{"peer_closed"});
}

TEST(PeerWatcher, NoCallbackAfterCancel) {
  platform::MainQueue main;
  testing::SocketPair pair;
  int calls = 0;
  auto watcher = PeerWatcher::make(pair.helper(), main, [&](const std::string&) { ++calls; });
  ASSERT_TRUE(watcher);
  (*watcher)->cancel();
  pair.closeParent();
  main.async([&] { main.async([&] { main.stop(); }); });
  main.run();
  EXPECT_EQ(calls, 0);
}

// A descriptor that cannot be watched is an error, not a watch that never fires.
TEST(PeerWatcher, UnwatchableDescriptorIsASocketError) {
  testing::TempDir folder;
  const std::string file = (folder.path() / "plain").string();
  const int plain = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(plain, 0);
  const struct {
    const char* what;
    int fd;
    HelperError error;
  } cases[] = {
      {"a regular file", plain,
       HelperError{"socket", EPERM,
                   "cannot watch the socket: epoll_ctl(): Operation not permitted"}},
      {"no descriptor", -1,
       HelperError{"socket", EBADF, "cannot watch the socket: epoll_ctl(): Bad file descriptor"}},
  };
  for (const auto& c : cases) {
    platform::MainQueue main;
    auto watcher = PeerWatcher::make(c.fd, main, [](const std::string&) {});
    ASSERT_FALSE(watcher) << c.what;
    EXPECT_EQ(watcher.error(), c.error) << c.what;
  }
  ::close(plain);
}

}  // namespace
}  // namespace vaskerel
