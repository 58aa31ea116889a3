#include "messaging/frame_sender.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// Fills the helper's end of a socket pair until it takes nothing more, as a parent
// that stopped reading leaves it; returns the filler's size, which the parent reads
// first once it reads again.
size_t fill(int fd) {
  const std::string filler(65536, 'f');
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

// Everything the parent receives until the helper's end is shut down for writing.
std::string readToEnd(int fd) {
  return testing::readBytes(fd, SIZE_MAX, seconds(20));
}

TEST(FrameSender, FrameBytes) {
  platform::MainQueue main;
  testing::SocketPair pair;
  auto sender = FrameSender::make(pair.helper(), main);
  sender->sendAudio(bytes(3200, '\x07'));
  sender->sendEvent(Event{{"event", "ready"}, {"path", "/a/b"}});
  sender->sendAudio(AudioFrame());
  // A frame filled in place, then cut short: only what it kept goes out.
  AudioFrame shortened(3200);
  std::fill_n(shortened.payload(), shortened.payloadSize(), uint8_t{9});
  shortened.shorten(3);
  sender->sendAudio(std::move(shortened));
  const std::string expectedJSON = R"({"event":"ready","path":"/a/b"})";
  const std::string expected =
      std::string("\x41\x00\x00\x0C\x80", 5) + std::string(3200, '\x07') + "J" +
      std::string("\x00\x00\x00", 3) + static_cast<char>(expectedJSON.size()) + expectedJSON +
      std::string("A\x00\x00\x00\x00", 5) + std::string("A\x00\x00\x00\x03\x09\x09\x09", 8);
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
    auto sender = FrameSender::make(pair.helper(), main);
    // Events are never refused, and stay counted while the parent does not read them.
    sender->sendEvent(eventOfSize(c.queuedBeforeAudio - 5));
    sender->sendAudio(bytes(3200, '\0'));
    EXPECT_EQ(sender->droppedAudioBytes(), c.accepted ? 0 : 3200);
    sender->sendEvent(eventOfSize(100));  // over the bound now, still accepted
    std::thread reader([&] {
      const size_t total = c.queuedBeforeAudio + (c.accepted ? 3205 : 0) + 105;
      EXPECT_EQ(readToEnd(pair.parent()).size(), total);
    });
    EXPECT_TRUE(sender->flush(20));
    ::shutdown(pair.helper(), SHUT_WR);  // the reader sees the end instead of waiting
    reader.join();
  }
}

