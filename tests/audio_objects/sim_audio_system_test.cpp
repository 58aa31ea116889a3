// The simulated audio server's own scripted behaviours, which the capture and detection
// tests rely on. What it does as every audio server does is in the backend contract suite
// (tests/backends/contract).
#include "support/sim_audio_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <numbers>

namespace vaskerel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

class SimAudioSystemTest : public ::testing::Test {
 protected:
  std::unique_ptr<AudioCapture> open(const CaptureTarget& target = {}) {
    auto capture = sim.openCapture(target);
    EXPECT_TRUE(capture.ok()) << "openCapture failed";
    return capture.ok() ? std::move(capture).value() : nullptr;
  }

  // A block that keeps every cycle's samples. The test's block may allocate; the
  // program's may not. Read them only after deliver() or a stop has returned.
  static CaptureCallback recorder(std::vector<std::vector<float>>& cycles) {
    return [&cycles](const CaptureChunk& chunk) {
      EXPECT_TRUE(chunk.interleaved());
      cycles.emplace_back(chunk.planes[0], chunk.planes[0] + chunk.frames * chunk.channels);
    };
  }

  static CaptureCallback counter(std::atomic<uint64_t>& calls) {
    return [&calls](const CaptureChunk&) { ++calls; };
  }

  SimAudioSystem sim;
};

TEST_F(SimAudioSystemTest, ClientsAreListedInIdOrderWithWhatTheyRun) {
  const uint64_t zoom = sim.addProcess({.pid = 4242,
                                        .appId = "us.zoom.xos",
                                        .output = true,
                                        .executablePath = "/opt/zoom/zoom",
                                        .shortName = "zoom"});
  const uint64_t browser = sim.addProcess({.pid = 77, .input = true});
  const uint64_t helper = sim.addProcess({.pid = 4242});
  EXPECT_EQ(zoom, 100u);
  EXPECT_EQ(browser, 101u);
  EXPECT_EQ(helper, 102u);

  sim.setRunning(browser, false, true);
  sim.removeProcess(helper);
  const auto listed = sim.processes();
  ASSERT_TRUE(listed.ok());
  EXPECT_THAT(*listed, ElementsAre(ServerProcess{zoom, 4242, "us.zoom.xos", false, true},
                                   ServerProcess{browser, 77, "", false, true}));
  EXPECT_EQ(sim.addProcess({.pid = 5}), 103u) << "an id is never reused";

  EXPECT_EQ(sim.processInfo().executablePath(4242), "/opt/zoom/zoom");
  EXPECT_EQ(sim.processInfo().shortName(4242), "zoom");
  EXPECT_EQ(sim.processInfo().executablePath(77), "");
}

TEST_F(SimAudioSystemTest, TheNoticeComesWhenAClientComesOrGoes) {
  int notices = 0;
  sim.setProcessNotice([&] { ++notices; });
  const uint64_t process = sim.addProcess({.pid = 10});
  EXPECT_EQ(notices, 1);
  sim.setRunning(process, false, true);
  EXPECT_EQ(notices, 1) << "a stream that starts is no new client";
  sim.removeProcess(process);
  EXPECT_EQ(notices, 2);
  (void)sim.processes();
  EXPECT_EQ(notices, 2) << "listing changes nothing";

  const auto token = std::make_shared<int>(0);
  sim.setProcessNotice([token] {});
  sim.setProcessNotice({});
  EXPECT_EQ(token.use_count(), 1) << "the replaced notice is still held";
  sim.addProcess({.pid = 11});
  EXPECT_EQ(notices, 2);
}

TEST_F(SimAudioSystemTest, ReplacingTheNoticeWaitsForARunningOne) {
  std::atomic<bool> entered = false;
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  sim.setProcessNotice([&, gone] {
    entered = true;
    entered.notify_all();
    gone.wait();
  });
  auto adding = std::async(std::launch::async, [&] { sim.addProcess({.pid = 10}); });
  entered.wait(false);
  auto replacing = std::async(std::launch::async, [&] { sim.setProcessNotice({}); });
  EXPECT_EQ(replacing.wait_for(20ms), std::future_status::timeout);
  go.set_value();
  replacing.get();
  adding.get();
}

