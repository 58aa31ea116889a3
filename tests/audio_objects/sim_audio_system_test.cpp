// The simulated audio system's own scripted behaviours, which the capture and detection
// tests rely on.
#include "support/sim_audio_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <numbers>

#include "audio_objects/process_catalog.h"
#include "audio_objects/properties.h"

namespace vaskerel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

struct Device {
  AudioObjectID tap = kAudioObjectUnknown;
  AudioObjectID aggregate = kAudioObjectUnknown;
};

// One IO cycle as a block saw it.
struct Cycle {
  double sampleTime = 0;
  std::vector<uint32_t> bufferChannels;
  std::vector<std::vector<float>> samples;
};

class SimAudioSystemTest : public ::testing::Test {
 protected:
  Device createDevice() {
    TapDescription tapDescription;
    tapDescription.uuid = "SIM-TAP-" + std::to_string(++devices_);
    Device device;
    EXPECT_EQ(sim.createProcessTap(tapDescription, &device.tap), kAudioHardwareNoError);
    AggregateDescription description;
    description.uid = "sim.aggregate." + std::to_string(devices_);
    description.taps = {{tapDescription.uuid, true}};
    EXPECT_EQ(sim.createAggregateDevice(description, &device.aggregate), kAudioHardwareNoError);
    return device;
  }

  AudioDeviceIOProcID startIO(const Device& device, AudioDeviceIOBlock block) {
    AudioDeviceIOProcID proc = 0;
    EXPECT_EQ(sim.createIOProcIDWithBlock(&proc, device.aggregate, std::move(block)),
              kAudioHardwareNoError);
    EXPECT_EQ(sim.deviceStart(device.aggregate, proc), kAudioHardwareNoError);
    return proc;
  }

  // A block that records every cycle (the test's block may allocate; the program's may not).
  AudioDeviceIOBlock recorder(std::vector<Cycle>& cycles) {
    return [&cycles](const AudioTimeStamp& now, const AudioBufferList& input, const AudioTimeStamp&,
                     AudioBufferList& output, const AudioTimeStamp&) {
      Cycle cycle{now.mSampleTime, {}, {}};
      for (uint32_t b = 0; b < input.mNumberBuffers; ++b) {
        const AudioBuffer& buffer = input.mBuffers[b];
        const auto* data = static_cast<const float*>(buffer.mData);
        cycle.bufferChannels.push_back(buffer.mNumberChannels);
        cycle.samples.emplace_back(data, data + buffer.mDataByteSize / sizeof(float));
      }
      EXPECT_EQ(output.mNumberBuffers, 0u);
      cycles.push_back(std::move(cycle));
    };
  }

  std::vector<AudioObjectID> listed(uint32_t selector) {
    const auto list = readObjectList(sim, kAudioObjectSystemObject, selector);
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<AudioObjectID>{};
  }

  SimAudioSystem sim;

 private:
  int devices_ = 0;
};

TEST_F(SimAudioSystemTest, AHeldCallWaitsUntilReleasedWhileOtherCallsGoOn) {
  const Device device = createDevice();
  const auto prompt = sim.hold({.operation = Operation::kCreateIOProcID});
  auto created = std::async(std::launch::async, [&] {
    AudioDeviceIOProcID proc = 0;
    const OSStatus status = sim.createIOProcIDWithBlock(&proc, device.aggregate, [](auto&&...) {});
    return std::pair(status, proc);
  });
  ASSERT_TRUE(sim.waitUntilHeld(prompt));
  EXPECT_EQ(created.wait_for(0s), std::future_status::timeout);
  EXPECT_THAT(listed(kAudioHardwarePropertyDevices), Contains(device.aggregate));

  sim.release(prompt);
  const auto [status, proc] = created.get();
  EXPECT_EQ(status, kAudioHardwareNoError);
  EXPECT_NE(proc, 0u);
}