TEST(FrameSender, AudioRefusedUntilTheBacklogDrains) {
  platform::MainQueue main;
  testing::SocketPair pair;
  const size_t filler = fill(pair.helper());
  auto sender = FrameSender::make(pair.helper(), main);
  for (int i = 0; i < 1400; ++i)
    sender->sendAudio(bytes(3200, '\1'));
  const int64_t dropped = sender->droppedAudioBytes();
  EXPECT_EQ(dropped, (1400 - 4'194'304 / 3205) * 3200);
  std::thread reader(
      [&] { EXPECT_EQ(readToEnd(pair.parent()).size(), filler + (4'194'304 / 3205 + 1) * 3205); });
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

// Nothing waits in send(): the caller's own attempt ends where the socket refuses, and
// the queue goes on from there once the socket has room.
TEST(FrameSender, SendFailuresAndRetries) {
  const struct {
    std::vector<ssize_t> results;  // per call: >0 bytes written, 0, or -errno
    std::vector<bool> byCaller;    // per call: made on the caller's thread, not the queue's
    std::string reason;            // empty: the frame got through
  } cases[] = {
      {{1000000}, {true}, ""},
      {{-EINTR, -EINTR, 1000000}, {true, true, true}, ""},
      {{2, 3, 1000000}, {true, true, true}, ""},  // short writes go on where they stopped
      {{2, -EAGAIN, 1000000}, {true, true, false}, ""},
      {{-EAGAIN, -EINTR, 4, 1000000}, {true, false, false, false}, ""},
      {{-EAGAIN, -EAGAIN, 1000000}, {true, false, false}, ""},
      {{0}, {true}, "send() wrote nothing"},
      {{3, -ECONNRESET}, {true, true}, "send(): Connection reset by peer"},
      {{-EAGAIN, 3, -EPIPE}, {true, false, false}, "send(): Broken pipe"},
  };
  for (const auto& c : cases) {
    platform::MainQueue main;
    // A real socket, empty, so that the queue finds room at once; the frame goes nowhere.
    testing::SocketPair pair;
    std::string written;
    std::vector<bool> byCaller;
    const auto caller = std::this_thread::get_id();
    auto sender = FrameSender::make(
        pair.helper(), main, [&](int, const void* data, size_t size, int flags) -> ssize_t {
          EXPECT_EQ(flags, MSG_NOSIGNAL | MSG_DONTWAIT);
          const size_t call = byCaller.size();
          byCaller.push_back(std::this_thread::get_id() == caller);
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
    EXPECT_EQ(byCaller, c.byCaller);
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
  testing::SocketPair pair;
  std::string written;
  std::shared_ptr<FrameSender> sender;
  int calls = 0;
  sender =
      FrameSender::make(pair.helper(), main, [&](int, const void* data, size_t size, int flags) {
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

// Frames that wait for a parent that does not read are skipped, and the queue stops
// waiting for room.
TEST(FrameSender, MarkDeadSkipsQueuedFramesWithoutCallback) {
  platform::MainQueue main;
  testing::SocketPair pair;
  const size_t filler = fill(pair.helper());
  auto sender = FrameSender::make(pair.helper(), main);
  bool called = false;
  sender->setOnDead([&](const std::string&) { called = true; });
  sender->sendEvent(Event{{"event", "first"}});
  sender->sendAudio(bytes(3200, 1));
  sender->sendEvent(Event{{"event", "second"}});
  EXPECT_FALSE(sender->flush(0.1));
  sender->markDead();
  EXPECT_TRUE(sender->flush(10));
  sender->sendEvent(Event{{"event", "third"}});
  EXPECT_TRUE(sender->flush(10));
  main.async([&] { main.stop(); });
  main.run();
  EXPECT_FALSE(called);
  EXPECT_FALSE(sender->isAlive());
  ::shutdown(pair.helper(), SHUT_WR);
  EXPECT_EQ(readToEnd(pair.parent()), std::string(filler, 'f'));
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

// The parent stopped reading while audio kept coming: the audio fills only its share of
// the socket, the rest waits in the program, and the end drops what waits there, so
// that the events and the last one reach the socket while the parent still reads nothing.
TEST(FrameSender, TheEndReachesAParentThatStoppedReading) {
  const struct {
    const char* what;
    int sendBuffer;  // 0: the system's default
  } cases[] = {{"default buffer", 0}, {"small buffer", 32 << 10}, {"large buffer", 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::MainQueue main;
    testing::SocketPair pair;
    if (c.sendBuffer > 0) {
      ::setsockopt(pair.helper(), SOL_SOCKET, SO_SNDBUF, &c.sendBuffer, sizeof c.sendBuffer);
    }
    auto sender = FrameSender::make(pair.helper(), main);
    constexpr int kBefore = 600;  // more than any of the buffers holds
    constexpr int kAfter = 50;
    sender->sendEvent(Event{{"event", "first"}});
    for (int i = 0; i < kBefore + kAfter; ++i) {
      if (i == kBefore) sender->sendEvent(Event{{"event", "second"}});
      sender->sendAudio(bytes(3200, static_cast<uint8_t>(i % 251)));
    }
    sender->sendLast([](int64_t dropped) {
      return Event{{"event", "last"}, {"dropped", dropped}};
    });
    EXPECT_TRUE(sender->flush(10));
    const int64_t dropped = sender->droppedAudioBytes();
    // After the last frame, nothing more goes out, and nothing more is counted.
    sender->sendAudio(bytes(3200, 7));
    sender->sendEvent(Event{{"event", "late"}});
    sender->sendLast([](int64_t) { return Event{{"event", "late"}}; });
    EXPECT_TRUE(sender->flush(10));
    EXPECT_EQ(sender->droppedAudioBytes(), dropped);
    ::shutdown(pair.helper(), SHUT_WR);

    const std::string stream = readToEnd(pair.parent());
    const auto frames = testing::parseFrames(stream);
    std::vector<Event> events;
    int audio = 0;
    size_t whole = 0;
    for (const auto& frame : frames) {
      whole += 5 + frame.payload.size();
      if (frame.isJSON()) {
        events.push_back(frame.json());
        continue;
      }
      EXPECT_TRUE(events.size() == 1) << "audio after an event that followed it";
      EXPECT_EQ(frame.payload, std::string(3200, static_cast<char>(audio % 251)));
      ++audio;
    }
    EXPECT_EQ(whole, stream.size());
    EXPECT_GE(audio, 1);
    EXPECT_LT(audio, kBefore);
    EXPECT_EQ(dropped, int64_t{kBefore + kAfter - audio} * 3200);
    EXPECT_EQ(events, (std::vector<Event>{{{"event", "first"}},
                                          {{"event", "second"}},
                                          {{"event", "last"}, {"dropped", dropped}}}));
  }
}

// A frame whose start is in the socket is finished before anything else, also at the
// end; audio that has not begun gives way.
TEST(FrameSender, TheEndFinishesAFrameAlreadyBegun) {
  platform::MainQueue main;
  testing::SocketPair pair;
  size_t filler = 0;
  int calls = 0;
  // The first frame's first 1000 bytes go out, then the socket is full.
  auto sender = FrameSender::make(pair.helper(), main,
                                  [&](int fd, const void* data, size_t size, int flags) -> ssize_t {
                                    ++calls;
                                    if (calls == 1) return ::send(fd, data, 1000, flags);
                                    if (calls == 2) filler = fill(fd);
                                    return ::send(fd, data, size, flags);
                                  });
  sender->sendAudio(bytes(3200, 1));
  ASSERT_GT(filler, 0u);
  sender->sendAudio(bytes(3200, 2));
  sender->sendEvent(Event{{"event", "x"}});
  sender->sendLast([](int64_t dropped) { return Event{{"event", "last"}, {"dropped", dropped}}; });
  std::thread reader([&] {
    std::string stream = readToEnd(pair.parent());
    ASSERT_GT(stream.size(), 1000 + filler);
    EXPECT_EQ(stream.substr(1000, filler), std::string(filler, 'f'));
    stream.erase(1000, filler);
    const auto frames = testing::parseFrames(stream);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].payload, std::string(3200, '\1'));
    EXPECT_EQ(frames[1].json(), (Event{{"event", "x"}}));
    EXPECT_EQ(frames[2].json(), (Event{{"event", "last"}, {"dropped", 3200}}));
  });
  EXPECT_TRUE(sender->flush(20));
  ::shutdown(pair.helper(), SHUT_WR);
  reader.join();
}

// Audio dropped before the sender (a stalled server's backlog) adds to its own count,
// until the last frame is accepted.
TEST(FrameSender, AudioDroppedBeforeItIsCountedUntilTheEnd) {
  platform::MainQueue main;
  testing::SocketPair pair;
  auto sender = FrameSender::make(pair.helper(), main);
  sender->countDroppedAudio(0);
  EXPECT_EQ(sender->droppedAudioBytes(), 0);
  sender->countDroppedAudio(6400);
  sender->countDroppedAudio(32);
  sender->sendLast([](int64_t dropped) { return Event{{"event", "last"}, {"dropped", dropped}}; });
  sender->countDroppedAudio(3200);  // after the end: the parent was told already
  EXPECT_EQ(sender->droppedAudioBytes(), 6432);
  EXPECT_TRUE(sender->flush(20));
  ::shutdown(pair.helper(), SHUT_WR);
  const auto frames = testing::parseFrames(readToEnd(pair.parent()));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].json(), (Event{{"event", "last"}, {"dropped", 6432}}));
}

}  // namespace
}  // namespace vaskerel