TEST_F(SimAudioSystemTest, AHeldCallWaitsUntilReleasedWhileOtherCallsContinue) {
  const uint64_t client = sim.addProcess({.pid = 10});
  const auto slow = sim.hold({.operation = Operation::kOpenCapture});
  auto opened = std::async(std::launch::async, [&] { return sim.openCapture({{client}}); });
  ASSERT_TRUE(sim.waitUntilHeld(slow));
  EXPECT_EQ(opened.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(sim.processes().ok());
  EXPECT_EQ(sim.openCaptures(), 0u);

  sim.release(slow);
  auto capture = opened.get();
  ASSERT_TRUE(capture.ok());
  EXPECT_EQ(sim.openCaptures(), 1u);
  EXPECT_THAT(sim.calls(),
              ElementsAre(Call{Operation::kOpenCapture, 1}, Call{Operation::kProcesses}));
}

TEST_F(SimAudioSystemTest, AHoldWithALengthLetsItsCallGoByItself) {
  const auto capture = open();
  const auto slow = sim.hold({.operation = Operation::kStart}, Times::kOnce, 20ms);
  EXPECT_EQ(capture->start([](const CaptureChunk&) {}), kAudioOK);
  EXPECT_TRUE(sim.waitUntilHeld(slow, 0ms));
}

TEST_F(SimAudioSystemTest, AHoldAppliesToTheCallsItMatches) {
  const auto first = open();
  const auto second = open();
  // Only the next stop of the second capture waits: the first one's goes on, and so
  // does the second one's next stop while the held one still waits.
  ASSERT_EQ(first->start([](const CaptureChunk&) {}), kAudioOK);
  ASSERT_EQ(second->start([](const CaptureChunk&) {}), kAudioOK);
  const auto held = sim.hold({.operation = Operation::kStop, .capture = 2}, Times::kOnce);
  EXPECT_EQ(first->stop(), kAudioOK);
  auto stopping = std::async(std::launch::async, [&] { return second->stop(); });
  ASSERT_TRUE(sim.waitUntilHeld(held));
  EXPECT_EQ(sim.runningCaptures(), 1u) << "a held stop has not stopped yet";
  EXPECT_EQ(second->stop(), kAudioOK);
  EXPECT_EQ(sim.runningCaptures(), 0u);
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);
  sim.release(held);
  EXPECT_EQ(stopping.get(), kAudioOK);
}

TEST_F(SimAudioSystemTest, ScriptedFailuresApplyOnceOrUntilCleared) {
  sim.fail({.operation = Operation::kOpenCapture}, kAudioNotRunning, Times::kOnce);
  const auto refused = sim.openCapture({{100, 101}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AudioError{kAudioNotRunning});
  EXPECT_EQ(sim.openCaptures(), 0u);
  EXPECT_EQ(sim.lastTarget()->processes, (std::vector<uint64_t>{100, 101}));

  const auto first = open();
  const auto second = open();
  sim.fail({.operation = Operation::kStart, .capture = 1}, kAudioNotReady);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(first->start([](const CaptureChunk&) {}), kAudioNotReady);
  EXPECT_EQ(second->start([](const CaptureChunk&) {}), kAudioOK);
  EXPECT_EQ(sim.runningCaptures(), 1u) << "a failed start starts nothing";
  sim.clearFailures();
  EXPECT_EQ(first->start([](const CaptureChunk&) {}), kAudioOK);

  // A failed stop stops all the same: when stop() returns the block does not run.
  sim.fail({.operation = Operation::kStop}, kAudioNotRunning, Times::kOnce);
  EXPECT_EQ(first->stop(), kAudioNotRunning);
  EXPECT_EQ(sim.runningCaptures(), 1u);
  EXPECT_EQ(second->stop(), kAudioOK);
  EXPECT_EQ(sim.runningCaptures(), 0u);

  sim.fail({}, kAudioFailed, Times::kOnce);
  const auto failed = sim.processes();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), AudioError{kAudioFailed});
  EXPECT_TRUE(sim.processes().ok());

  // The numbers of captures follow the opens that succeeded.
  EXPECT_THAT(sim.calls(), ::testing::Contains(Call{Operation::kOpenCapture, 1}).Times(2));
}

TEST_F(SimAudioSystemTest, AFailedCloseStillStopsAndReleasesTheCapture) {
  const auto capture = open();
  std::vector<std::vector<float>> cycles;
  const auto token = std::make_shared<int>(0);
  auto block = recorder(cycles);
  ASSERT_EQ(capture->start([block, token](const CaptureChunk& chunk) { block(chunk); }), kAudioOK);
  ASSERT_TRUE(sim.deliver(1));

  sim.fail({.operation = Operation::kClose}, kAudioNotReady, Times::kOnce);
  const AudioCapture::Closed closed = capture->close();
  EXPECT_EQ(closed.status, kAudioNotReady);
  EXPECT_FALSE(closed.removed);
  EXPECT_EQ(sim.openCaptures(), 0u);
  EXPECT_EQ(sim.runningCaptures(), 0u);
  EXPECT_EQ(token.use_count(), 1) << "the closed capture still holds its block";
  EXPECT_EQ(capture->start([](const CaptureChunk&) {}), kAudioIllegal);
  EXPECT_FALSE(sim.deliver(1, 20ms));
  EXPECT_EQ(cycles.size(), 1u);
}

