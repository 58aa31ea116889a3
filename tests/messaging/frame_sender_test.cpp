#include "messaging/frame_sender.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/completion.h"
#include "support/frames.h"
#include "support/socket_pair.h"

namespace vaskerel {
namespace {

using std::chrono::seconds;

std::vector<uint8_t> bytes(size_t count, uint8_t value) {
  return std::vector<uint8_t>(count, value);
}

// An event whose JSON text is exactly `bytes` long.
Event eventOfSize(size_t bytes) {
  return Event{{"p", std::string(bytes - 8, 'x')}};
}

// A socket that takes nothing until the test opens the gate: a write that may not wait
// is refused, the others wait.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  FrameSender::SendFunction send() {
    return [this](int fd, const void* data, size_t size, int flags) -> ssize_t {
      std::unique_lock guard(lock);
      if (!open && (flags & MSG_DONTWAIT)) {
        errno = EAGAIN;
        return -1;
      }
      changed.wait(guard, [this] { return open; });
      return ::send(fd, data, size, flags);
    };
  }
  void release() {
    std::lock_guard guard(lock);
    open = true;
    changed.notify_all();
  }
};

TEST(FrameSender, FrameBytes) {
  platform::MainQueue main;
  testing::SocketPair pair;
  auto sender = FrameSender::make(pair.helper(), main);
  sender->sendAudio(bytes(3200, '\x07'));
  sender->sendEvent(Event{{"event", "ready"}, {"path", "/a/b"}});
  sender->sendAudio({});
  const std::string expectedJSON = R"({"event":"ready","path":"/a/b"})";
  const std::string expected = std::string("\x41\x00\x00\x0C\x80", 5) + std::string(3200, '\x07') +
                               "J" + std::string("\x00\x00\x00", 3) +
                               static_cast<char>(expectedJSON.size()) + expectedJSON +
                               std::string("A\x00\x00\x00\x00", 5);
  EXPECT_EQ(testing::readBytes(pair.parent(), expected.size(), seconds(10)), expected);
  EXPECT_TRUE(sender->flush(10));
}

// The bound counts whole frames already queued; the drop is counted in payload bytes.
TEST(FrameSender, AudioBoundEdges) {
  const struct {
    size_t queuedBeforeAudio;
    bool accepted;
  } cases[] = {{4'191'099, true}, {4'191'100, false}};
  for (const auto& c : cases) {
    platform::MainQueue main;
    testing::SocketPair pair;
    Gate gate;
    auto sender = FrameSender::make(pair.helper(), main, gate.send());
    // Events are never refused, and stay counted while their write is held.
    sender->sendEvent(eventOfSize(c.queuedBeforeAudio - 5));
    sender->sendAudio(bytes(3200, '\0'));
    EXPECT_EQ(sender->droppedAudioBytes(), c.accepted ? 0 : 3200);
    sender->sendEvent(eventOfSize(100));  // over the bound now, still accepted
    gate.release();
    std::thread reader([&] {
      const size_t total = c.queuedBeforeAudio + (c.accepted ? 3205 : 0) + 105;
      EXPECT_EQ(testing::readBytes(pair.parent(), total + 1, seconds(20)).size(), total);
    });
    EXPECT_TRUE(sender->flush(20));
    ::shutdown(pair.helper(), SHUT_WR);  // the reader sees the end instead of waiting
    reader.join();
  }
}

TEST(FrameSender, AudioRefusedUntilTheBacklogDrains) {
  platform::MainQueue main;
  testing::SocketPair pair;
  Gate gate;
  auto sender = FrameSender::make(pair.helper(), main, gate.send());
  for (int i = 0; i < 1400; ++i)
    sender->sendAudio(bytes(3200, '\1'));
  const int64_t dropped = sender->droppedAudioBytes();
  EXPECT_EQ(dropped, (1400 - 4'194'304 / 3205) * 3200);
  gate.release();
  std::thread reader([&] { testing::readBytes(pair.parent(), 1400 * 3205, seconds(20)); });
  EXPECT_TRUE(sender->flush(20));
  sender->sendAudio(bytes(3200, '\1'));
  EXPECT_EQ(sender->droppedAudioBytes(), dropped);
  EXPECT_TRUE(sender->flush(20));
  ::shutdown(pair.helper(), SHUT_WR);
  reader.join();
}

