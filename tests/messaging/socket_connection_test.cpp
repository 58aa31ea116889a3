#include "messaging/socket_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iterator>

#include "support/frames.h"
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