TEST_F(SimAudioSystemTest, AccessAnswersWhatWasSetAndCannotFail) {
  EXPECT_EQ(sim.access(), AudioSystem::Access::kGranted);
  sim.setAccess(AudioSystem::Access::kDenied);
  sim.fail({}, kAudioFailed, Times::kOnce);
  EXPECT_EQ(sim.access(), AudioSystem::Access::kDenied);
  EXPECT_FALSE(sim.processes().ok()) << "access() took the failure meant for another call";

  sim.setAccess(AudioSystem::Access::kUnreachable);
  const auto slow = sim.hold({.operation = Operation::kAccess});
  auto asked = std::async(std::launch::async, [&] { return sim.access(); });
  ASSERT_TRUE(sim.waitUntilHeld(slow));
  sim.release(slow);
  EXPECT_EQ(asked.get(), AudioSystem::Access::kUnreachable);
  EXPECT_THAT(sim.calls(), ElementsAre(Call{Operation::kAccess}, Call{Operation::kAccess},
                                       Call{Operation::kProcesses}, Call{Operation::kAccess}));
}

TEST_F(SimAudioSystemTest, ACaptureKeepsTheFormatItWasOpenedWith) {
  const auto stereo = open({{sim.addProcess({.pid = 10})}});
  sim.setFormat(SimAudioSystem::floatFormat(44100.0, 6));
  const auto surround = open({});
  sim.setFormat({.rate = 16000.0, .channels = 1, .bitsPerSample = 16, .isFloat = false});
  EXPECT_EQ(stereo->format(), SimAudioSystem::floatFormat(48000.0, 2));
  EXPECT_EQ(surround->format(), SimAudioSystem::floatFormat(44100.0, 6));
  EXPECT_THAT(sim.lastTarget(), ::testing::Optional(Field(&CaptureTarget::processes, IsEmpty())));
  EXPECT_EQ(sim.calls().size(), 2u) << "format() is no call to the server";
}

// Beyond what every server refuses: a stop of a capture that does not run succeeds, and
// one after the close is refused.
TEST_F(SimAudioSystemTest, StopsOutOfOrder) {
  auto capture = open();
  EXPECT_EQ(capture->stop(), kAudioOK) << "stopping a capture that does not run";
  ASSERT_EQ(capture->start([](const CaptureChunk&) {}), kAudioOK);
  EXPECT_TRUE(capture->close().removed);
  EXPECT_EQ(capture->stop(), kAudioIllegal);
  sim.clearCalls();
  capture.reset();
  EXPECT_THAT(sim.calls(), IsEmpty()) << "destroying a closed capture closes nothing";
}

TEST_F(SimAudioSystemTest, DestroyingACaptureClosesIt) {
  auto capture = open();
  std::atomic<uint64_t> calls = 0;
  ASSERT_EQ(capture->start(counter(calls)), kAudioOK);
  ASSERT_TRUE(sim.deliver(1));
  capture.reset();
  EXPECT_EQ(sim.openCaptures(), 0u);
  EXPECT_THAT(sim.calls(), ElementsAre(Call{Operation::kOpenCapture, 1}, Call{Operation::kStart, 1},
                                       Call{Operation::kClose, 1}));
}