TEST(FrameSender, PeerGoneKillsTheStreamOnceOnTheMainQueue) {
  platform::MainQueue main;
  testing::SocketPair pair;
  auto sender = FrameSender::make(pair.helper(), main);
  std::vector<std::string> reasons;
  sender->setOnDead([&](const std::string& reason) {
    EXPECT_TRUE(main.isCurrent());
    reasons.push_back(reason);
  });
  pair.closeParent();
  for (int i = 0; i < 5; ++i)
    sender->sendEvent(Event{{"event", "x"}});
  EXPECT_TRUE(sender->flush(10));
  EXPECT_FALSE(sender->isAlive());
  sender->sendAudio(bytes(3, 1));
  EXPECT_EQ(sender->droppedAudioBytes(), 0);  // discarded, not counted
  main.async([&] { main.stop(); });
  main.run();
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], "send(): Broken pipe");
}

// The caller's own attempt may not wait; the queue takes over where the socket refused.
TEST(FrameSender, SendFailuresAndRetries) {
  const struct {
    std::vector<ssize_t> results;  // per call: >0 bytes written, 0, or -errno
    std::vector<bool> waits;       // per call: whether it was allowed to wait
    std::string reason;            // empty: the frame got through
  } cases[] = {
      {{1000000}, {false}, ""},
      {{-EINTR, -EINTR, 1000000}, {false, false, false}, ""},
      {{2, 3, 1000000}, {false, false, false}, ""},  // short writes go on where they stopped
      {{2, -EAGAIN, 1000000}, {false, false, true}, ""},
      {{-EAGAIN, -EINTR, 4, 1000000}, {false, true, true, true}, ""},
      {{0}, {false}, "send() wrote nothing"},
      {{3, -ECONNRESET}, {false, false}, "send(): Connection reset by peer"},
      {{-EAGAIN, 3, -EPIPE}, {false, true, true}, "send(): Broken pipe"},
      {{-EAGAIN, -EAGAIN}, {false, true}, "send(): Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    platform::MainQueue main;
    std::string written;
    std::vector<bool> waits;
    auto sender =
        FrameSender::make(-1, main, [&](int, const void* data, size_t size, int flags) -> ssize_t {
          EXPECT_TRUE(flags & MSG_NOSIGNAL);
          const size_t call = waits.size();
          waits.push_back(!(flags & MSG_DONTWAIT));
          const ssize_t result = call < c.results.size() ? c.results[call] : ssize_t(size);
          if (result < 0) {
            errno = static_cast<int>(-result);
            return -1;
          }
          const size_t n = std::min(size, static_cast<size_t>(result));
          written.append(static_cast<const char*>(data), n);
          return static_cast<ssize_t>(n);
        });
    std::vector<std::string> reasons;
    sender->setOnDead([&](const std::string& reason) { reasons.push_back(reason); });
    const std::string digits = "0123456789";
    sender->sendAudio({reinterpret_cast<const uint8_t*>(digits.data()), digits.size()});
    EXPECT_TRUE(sender->flush(10));
    main.async([&] { main.stop(); });
    main.run();
    EXPECT_EQ(waits, c.waits);
    if (c.reason.empty()) {
      EXPECT_EQ(written, std::string("A\0\0\0\x0a", 5) + "0123456789");
      EXPECT_TRUE(reasons.empty());
    } else {
      EXPECT_EQ(reasons, std::vector<std::string>{c.reason});
      EXPECT_FALSE(sender->isAlive());
    }
  }
}

// A frame accepted while a caller's write is under way, here from inside that write,
// follows the whole of it, even when the socket refuses the rest and the queue takes
// over.
TEST(FrameSender, FrameAcceptedDuringAWriteFollowsIt) {
  platform::MainQueue main;
  std::string written;
  std::shared_ptr<FrameSender> sender;
  int calls = 0;
  sender = FrameSender::make(-1, main, [&](int, const void* data, size_t size, int flags) {
    ++calls;
    if (calls == 2) {
      sender->sendEvent(Event{{"event", "x"}});
      EXPECT_TRUE(flags & MSG_DONTWAIT);
      errno = EAGAIN;
      return ssize_t(-1);
    }
    const size_t n = calls == 1 ? 3 : size;
    written.append(static_cast<const char*>(data), n);
    return static_cast<ssize_t>(n);
  });
  sender->sendAudio(bytes(4, 9));
  EXPECT_TRUE(sender->flush(10));
  EXPECT_EQ(written, std::string("A\0\0\0\x04\x09\x09\x09\x09", 9) + "J" +
                         std::string("\0\0\0\x0d", 4) + R"({"event":"x"})");
}

TEST(FrameSender, MarkDeadSkipsQueuedFramesWithoutCallback) {
  platform::MainQueue main;
  testing::SocketPair pair;
  Gate gate;
  auto sender = FrameSender::make(pair.helper(), main, gate.send());
  bool called = false;
  sender->setOnDead([&](const std::string&) { called = true; });
  sender->sendEvent(Event{{"event", "first"}});
  sender->sendEvent(Event{{"event", "second"}});
  sender->markDead();
  gate.release();
  EXPECT_TRUE(sender->flush(10));
  sender->sendEvent(Event{{"event", "third"}});
  EXPECT_TRUE(sender->flush(10));
  main.async([&] { main.stop(); });
  main.run();
  EXPECT_FALSE(called);
  EXPECT_FALSE(sender->isAlive());
  // The first write was already under way when the sender died; nothing after it.
  ::shutdown(pair.helper(), SHUT_WR);
  const std::string rest = testing::readBytes(pair.parent(), 1 << 20, seconds(5));
  EXPECT_EQ(rest.find("second"), std::string::npos);
  EXPECT_EQ(rest.find("third"), std::string::npos);
}

TEST(FrameSender, FlushTimesOutWhenThePeerDoesNotRead) {
  platform::MainQueue main;
  testing::SocketPair pair;
  auto sender = FrameSender::make(pair.helper(), main);
  EXPECT_TRUE(sender->flush(5));  // idle
  for (int i = 0; i < 200; ++i)
    sender->sendEvent(eventOfSize(10000));
  EXPECT_FALSE(sender->flush(0.2));
  sender->markDead();
  pair.closeParent();  // lets the blocked send fail so the queue can end
  EXPECT_TRUE(sender->flush(10));
}

// Callers write at once while the socket takes their frames and leave the rest to the
// queue when it is full: either way each thread's frames arrive whole and in order.
TEST(FrameSender, FramesFromTwoThreadsArriveWholeAndInOrder) {
  platform::MainQueue main;
  testing::SocketPair pair;
  const int small = 4096;  // fills many times over, mostly in the middle of a frame
  ::setsockopt(pair.helper(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto sender = FrameSender::make(pair.helper(), main);
  constexpr int kPerThread = 300;
  std::thread reader([&] {
    int audio = 0, events = 0;
    for (int i = 0; i < 2 * kPerThread; ++i) {
      auto frame = testing::readFrame(pair.parent(), seconds(10));
      ASSERT_TRUE(frame);
      if (frame->isAudio()) {
        ASSERT_EQ(frame->payload, std::string(3200, static_cast<char>(audio % 251)));
        ++audio;
      } else {
        ASSERT_EQ(frame->json()["event"], "tick");
        ASSERT_EQ(frame->json()["n"], events);
        ++events;
      }
    }
    EXPECT_EQ(audio, kPerThread);
    EXPECT_EQ(events, kPerThread);
  });
  std::thread audio([&] {
    for (int i = 0; i < kPerThread; ++i)
      sender->sendAudio(bytes(3200, static_cast<uint8_t>(i % 251)));
  });
  std::thread events([&] {
    for (int i = 0; i < kPerThread; ++i)
      sender->sendEvent(Event{{"event", "tick"}, {"n", i}});
  });
  audio.join();
  events.join();
  reader.join();
  EXPECT_TRUE(sender->flush(10));
  EXPECT_EQ(sender->droppedAudioBytes(), 0);
}

}  // namespace
}  // namespace vaskerel
