// A parent that falls behind, or stops reading, still gets every event in order and
// "stopped" last, and the helper ends within its bound without the parent's help.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "e2e/helper_run.h"
#include "support/frames.h"
#include "support/poll.h"

namespace vaskerel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kAudioBytesPerSecond = 32000;
constexpr size_t kAudioFrameBytes = 3200;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t count(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++found;
  return found;
}

struct Parent {
  const char* what;
  double pause;        // seconds without reading before the signal
  double halfRateFor;  // instead: seconds of reading at half the audio rate, which go on
                       // after the signal
};

// What one parent saw.
struct Delivery {
  bool ready = false;
  std::vector<Event> events;  // after "ready"
  bool heard = false;         // a second of audio before the parent changes its pace
  size_t audioBytes = 0;
  size_t malformedAudio = 0;  // frames of any size but 3200 bytes, but for a short last one
  bool streamEndsWithAFrame = false;
  ProcessResult exit;
  double exitSeconds = 0;      // from the signal
  double capturedSeconds = 0;  // from "started" to the signal
};

// Frames read at half the audio rate until the stream ends.
std::string readAtHalfRate(int fd) {
  std::string data;
  const auto start = Clock::now();
  char buffer[1600];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buffer, static_cast<size_t>(n));
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(data.size()) / (kAudioBytesPerSecond / 2))));
  }
}

void take(Delivery& delivery, std::string_view stream) {
  const auto frames = parseFrames(stream);
  size_t whole = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& frame = frames[i];
    whole += 5 + frame.payload.size();
    if (frame.isJSON()) {
      delivery.events.push_back(frame.json());
      continue;
    }
    delivery.audioBytes += frame.payload.size();
    const bool shortBeforeTheEnd =
        i + 2 == frames.size() && frame.payload.size() < kAudioFrameBytes;
    if (frame.payload.size() != kAudioFrameBytes && !shortBeforeTheEnd) ++delivery.malformedAudio;
  }
  delivery.streamEndsWithAFrame = whole == stream.size();
}

Delivery deliver(const Parent& parent, const std::string& runtime, std::latch& behind) {
  Delivery delivery;
  HelperRun run("capture", {"--bundles", "zoom"}, AudioServer{kPipeWire, runtime});
  delivery.ready = run.ready();
  auto started = run.nextEvent();
  const auto startedAt = Clock::now();
  if (!delivery.ready || !started) {
    behind.count_down();
    return delivery;
  }
  delivery.events.push_back(*started);
  delivery.heard = run.hear(1.0);
  delivery.audioBytes = run.audio().size() * 2;
  for (const auto& event : run.waitingEvents())
    delivery.events.push_back(event);
  std::string rest;
  std::thread reader;
  behind.count_down();
  if (parent.halfRateFor > 0) {
    reader = std::thread([&] { rest = readAtHalfRate(run.socket()); });
    std::this_thread::sleep_for(std::chrono::duration<double>(parent.halfRateFor));
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(parent.pause));
  }
  delivery.capturedSeconds = secondsSince(startedAt);
  const auto signalledAt = Clock::now();
  run.child().signal(SIGTERM);
  // No reading here, unless at half the rate: the parent pauses 3 s more.
  delivery.exit = run.child().wait(seconds(3));
  delivery.exitSeconds = secondsSince(signalledAt);
  if (reader.joinable()) {
    reader.join();
  } else {
    rest = readBytes(run.socket(), SIZE_MAX, seconds(20));
  }
  take(delivery, rest);
  return delivery;
}

using DeliveryOnPipeWire = SharedServerTest;

// The parents run side by side. While they are behind, a second matching application
// starts, so that a rebuild's "started" waits behind audio that they have not read.
TEST_F(DeliveryOnPipeWire, EveryEventReachesAParentThatFellBehind) {
  const Parent parents[] = {
      {"reading until the signal", 0, 0},
      {"paused 4 s", 4, 0},
      {"paused 10 s", 10, 0},
      {"paused 30 s", 30, 0},
      {"reading at half the rate", 0, 20},
  };
  constexpr size_t kParents = std::size(parents);
  // Both play longer than the longest pause; the second from a folder of its own, under
  // the same name.
  TempDir secondFolder;
  const auto start = [&](const fs::path& in, double frequency) {
    auto app = std::make_unique<FakeMeetingApp>(in, "zoom", StereoTone{frequency, 0.5, 0.5},
                                                runtime, AppLaunch{.seconds = 60});
    EXPECT_TRUE(pollUntil(
        [&] {
          const auto now = graph();
          return isPlaying(now, nodesOfProcess(now, app->pid()));
        },
        kEventTimeout));
    return app;
  };
  auto zoom = start(folder.path(), 1000);
  std::latch behind(kParents);
  std::vector<Delivery> deliveries(kParents);
  std::vector<std::thread> threads;
  threads.reserve(kParents);
  for (size_t i = 0; i < kParents; ++i) {
    threads.emplace_back([&, i] { deliveries[i] = deliver(parents[i], runtime, behind); });
  }
  behind.wait();
  auto second = start(secondFolder.path(), 700);
  for (auto& thread : threads)
    thread.join();

  for (size_t i = 0; i < kParents; ++i) {
    const Delivery& d = deliveries[i];
    SCOPED_TRACE(parents[i].what);
    ASSERT_TRUE(d.ready);
    ASSERT_FALSE(d.events.empty());
    EXPECT_TRUE(d.heard);
    EXPECT_EQ(d.exit.exitStatus, 0) << d.exit.err;
    EXPECT_LE(d.exitSeconds, 2.5);

    // "stopped" is the last frame, and every "started" that the helper sent came before it.
    EXPECT_TRUE(d.streamEndsWithAFrame);
    const Event& last = d.events.back();
    EXPECT_EQ(last.value("event", ""), "stopped");
    EXPECT_EQ(last.value("reason", ""), "SIGTERM");
    EXPECT_EQ(last.value("cleanup", Event()), cleanCleanup());
    EXPECT_EQ(d.events.front(), startedEvent("process", {zoom->pid()}));
    const auto started = std::count_if(d.events.begin(), d.events.end(), [](const Event& e) {
      return e.value("event", "") == "started";
    });
    EXPECT_EQ(static_cast<size_t>(started), count(d.exit.err, "] capture started: "));
    EXPECT_EQ(static_cast<size_t>(started) + 1, d.events.size()) << "an unexpected event";
    EXPECT_EQ(d.malformedAudio, 0u);

    // What was dropped is what the parent misses of the audio made until the signal
    // (less a rebuild's short gap).
    const int64_t dropped = last.value("dropped_audio_bytes", int64_t{0});
    const double accounted = static_cast<double>(d.audioBytes + dropped) / kAudioBytesPerSecond;
    EXPECT_NEAR(accounted, d.capturedSeconds - 0.35, 0.65)
        << d.audioBytes << " bytes heard, " << dropped << " dropped";
  }
  // The longer pauses saw the rebuild on the second application.
  EXPECT_GE(deliveries[3].events.size(), 3u);
}

}  // namespace
}  // namespace vaskerel::testing