TEST_F(SimAudioSystemTest, TheIOThreadDeliversTheChosenContentInTheCapturesChannels) {
  sim.setFormat(SimAudioSystem::floatFormat(44100.0, 3));
  const IOSine sine{{{441.0, 0.5f}, {1000.0, 0.25f}}};
  const struct {
    IOContent content;
    std::function<double(uint32_t channel, uint64_t frame)> expected;
  } cases[] = {
      {IOSilence{}, [](uint32_t, uint64_t) { return 0.0; }},
      {IOConstant{-0.5f}, [](uint32_t, uint64_t) { return -0.5; }},
      {sine,
       [&](uint32_t channel, uint64_t frame) {
         if (channel >= sine.tones.size()) return 0.0;
         const Tone& tone = sine.tones[channel];
         return tone.amplitude * std::sin(2 * std::numbers::pi * tone.frequency *
                                          static_cast<double>(frame) / 44100.0);
       }},
  };
  for (const auto& c : cases) {
    const auto capture = open();
    std::vector<std::vector<float>> cycles;
    ASSERT_EQ(capture->start(recorder(cycles)), kAudioOK);
    sim.setIO({.framesPerCallback = 100, .content = c.content});
    ASSERT_TRUE(sim.deliver(3));
    ASSERT_EQ(capture->close().status, kAudioOK);

    ASSERT_EQ(cycles.size(), 3u);
    for (size_t i = 0; i < cycles.size(); ++i) {
      ASSERT_EQ(cycles[i].size(), 300u);
      for (uint64_t frame = 0; frame < 100; ++frame) {
        for (uint32_t channel = 0; channel < 3; ++channel) {
          // Frames count on across cycles: the sine has no seams.
          ASSERT_NEAR(cycles[i][frame * 3 + channel], c.expected(channel, i * 100 + frame), 1e-6)
              << "cycle " << i << " frame " << frame << " channel " << channel;
        }
      }
    }
  }
}

TEST_F(SimAudioSystemTest, RealTimePacingFollowsTheCapturesRate) {
  // 96 frames at 9600 Hz: a cycle every 10 ms, so the eleventh comes 100 ms after the
  // first at the earliest. A simulation that ignored the capture's rate would be early.
  sim.setFormat(SimAudioSystem::floatFormat(9600.0, 1));
  sim.setIO({.framesPerCallback = 96, .content = IOConstant{0.5f}, .pacing = IOPacing::kRealTime});
  const auto capture = open();
  std::atomic<uint64_t> calls = 0;
  std::atomic<bool> wrong = false;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(capture->start([&](const CaptureChunk& chunk) {
    if (chunk.frames * chunk.channels != 96 || chunk.planes[0][0] != 0.5f) wrong = true;
    ++calls;
  }),
            kAudioOK);
  ASSERT_TRUE(sim.waitForCallbacks(11));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_EQ(capture->stop(), kAudioOK);
  EXPECT_FALSE(wrong);
}

TEST_F(SimAudioSystemTest, DrivenDeliveryRunsExactlyTheCyclesAskedForAndNoneWhenStopped) {
  const auto first = open();
  const auto second = open();
  std::vector<std::vector<float>> firstCycles;
  std::vector<std::vector<float>> secondCycles;
  EXPECT_FALSE(sim.deliver(1, 20ms)) << "nothing started";
  ASSERT_EQ(first->start(recorder(firstCycles)), kAudioOK);
  ASSERT_EQ(second->start(recorder(secondCycles)), kAudioOK);
  ASSERT_TRUE(sim.deliver(5));
  EXPECT_EQ(firstCycles.size(), 5u);
  EXPECT_EQ(secondCycles.size(), 5u);
  EXPECT_EQ(sim.callbacksDelivered(), 10u);

  sim.setIO({.content = IONoCallbacks{}});
  EXPECT_FALSE(sim.deliver(1, 20ms));
  EXPECT_EQ(sim.runningCaptures(), 2u) << "they run, but get no audio";
  sim.setIO({});
  ASSERT_EQ(second->stop(), kAudioOK);
  ASSERT_TRUE(sim.deliver(1));
  ASSERT_EQ(first->stop(), kAudioOK);
  EXPECT_FALSE(sim.deliver(1, 20ms));
  ASSERT_EQ(first->start(recorder(firstCycles)), kAudioOK);
  ASSERT_TRUE(sim.deliver(1));
  EXPECT_EQ(firstCycles.size(), 7u);
  EXPECT_EQ(secondCycles.size(), 5u);
}

// The block of one capture is in a call when the test stops it; a second capture keeps
// the IO thread busy after that.
class StopWhileInsideTest : public SimAudioSystemTest,
                            public ::testing::WithParamInterface<bool /*close*/> {};