TEST_F(SimAudioSystemTest, AHoldWithALengthLetsItsCallGoByItself) {
  const Device device = createDevice();
  const auto slow = sim.hold({.operation = Operation::kDeviceStart}, Times::kOnce, 20ms);
  AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(sim.createIOProcIDWithBlock(&proc, device.aggregate, [](auto&&...) {}),
            kAudioHardwareNoError);
  EXPECT_EQ(sim.deviceStart(device.aggregate, proc), kAudioHardwareNoError);
  EXPECT_TRUE(sim.waitUntilHeld(slow, 0ms));
}

TEST_F(SimAudioSystemTest, ScriptedOutcomesApplyOnceOrUntilCleared) {
  TapDescription description;
  description.uuid = "SIM-TAP";
  AudioObjectID tap = kAudioObjectUnknown;
  sim.fail({.operation = Operation::kCreateProcessTap}, kAudioHardwareUnspecifiedError,
           Times::kOnce);
  EXPECT_EQ(sim.createProcessTap(description, &tap), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(tap, kAudioObjectUnknown);
  sim.succeedWithoutID(Operation::kCreateProcessTap, Times::kOnce);
  EXPECT_EQ(sim.createProcessTap(description, &tap), kAudioHardwareNoError);
  EXPECT_EQ(tap, kAudioObjectUnknown);
  EXPECT_EQ(sim.createProcessTap(description, &tap), kAudioHardwareNoError);
  EXPECT_NE(tap, kAudioObjectUnknown);

  sim.fail({.object = tap, .selector = kAudioTapPropertyFormat}, kAudioHardwareNotReadyError);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(readScalar(sim, tap, kAudioTapPropertyFormat, AudioStreamBasicDescription{}));
  }
  sim.clearFailures();
  EXPECT_TRUE(readScalar(sim, tap, kAudioTapPropertyFormat, AudioStreamBasicDescription{}));
  EXPECT_EQ(sim.lastTapDescription(), description);
}

TEST_F(SimAudioSystemTest, AggregateDevicesNeedTheirTapAndOutputDeviceToExist) {
  sim.setTapFormat(SimAudioSystem::floatFormat(96000.0, 2));
  const Device device = createDevice();
  EXPECT_EQ(readScalar(sim, device.aggregate, kAudioDevicePropertyNominalSampleRate, 0.0).value(),
            96000.0);
  sim.setAggregateRate(44100.0);
  EXPECT_EQ(readScalar(sim, device.aggregate, kAudioDevicePropertyNominalSampleRate, 0.0).value(),
            44100.0);
  EXPECT_EQ(readString(sim, device.tap, kAudioTapPropertyUID), "SIM-TAP-1");

  AggregateDescription description;
  description.uid = "sim.aggregate.unknown-tap";
  description.taps = {{"NO-SUCH-TAP", true}};
  AudioObjectID aggregate = kAudioObjectUnknown;
  EXPECT_EQ(sim.createAggregateDevice(description, &aggregate), kAudioHardwareBadObjectError);

  description.uid = "sim.aggregate.with-output";
  description.taps = {{"SIM-TAP-1", true}};
  const AudioObjectID output = sim.defaultOutputDevice();
  const auto outputUID = readString(sim, output, kAudioDevicePropertyDeviceUID);
  ASSERT_TRUE(outputUID);
  description.subdevices = {*outputUID};
  description.mainSubdevice = *outputUID;
  EXPECT_EQ(sim.createAggregateDevice(description, &aggregate), kAudioHardwareNoError);

  sim.removeDefaultOutputDevice();
  EXPECT_EQ(readScalar<AudioObjectID>(sim, kAudioObjectSystemObject,
                                      kAudioHardwarePropertyDefaultSystemOutputDevice, 7)
                .value(),
            kAudioObjectUnknown);
  EXPECT_THAT(listed(kAudioHardwarePropertyDevices), Not(Contains(output)));
  EXPECT_EQ(sim.createAggregateDevice(description, &aggregate), kAudioHardwareBadDeviceError);
  EXPECT_EQ(sim.aggregateDescriptions().size(), 4u);
  EXPECT_EQ(sim.aggregateDescriptions().back(), description);
}

TEST_F(SimAudioSystemTest, DestroyedObjectsLeaveTheirListsAsScripted) {
  Device device = createDevice();
  ASSERT_EQ(sim.destroyAggregateDevice(device.aggregate), kAudioHardwareNoError);
  ASSERT_EQ(sim.destroyProcessTap(device.tap), kAudioHardwareNoError);
  EXPECT_THAT(listed(kAudioHardwarePropertyDevices), Not(Contains(device.aggregate)));
  EXPECT_THAT(listed(kAudioHardwarePropertyTapList), Not(Contains(device.tap)));

  sim.unlistOnlyWhenTold();
  device = createDevice();
  ASSERT_EQ(sim.destroyProcessTap(device.tap), kAudioHardwareNoError);
  EXPECT_THAT(listed(kAudioHardwarePropertyTapList), Contains(device.tap));
  EXPECT_FALSE(readScalar(sim, device.tap, kAudioTapPropertyFormat, AudioStreamBasicDescription{}));
  sim.unlist(device.tap);
  EXPECT_THAT(listed(kAudioHardwarePropertyTapList), Not(Contains(device.tap)));

  sim.unlistAfter(30ms);
  const auto destroyed = std::chrono::steady_clock::now();
  ASSERT_EQ(sim.destroyAggregateDevice(device.aggregate), kAudioHardwareNoError);
  while (std::chrono::steady_clock::now() - destroyed < 10s) {
    const auto devices = listed(kAudioHardwarePropertyDevices);
    if (std::find(devices.begin(), devices.end(), device.aggregate) == devices.end()) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_THAT(listed(kAudioHardwarePropertyDevices), Not(Contains(device.aggregate)));
  EXPECT_GE(std::chrono::steady_clock::now() - destroyed, 30ms);
  EXPECT_EQ(sim.liveAggregates() + sim.liveTaps(), 0u);
}

TEST_F(SimAudioSystemTest, TheIOThreadDeliversTheChosenLayout) {
  sim.setTapFormat(SimAudioSystem::floatFormat(48000.0, 2));
  using Kind = IOLayout::Kind;
  const struct {
    IOLayout layout;
    std::vector<uint32_t> bufferChannels;
  } cases[] = {
      {{}, {2}},
      {{.kind = Kind::kInterleaved, .channels = 4}, {4}},
      {{.kind = Kind::kSeparate}, {1, 1}},
      {{.kind = Kind::kInterleaved, .leadingBuffers = 2}, {1, 1, 2}},
      {{.kind = Kind::kSeparate, .channels = 3, .leadingBuffers = 1, .leadingValue = -7.0f},
       {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    const Device device = createDevice();
    std::vector<Cycle> cycles;
    const AudioDeviceIOProcID proc = startIO(device, recorder(cycles));
    sim.setIO({.layout = c.layout, .framesPerCallback = 16, .content = IOConstant{0.25f}});
    ASSERT_TRUE(sim.deliver(2));
    ASSERT_EQ(sim.destroyIOProcID(device.aggregate, proc), kAudioHardwareNoError);

    ASSERT_EQ(cycles.size(), 2u);
    const Cycle& cycle = cycles[1];
    EXPECT_EQ(cycle.sampleTime, 16.0);
    EXPECT_EQ(cycle.bufferChannels, c.bufferChannels);
    for (size_t b = 0; b < cycle.samples.size(); ++b) {
      const bool leading = b < c.layout.leadingBuffers;
      EXPECT_EQ(cycle.samples[b].size(), 16u * cycle.bufferChannels[b]);
      for (float sample : cycle.samples[b]) {
        ASSERT_EQ(sample, leading ? c.layout.leadingValue : 0.25f) << "buffer " << b;
      }
    }
  }
}

TEST_F(SimAudioSystemTest, TheIOThreadDeliversTheChosenContentAtTheDevicesRate) {
  sim.setTapFormat(SimAudioSystem::floatFormat(48000.0, 3));
  sim.setAggregateRate(44100.0);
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
    const Device device = createDevice();
    std::vector<Cycle> cycles;
    const AudioDeviceIOProcID proc = startIO(device, recorder(cycles));
    sim.setIO({.framesPerCallback = 100, .content = c.content});
    ASSERT_TRUE(sim.deliver(3));
    ASSERT_EQ(sim.destroyIOProcID(device.aggregate, proc), kAudioHardwareNoError);

    ASSERT_EQ(cycles.size(), 3u);
    for (size_t i = 0; i < cycles.size(); ++i) {
      const std::vector<float>& interleaved = cycles[i].samples.at(0);
      ASSERT_EQ(interleaved.size(), 300u);
      for (uint64_t frame = 0; frame < 100; ++frame) {
        for (uint32_t channel = 0; channel < 3; ++channel) {
          // Frames count on across cycles: the sine has no seams.
          ASSERT_NEAR(interleaved[frame * 3 + channel], c.expected(channel, i * 100 + frame), 1e-6)
              << "cycle " << i << " frame " << frame << " channel " << channel;
        }
      }
    }
  }
}

TEST_F(SimAudioSystemTest, DrivenDeliveryRunsExactlyTheCyclesAskedForAndNoneWhenStopped) {
  const Device device = createDevice();
  std::vector<Cycle> cycles;
  const AudioDeviceIOProcID proc = startIO(device, recorder(cycles));
  ASSERT_TRUE(sim.deliver(5));
  EXPECT_EQ(cycles.size(), 5u);
  EXPECT_EQ(sim.callbacksDelivered(), 5u);

  sim.setIO({.content = IONoCallbacks{}});
  EXPECT_FALSE(sim.deliver(1, 20ms));
  sim.setIO({});
  ASSERT_EQ(sim.deviceStop(device.aggregate, proc), kAudioHardwareNoError);
  EXPECT_FALSE(sim.deliver(1, 20ms));
  ASSERT_EQ(sim.deviceStart(device.aggregate, proc), kAudioHardwareNoError);
  ASSERT_TRUE(sim.deliver(1));
  EXPECT_EQ(cycles.size(), 6u);
}

TEST_F(SimAudioSystemTest, StopAndDestroyReturnOnlyOnceTheBlockCannotRun) {
  sim.setIO({.framesPerCallback = 48, .pacing = IOPacing::kRealTime});
  const Device stopped = createDevice();
  // When armed, the next call of the block waits inside until the test is stopping the
  // device, and stays a little longer: a stop that does not wait for it returns while it
  // still runs.
  std::atomic<bool> armed = false;
  std::atomic<bool> entered = false;
  std::atomic<bool> stopping = false;
  std::atomic<bool> inside = false;
  std::atomic<bool> stopReturned = false;
  std::atomic<uint64_t> callsAfterStop = 0;
  const auto token = std::make_shared<int>(0);
  const AudioDeviceIOProcID proc = startIO(stopped, [&, token](auto&&...) {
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
  });
  const auto stopWhileInside = [&](const std::function<OSStatus()>& stop) {
    entered = false;
    stopping = false;
    armed = true;
    entered.wait(false);
    stopping = true;
    EXPECT_EQ(stop(), kAudioHardwareNoError);
    EXPECT_FALSE(inside);
  };

  for (int round = 0; round < 5; ++round) {
    stopWhileInside([&] { return sim.deviceStop(stopped.aggregate, proc); });
    stopReturned = true;
    // A second device keeps the IO thread busy; the stopped one must get nothing meanwhile.
    const Device other = createDevice();
    startIO(other, [](auto&&...) {});
    ASSERT_TRUE(sim.waitForCallbacks(sim.callbacksDelivered() + 5));
    ASSERT_EQ(sim.destroyAggregateDevice(other.aggregate), kAudioHardwareNoError);
    EXPECT_EQ(callsAfterStop, 0u);
    stopReturned = false;
    ASSERT_EQ(sim.deviceStart(stopped.aggregate, proc), kAudioHardwareNoError);
  }

  stopWhileInside([&] { return sim.destroyIOProcID(stopped.aggregate, proc); });
  EXPECT_EQ(token.use_count(), 1) << "the destroyed IO procedure still holds its block";
}

TEST_F(SimAudioSystemTest, RecordsEveryCallInOrder) {
  const Device device = createDevice();
  const AudioDeviceIOProcID proc = startIO(device, [](auto&&...) {});
  sim.clearCalls();
  EXPECT_EQ(sim.deviceStop(device.aggregate, proc), kAudioHardwareNoError);
  EXPECT_EQ(sim.destroyIOProcID(device.aggregate, proc), kAudioHardwareNoError);
  EXPECT_EQ(sim.destroyAggregateDevice(device.aggregate), kAudioHardwareNoError);
  (void)readObjectList(sim, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  EXPECT_EQ(sim.destroyProcessTap(device.tap), kAudioHardwareNoError);
  EXPECT_THAT(sim.calls(),
              ElementsAre(Call{Operation::kDeviceStop, device.aggregate},
                          Call{Operation::kDestroyIOProcID, device.aggregate},
                          Call{Operation::kDestroyAggregateDevice, device.aggregate},
                          Call{Operation::kGetPropertyDataSize, kAudioObjectSystemObject,
                               kAudioHardwarePropertyDevices},
                          Call{Operation::kGetPropertyData, kAudioObjectSystemObject,
                               kAudioHardwarePropertyDevices},
                          Call{Operation::kDestroyProcessTap, device.tap}));
}

// Under ThreadSanitizer: scripting, listing, building and IO at once.
TEST_F(SimAudioSystemTest, ServesSeveralThreadsAtOnce) {
  sim.setIO({.framesPerCallback = 32, .pacing = IOPacing::kRealTime});
  std::atomic<bool> done = false;
  std::thread scripter([&] {
    for (int i = 0; i < 200; ++i) {
      const AudioObjectID process = sim.addProcess({.pid = 100 + i, .output = true});
      sim.setRunning(process, true, i % 2 == 0);
      if (i % 3 == 0) sim.removeProcess(process);
    }
    done = true;
  });
  std::thread lister([&] {
    ProcessCatalog catalog(sim, sim.processInfo());
    while (!done)
      EXPECT_TRUE(catalog.list(true).ok());
  });
  std::atomic<uint64_t> samples = 0;
  for (int i = 0; i < 20; ++i) {
    const Device device = createDevice();
    const AudioDeviceIOProcID proc =
        startIO(device, [&](auto&, const AudioBufferList& input, auto&...) {
          samples += input.mBuffers[0].mDataByteSize / sizeof(float);
        });
    ASSERT_TRUE(sim.waitForCallbacks(sim.callbacksDelivered() + 1));
    EXPECT_EQ(sim.deviceStop(device.aggregate, proc), kAudioHardwareNoError);
    EXPECT_EQ(sim.destroyIOProcID(device.aggregate, proc), kAudioHardwareNoError);
    EXPECT_EQ(sim.destroyAggregateDevice(device.aggregate), kAudioHardwareNoError);
    EXPECT_EQ(sim.destroyProcessTap(device.tap), kAudioHardwareNoError);
  }
  scripter.join();
  lister.join();
  EXPECT_GT(samples, 0u);
  EXPECT_EQ(sim.liveIOProcs(), 0u);
}

}  // namespace
}  // namespace vaskerel::testing