TEST_P(StopWhileInsideTest, ReturnsOnlyOnceTheBlockCannotRun) {
  const bool closing = GetParam();
  sim.setIO({.framesPerCallback = 48, .pacing = IOPacing::kRealTime});
  const auto stopped = open();
  // When armed, the next call of the block waits inside until the test is stopping the
  // capture, and stays a little longer: a stop that does not wait for it returns while
  // it still runs.
  std::atomic<bool> armed = false;
  std::atomic<bool> entered = false;
  std::atomic<bool> stopping = false;
  std::atomic<bool> inside = false;
  std::atomic<bool> stopReturned = false;
  std::atomic<uint64_t> callsAfterStop = 0;
  const auto token = std::make_shared<int>(0);
  const CaptureCallback block = [&, token](const CaptureChunk&) {
    inside = true;
    if (stopReturned) ++callsAfterStop;
    if (armed.exchange(false)) {
      entered = true;
      entered.notify_all();
      const auto limit = std::chrono::steady_clock::now() + 5s;
      while (!stopping && std::chrono::steady_clock::now() < limit) {
      }
      const auto until = std::chrono::steady_clock::now() + 2ms;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    inside = false;
  };
  ASSERT_EQ(stopped->start(block), kAudioOK);

  for (int round = 0; round < 5; ++round) {
    entered = false;
    stopping = false;
    armed = true;
    entered.wait(false);
    stopping = true;
    if (closing && round == 4) {
      EXPECT_EQ(stopped->close().status, kAudioOK);
    } else {
      EXPECT_EQ(stopped->stop(), kAudioOK);
    }
    EXPECT_FALSE(inside);
    stopReturned = true;
    const auto other = open();
    ASSERT_EQ(other->start([](const CaptureChunk&) {}), kAudioOK);
    ASSERT_TRUE(sim.waitForCallbacks(sim.callbacksDelivered() + 5));
    ASSERT_EQ(other->close().status, kAudioOK);
    EXPECT_EQ(callsAfterStop, 0u);
    stopReturned = false;
    if (round < 4) {
      ASSERT_EQ(stopped->start(block), kAudioOK);
    }
  }
  // The test's own copy and nothing else: the capture let go of the block it ran.
  EXPECT_EQ(token.use_count(), 2);
}

INSTANTIATE_TEST_SUITE_P(StopAndClose, StopWhileInsideTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Close" : "Stop"; });

TEST_F(SimAudioSystemTest, RecordsEveryCallInOrder) {
  sim.addProcess({.pid = 10});
  const auto first = open({{100}});
  const auto second = open();
  EXPECT_EQ(second->start([](const CaptureChunk&) {}), kAudioOK);
  (void)sim.access();
  EXPECT_EQ(second->stop(), kAudioOK);
  (void)sim.processes();
  EXPECT_TRUE(first->close().removed);
  EXPECT_THAT(sim.calls(), ElementsAre(Call{Operation::kOpenCapture, 1},
                                       Call{Operation::kOpenCapture, 2}, Call{Operation::kStart, 2},
                                       Call{Operation::kAccess}, Call{Operation::kStop, 2},
                                       Call{Operation::kProcesses}, Call{Operation::kClose, 1}));
  sim.clearCalls();
  EXPECT_THAT(sim.calls(), IsEmpty());
  EXPECT_EQ(::testing::PrintToString(Call{Operation::kStop, 2}), "stop(capture 2)");
}

// Under ThreadSanitizer: scripting, listing, captures and IO at once.
TEST_F(SimAudioSystemTest, ServesSeveralThreadsAtOnce) {
  sim.setIO({.framesPerCallback = 32, .pacing = IOPacing::kRealTime});
  std::atomic<uint64_t> notices = 0;
  sim.setProcessNotice([&] { ++notices; });
  std::atomic<bool> done = false;
  std::thread scripter([&] {
    for (int i = 0; i < 200; ++i) {
      const uint64_t process = sim.addProcess({.pid = 100 + i, .output = true});
      sim.setRunning(process, true, i % 2 == 0);
      if (i % 3 == 0) sim.removeProcess(process);
    }
    done = true;
  });
  std::thread lister([&] {
    while (!done)
      EXPECT_TRUE(sim.processes().ok());
  });
  std::atomic<uint64_t> samples = 0;
  for (int i = 0; i < 20; ++i) {
    const auto capture = open();
    ASSERT_EQ(capture->start(
                  [&](const CaptureChunk& chunk) { samples += chunk.frames * chunk.channels; }),
              kAudioOK);
    ASSERT_TRUE(sim.waitForCallbacks(sim.callbacksDelivered() + 1));
    EXPECT_EQ(capture->stop(), kAudioOK);
    EXPECT_TRUE(capture->close().removed);
  }
  scripter.join();
  lister.join();
  EXPECT_GT(samples, 0u);
  EXPECT_EQ(sim.openCaptures(), 0u);
  EXPECT_EQ(notices, 200u + 67u);  // one for each client that came or went
  const auto listed = sim.processes();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 200u - 67u);
}

}  // namespace
}  // namespace vaskerel::testing
