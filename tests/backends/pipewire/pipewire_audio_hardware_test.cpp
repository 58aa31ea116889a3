// The PipeWire backend against a real server: the private headless instance that CTest
// starts for this suite (found through PIPEWIRE_RUNTIME_DIR), and, for the restart and
// no-server cases, instances and folders of the tests' own.
#include "backends/pipewire/pipewire_audio_hardware.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>

#include "backends/pipewire/pipewire_tap_stream.h"
#include "support/pipewire_support.h"
#include "support/poll.h"

namespace vaskerel {
namespace {

using testing::decibels;
using testing::FakeMeetingApp;
using testing::pollUntil;
using testing::TempDir;
using testing::ToneMeter;

constexpr double kToneAmplitude = 0.5;
constexpr size_t kMeasureFrames = 24000;  // half a second at 48 kHz

AudioObjectPropertyAddress address(uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Small typed readers over the seam.
struct Reader {
  AudioHardware& hardware;

  OSStatus scalar(AudioObjectID object, uint32_t selector, uint32_t* value) {
    uint32_t size = sizeof(*value);
    return hardware.getPropertyData(object, address(selector), 0, nullptr, &size, value);
  }
  std::vector<AudioObjectID> list(uint32_t selector, OSStatus* status = nullptr) {
    uint32_t size = 0;
    OSStatus result = hardware.getPropertyDataSize(kAudioObjectSystemObject, address(selector), 0,
                                                   nullptr, &size);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (result == 0) {
      result = hardware.getPropertyData(kAudioObjectSystemObject, address(selector), 0, nullptr,
                                        &size, ids.data());
      ids.resize(size / sizeof(AudioObjectID));
    }
    if (status != nullptr) *status = result;
    return result == 0 ? ids : std::vector<AudioObjectID>{};
  }
  bool listed(uint32_t selector, AudioObjectID id) {
    const auto ids = list(selector);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  AudioObjectID processOf(pid_t pid) {
    AudioObjectID object = 0;
    uint32_t size = sizeof(object);
    const int32_t qualifier = pid;
    if (hardware.getPropertyData(kAudioObjectSystemObject,
                                 address(kAudioHardwarePropertyTranslatePIDToProcessObject),
                                 sizeof(qualifier), &qualifier, &size, &object) != 0) {
      return 0;
    }
    return object;
  }
  // The process objects of a pid, through the listing.
  std::vector<AudioObjectID> processesOf(pid_t pid) {
    std::vector<AudioObjectID> found;
    for (const AudioObjectID object : list(kAudioHardwarePropertyProcessObjectList)) {
      uint32_t value = 0;
      if (scalar(object, kAudioProcessPropertyPID, &value) == 0 &&
          value == static_cast<uint32_t>(pid)) {
        found.push_back(object);
      }
    }
    return found;
  }
  bool flag(AudioObjectID object, uint32_t selector) {
    uint32_t value = 0;
    return scalar(object, selector, &value) == 0 && value != 0;
  }
  std::string text(AudioObjectID object, uint32_t selector, OSStatus* status = nullptr) {
    std::string value;
    const OSStatus result = hardware.getPropertyString(object, address(selector), &value);
    if (status != nullptr) *status = result;
    return value;
  }
};

std::string processName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The aggregate device's description over a tap, without or with the output device.
AggregateDescription aggregateOver(const std::string& tapUid, bool withOutput = false) {
  AggregateDescription description;
  description.name = "Test Meeting Tap";
  description.uid = "app.vaskerel.audio.audio.aggregate.TEST";
  description.isPrivate = true;
  if (!tapUid.empty()) description.taps = {{tapUid, true}};
  if (withOutput) {
    description.subdevices = {"vaskerel-null-sink"};
    description.mainSubdevice = "vaskerel-null-sink";
  }
  return description;
}

// A tap with its aggregate device and a started IO procedure that feeds a meter.
struct Capture {
  AudioHardware& hardware;
  AudioObjectID tap = 0;
  AudioObjectID device = 0;
  AudioDeviceIOProcID proc = 0;

  OSStatus start(const TapDescription& description, ToneMeter& meter) {
    if (OSStatus status = hardware.createProcessTap(description, &tap)) return status;
    std::string uid;
    if (OSStatus status = hardware.getPropertyString(tap, address(kAudioTapPropertyUID), &uid)) {
      return status;
    }
    if (OSStatus status = hardware.createAggregateDevice(aggregateOver(uid), &device)) {
      return status;
    }
    if (OSStatus status = hardware.createIOProcIDWithBlock(&proc, device, meter.block())) {
      return status;
    }
    return hardware.deviceStart(device, proc);
  }
  // The statuses of stop and the three destroys.
  std::vector<OSStatus> teardown() {
    std::vector<OSStatus> statuses = {
        hardware.deviceStop(device, proc), hardware.destroyIOProcID(device, proc),
        hardware.destroyAggregateDevice(device), hardware.destroyProcessTap(tap)};
    device = tap = proc = 0;
    return statuses;
  }
};

TapDescription tapOn(TapDescription::Kind kind, std::vector<AudioObjectID> processes,
                     const char* uuid) {
  TapDescription description;
  description.kind = kind;
  description.processes = std::move(processes);
  description.name = "Test meeting tap";
  description.uuid = uuid;
  description.isPrivate = true;
  return description;
}

TapDescription processTap(std::vector<AudioObjectID> processes,
                          const char* uuid = "0F8E6C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B") {
  return tapOn(TapDescription::Kind::kMixdownOfProcesses, std::move(processes), uuid);
}

TapDescription globalTap(std::vector<AudioObjectID> excluded) {
  return tapOn(TapDescription::Kind::kGlobalExcludingProcesses, std::move(excluded),
               "1A2B3C4D-5E6F-4A8B-9C0D-E1F2A3B4C5D6");
}

// Waits until the meter holds `frames` new frames; false when they did not come.
bool hear(ToneMeter& meter, size_t frames = kMeasureFrames) {
  meter.clear();
  return pollUntil([&] { return meter.frames() >= frames; });
}

class PipeWireServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never the user's instance: CTest names the private one.
    ASSERT_NE(::getenv("PIPEWIRE_RUNTIME_DIR"), nullptr) << "run through ctest";
  }

  AudioObjectID waitForProcess(pid_t pid) {
    AudioObjectID object = 0;
    pollUntil([&] {
      const auto found = read.processesOf(pid);
      object = found.empty() ? 0 : found.front();
      return object != 0;
    });
    return object;
  }

  std::unique_ptr<AudioHardware> hardware = makePipeWireAudioHardware();
  Reader read{*hardware};
  TempDir folder;
};

TEST_F(PipeWireServer, ListsAPlayingApplicationUntilItQuits) {
  FakeMeetingApp app(folder.path(), "meetingapp", 440, kToneAmplitude);
  const AudioObjectID object = waitForProcess(app.pid());
  ASSERT_NE(object, 0u);
  EXPECT_EQ(processName(app.pid()), "meetingapp");
  EXPECT_TRUE(pollUntil([&] { return read.flag(object, kAudioProcessPropertyIsRunningOutput); }));
  EXPECT_FALSE(read.flag(object, kAudioProcessPropertyIsRunningInput));
  OSStatus status = -1;
  EXPECT_EQ(read.text(object, kAudioProcessPropertyBundleID, &status), "");
  EXPECT_EQ(status, 0);

  app.quit();
  EXPECT_TRUE(
      pollUntil([&] { return !read.listed(kAudioHardwarePropertyProcessObjectList, object); }));
  uint32_t value = 0;
  EXPECT_EQ(read.scalar(object, kAudioProcessPropertyIsRunningOutput, &value),
            kAudioHardwareBadObjectError);
  EXPECT_FALSE(read.flag(object, kAudioProcessPropertyIsRunningOutput));
}

TEST_F(PipeWireServer, TranslatesPidsToProcessObjects) {
  const AudioObjectID own = read.processOf(::getpid());
  ASSERT_NE(own, 0u);
  uint32_t pid = 0;
  EXPECT_EQ(read.scalar(own, kAudioProcessPropertyPID, &pid), 0);
  EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
  // Our own capture streams do not make us an application that records.
  EXPECT_FALSE(read.flag(own, kAudioProcessPropertyIsRunningInput));

  // A pid without a client: success and no object.
  AudioObjectID none = 99;
  uint32_t size = sizeof(none);
  const int32_t unused = 0x7ffffff0;
  EXPECT_EQ(hardware->getPropertyData(kAudioObjectSystemObject,
                                      address(kAudioHardwarePropertyTranslatePIDToProcessObject),
                                      sizeof(unused), &unused, &size, &none),
            0);
  EXPECT_EQ(none, 0u);
  // Without its qualifier the question has no answer.
  EXPECT_EQ(hardware->getPropertyData(kAudioObjectSystemObject,
                                      address(kAudioHardwarePropertyTranslatePIDToProcessObject), 0,
                                      nullptr, &size, &none),
            kAudioHardwareBadPropertySizeError);
}

TEST_F(PipeWireServer, AnswersStatusesForBadQuestions) {
  const AudioObjectID own = read.processOf(::getpid());
  ASSERT_NE(own, 0u);
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  uint16_t small = 0;
  uint32_t smallSize = sizeof(small);
  double rate = 0;
  uint32_t rateSize = sizeof(rate);
  const struct {
    const char* what;
    AudioObjectID object;
    uint32_t selector;
    void* data;
    uint32_t* size;
    OSStatus status;
  } cases[] = {
      {"unknown object", 0xFFFFFF0u, kAudioProcessPropertyPID, &value, &size,
       kAudioHardwareBadObjectError},
      {"no object", kAudioObjectUnknown, kAudioProcessPropertyPID, &value, &size,
       kAudioHardwareBadObjectError},
      {"selector of another kind", own, kAudioDevicePropertyNominalSampleRate, &rate, &rateSize,
       kAudioHardwareUnknownPropertyError},
      {"unknown system selector", kAudioObjectSystemObject, fourCC("zzzz"), &value, &size,
       kAudioHardwareUnknownPropertyError},
      {"buffer too small", own, kAudioProcessPropertyPID, &small, &smallSize,
       kAudioHardwareBadPropertySizeError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hardware->getPropertyData(c.object, address(c.selector), 0, nullptr, c.size, c.data),
              c.status)
        << c.what;
  }
  std::string text;
  EXPECT_EQ(hardware->getPropertyString(own, address(kAudioProcessPropertyPID), &text),
            kAudioHardwareUnsupportedOperationError);
}

TEST_F(PipeWireServer, ListsWriteWhatFits) {
  FakeMeetingApp app(folder.path(), "listfiller", 440, kToneAmplitude);
  ASSERT_NE(waitForProcess(app.pid()), 0u);
  const auto all = read.list(kAudioHardwarePropertyProcessObjectList);
  ASSERT_GE(all.size(), 2u);
  std::vector<AudioObjectID> ids(all.size(), 0);
  uint32_t size = sizeof(AudioObjectID) + 2;  // room for one id and a half
  ASSERT_EQ(hardware->getPropertyData(kAudioObjectSystemObject,
                                      address(kAudioHardwarePropertyProcessObjectList), 0, nullptr,
                                      &size, ids.data()),
            0);
  EXPECT_EQ(size, sizeof(AudioObjectID));
  EXPECT_EQ(ids[0], all[0]);
  EXPECT_EQ(ids[1], 0u);
}

TEST_F(PipeWireServer, ExposesTheDefaultSink) {
  uint32_t sink = 0;
  ASSERT_EQ(
      read.scalar(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultSystemOutputDevice, &sink),
      0);
  ASSERT_NE(sink, 0u);
  EXPECT_EQ(read.text(sink, kAudioDevicePropertyDeviceUID), "vaskerel-null-sink");
  EXPECT_TRUE(read.listed(kAudioHardwarePropertyDevices, sink));
}

// Our objects in the server: the tap's node, its ports, and links into it.
struct OurObjects {
  size_t nodes = 0;
  size_t ports = 0;
  size_t links = 0;
};

OurObjects findOurObjects(const nlohmann::json& graph, const std::string& nodeName) {
  const auto info = [](const nlohmann::json& object) {
    const auto it = object.find("info");
    return it != object.end() && it->is_object() ? *it : nlohmann::json::object();
  };
  const auto props = [&](const nlohmann::json& object) {
    const auto all = info(object);
    const auto it = all.find("props");
    return it != all.end() && it->is_object() ? *it : nlohmann::json::object();
  };
  OurObjects found;
  std::set<int> nodeIds;
  for (const auto& object : graph) {
    if (object.value("type", "") == "PipeWire:Interface:Node" &&
        props(object).value("node.name", "") == nodeName) {
      nodeIds.insert(object.value("id", -1));
      ++found.nodes;
    }
  }
  for (const auto& object : graph) {
    const std::string type = object.value("type", "");
    if (type == "PipeWire:Interface:Port" && nodeIds.contains(props(object).value("node.id", -1))) {
      ++found.ports;
    }
    if (type == "PipeWire:Interface:Link" &&
        nodeIds.contains(info(object).value("input-node-id", -1))) {
      ++found.links;
    }
  }
  return found;
}

TEST_F(PipeWireServer, ProcessTapHearsOnlyTheTappedApplication) {
  FakeMeetingApp tapped(folder.path(), "tappedapp", 440, kToneAmplitude);
  FakeMeetingApp other(folder.path(), "otherapp", 1000, kToneAmplitude);
  const AudioObjectID target = waitForProcess(tapped.pid());
  ASSERT_NE(target, 0u);
  ASSERT_NE(waitForProcess(other.pid()), 0u);
  ASSERT_TRUE(pollUntil([&] { return read.flag(target, kAudioProcessPropertyIsRunningOutput); }));

  ToneMeter meter;
  Capture capture{*hardware};
  ASSERT_EQ(capture.start(processTap({target}), meter), 0);

  const std::string uid = read.text(capture.tap, kAudioTapPropertyUID);
  EXPECT_EQ(uid, "app.vaskerel.audio.tap.0F8E6C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B");
  AudioStreamBasicDescription format;
  uint32_t size = sizeof(format);
  ASSERT_EQ(hardware->getPropertyData(capture.tap, address(kAudioTapPropertyFormat), 0, nullptr,
                                      &size, &format),
            0);
  EXPECT_EQ(format.mFormatID, kAudioFormatLinearPCM);
  EXPECT_NE(format.mFormatFlags & kAudioFormatFlagIsFloat, 0u);
  EXPECT_EQ(format.mFormatFlags & kAudioFormatFlagIsNonInterleaved, 0u);
  EXPECT_EQ(format.mBitsPerChannel, 32u);
  EXPECT_EQ(format.mChannelsPerFrame, 2u);
  EXPECT_EQ(format.mBytesPerFrame, 8u);
  EXPECT_EQ(format.mSampleRate, 48000.0);
  double rate = 0;
  size = sizeof(rate);
  ASSERT_EQ(
      hardware->getPropertyData(capture.device, address(kAudioDevicePropertyNominalSampleRate), 0,
                                nullptr, &size, &rate),
      0);
  EXPECT_EQ(rate, format.mSampleRate);
  EXPECT_EQ(read.text(capture.device, kAudioDevicePropertyDeviceUID),
            "app.vaskerel.audio.audio.aggregate.TEST");
  EXPECT_TRUE(read.listed(kAudioHardwarePropertyTapList, capture.tap));
  EXPECT_TRUE(read.listed(kAudioHardwarePropertyDevices, capture.device));

  ASSERT_TRUE(hear(meter));
  for (unsigned channel : {0u, 1u}) {
    const double heard = meter.amplitude(440, kMeasureFrames, channel);
    EXPECT_NEAR(decibels(heard, kToneAmplitude), 0.0, 1.0) << "channel " << channel;
    EXPECT_LT(decibels(meter.amplitude(1000, kMeasureFrames, channel), kToneAmplitude), -60.0)
        << "channel " << channel;
  }
  const OurObjects whileRunning = findOurObjects(testing::dumpGraph(), pipewire::kCaptureNodeName);
  EXPECT_EQ(whileRunning.nodes, 1u);
  EXPECT_GE(whileRunning.ports, 2u);  // its inputs, and monitor outputs of its own
  EXPECT_EQ(whileRunning.links, 2u);

  const AudioObjectID tap = capture.tap;
  const AudioObjectID device = capture.device;
  for (const OSStatus status : capture.teardown()) {
    EXPECT_EQ(status, 0);
  }
  EXPECT_FALSE(read.listed(kAudioHardwarePropertyTapList, tap));
  EXPECT_FALSE(read.listed(kAudioHardwarePropertyDevices, device));
  const OurObjects afterwards = findOurObjects(testing::dumpGraph(), pipewire::kCaptureNodeName);
  EXPECT_EQ(afterwards.nodes + afterwards.ports + afterwards.links, 0u);
}

TEST_F(PipeWireServer, GlobalTapHearsWhatReachesTheDefaultSink) {
  FakeMeetingApp first(folder.path(), "firstapp", 440, kToneAmplitude);
  FakeMeetingApp second(folder.path(), "secondapp", 1000, kToneAmplitude);
  ASSERT_NE(waitForProcess(first.pid()), 0u);
  ASSERT_NE(waitForProcess(second.pid()), 0u);

  ToneMeter meter;
  Capture capture{*hardware};
  ASSERT_EQ(capture.start(globalTap({read.processOf(::getpid())}), meter), 0);
  ASSERT_TRUE(hear(meter));
  for (const double frequency : {440.0, 1000.0}) {
    EXPECT_NEAR(decibels(meter.amplitude(frequency, kMeasureFrames, 0), kToneAmplitude), 0.0, 1.0)
        << frequency << " Hz";
  }
  const std::string uid = read.text(capture.tap, kAudioTapPropertyUID);
  EXPECT_EQ(findOurObjects(testing::dumpGraph(), pipewire::kCaptureNodeName).nodes, 1u);
  for (const OSStatus status : capture.teardown()) {
    EXPECT_EQ(status, 0);
  }
  const OurObjects afterwards = findOurObjects(testing::dumpGraph(), pipewire::kCaptureNodeName);
  EXPECT_EQ(afterwards.nodes + afterwards.ports + afterwards.links, 0u);
}

TEST_F(PipeWireServer, LinksStreamsThatATappedApplicationOpensLater) {
  auto client = testing::startToneClient(VASKEREL_TONE_CLIENT, {440, 1000});
  const AudioObjectID target = waitForProcess(client->pid());
  ASSERT_NE(target, 0u);
  ASSERT_TRUE(pollUntil([&] { return read.flag(target, kAudioProcessPropertyIsRunningOutput); }));
  ToneMeter meter;
  Capture capture{*hardware};
  ASSERT_EQ(capture.start(processTap({target}), meter), 0);
  ASSERT_TRUE(hear(meter));
  EXPECT_LT(decibels(meter.amplitude(1000, kMeasureFrames, 0), kToneAmplitude), -60.0);

  client->signal(SIGUSR1);  // opens the 1000 Hz stream
  EXPECT_TRUE(pollUntil([&] {
    return hear(meter) &&
           std::abs(decibels(meter.amplitude(1000, kMeasureFrames, 0), kToneAmplitude)) < 1.0;
  }));
  EXPECT_NEAR(decibels(meter.amplitude(440, kMeasureFrames, 0), kToneAmplitude), 0.0, 1.0);
  for (const OSStatus status : capture.teardown()) {
    EXPECT_EQ(status, 0);
  }
}

TEST_F(PipeWireServer, AStoppedBlockNeverRunsAgain) {
  FakeMeetingApp app(folder.path(), "stopperapp", 440, kToneAmplitude);
  const AudioObjectID target = waitForProcess(app.pid());
  ASSERT_NE(target, 0u);
  ToneMeter stopped;
  Capture first{*hardware};
  ASSERT_EQ(first.start(processTap({target}), stopped), 0);
  ASSERT_TRUE(hear(stopped, 1024));
  ASSERT_EQ(hardware->deviceStop(first.device, first.proc), 0);
  const size_t framesAtStop = stopped.frames();

  // A second tap on the same application is the clock: a second of its audio later, the
  // stopped block has still seen nothing.
  ToneMeter clock;
  Capture second{*hardware};
  ASSERT_EQ(second.start(processTap({target}, "2B3C4D5E-6F70-4A8B-9C0D-E1F2A3B4C5D6"), clock), 0);
  ASSERT_TRUE(hear(clock, 48000));
  EXPECT_EQ(stopped.frames(), framesAtStop);

  // Started again, it runs again.
  ASSERT_EQ(hardware->deviceStart(first.device, first.proc), 0);
  EXPECT_TRUE(hear(stopped, 1024));
  for (const OSStatus status : first.teardown()) {
    EXPECT_EQ(status, 0);
  }
  for (const OSStatus status : second.teardown()) {
    EXPECT_EQ(status, 0);
  }
}

// The block, and what it holds, is released by destroying its IO procedure or its device,
// running or not.
TEST_F(PipeWireServer, DestroysReleaseTheBlock) {
  const AudioObjectID own = read.processOf(::getpid());
  ASSERT_NE(own, 0u);
  const struct {
    const char* what;
    bool started;
    bool destroyDevice;
  } cases[] = {{"destroyed IO procedure", false, false},
               {"destroyed running IO procedure", true, false},
               {"destroyed device", true, true}};
  for (const auto& c : cases) {
    Capture capture{*hardware};
    ASSERT_EQ(hardware->createProcessTap(processTap({own}), &capture.tap), 0) << c.what;
    ASSERT_EQ(hardware->createAggregateDevice(
                  aggregateOver(read.text(capture.tap, kAudioTapPropertyUID)), &capture.device),
              0);
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    ASSERT_EQ(
        hardware->createIOProcIDWithBlock(&capture.proc, capture.device,
                                          [held](auto&, auto&, auto&, auto&, auto&) { ++*held; }),
        0);
    held.reset();
    if (c.started) {
      ASSERT_EQ(hardware->deviceStart(capture.device, capture.proc), 0);
    }
    EXPECT_FALSE(watch.expired()) << c.what;
    if (!c.destroyDevice) {
      EXPECT_EQ(hardware->destroyIOProcID(capture.device, capture.proc), 0);
      EXPECT_TRUE(watch.expired()) << c.what;
    }
    EXPECT_EQ(hardware->destroyAggregateDevice(capture.device), 0);
    EXPECT_TRUE(watch.expired()) << c.what;
    EXPECT_EQ(hardware->destroyProcessTap(capture.tap), 0);
  }
}

// A block that does not return within the stop's deadline: every destroy answers, and
// neither the block nor what it holds is freed under it, so that it can still return
// safely (the address sanitizer sees any use after free).
TEST_F(PipeWireServer, ABlockThatDoesNotReturnOutlivesTheDestroys) {
  FakeMeetingApp app(folder.path(), "wedgedapp", 440, kToneAmplitude);
  const AudioObjectID target = waitForProcess(app.pid());
  ASSERT_NE(target, 0u);
  struct Wedge {
    std::atomic<bool> inside = false;
    std::atomic<bool> released = false;
    std::atomic<int> returned = 0;
  };
  // Lets the block go however the test ends, so that the data thread never stays stuck.
  struct Release {
    std::shared_ptr<Wedge> wedge = std::make_shared<Wedge>();
    void operator()() const {
      wedge->released = true;
      wedge->released.notify_all();
    }
    ~Release() { (*this)(); }
  } release;
  auto held = std::make_shared<int>(0);  // stands for what the block holds: the FIFO
  const std::weak_ptr<int> watch = held;

  Capture capture{*hardware};
  ASSERT_EQ(hardware->createProcessTap(processTap({target}), &capture.tap), 0);
  ASSERT_EQ(hardware->createAggregateDevice(
                aggregateOver(read.text(capture.tap, kAudioTapPropertyUID)), &capture.device),
            0);
  ASSERT_EQ(hardware->createIOProcIDWithBlock(
                &capture.proc, capture.device,
                [wedge = release.wedge, held](auto&, auto&, auto&, auto&, auto&) {
                  wedge->inside = true;
                  wedge->released.wait(false);
                  ++*held;
                  ++wedge->returned;
                }),
            0);
  held.reset();
  ASSERT_EQ(hardware->deviceStart(capture.device, capture.proc), 0);
  ASSERT_TRUE(pollUntil([&] { return release.wedge->inside.load(); }));

  EXPECT_NE(hardware->deviceStop(capture.device, capture.proc), 0);
  EXPECT_EQ(hardware->destroyIOProcID(capture.device, capture.proc), 0);
  EXPECT_EQ(hardware->destroyAggregateDevice(capture.device), 0);
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(hardware->destroyProcessTap(capture.tap), 0);
  EXPECT_FALSE(read.listed(kAudioHardwarePropertyTapList, capture.tap));
  ASSERT_FALSE(watch.expired());

  release();
  EXPECT_TRUE(pollUntil([&] { return release.wedge->returned.load() > 0; }));
}

TEST_F(PipeWireServer, RefusesObjectsItDoesNotKnow) {
  const AudioObjectID own = read.processOf(::getpid());
  ASSERT_NE(own, 0u);
  const auto devices = read.list(kAudioHardwarePropertyDevices);
  AudioObjectID made = 0;
  for (const auto& refused : {aggregateOver("no-such-tap"), aggregateOver("no-such-tap", true),
                              aggregateOver("", true)}) {
    EXPECT_EQ(hardware->createAggregateDevice(refused, &made), kAudioHardwareBadObjectError);
  }
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(read.list(kAudioHardwarePropertyDevices), devices);

  // A process object that does not exist, and leaving out another process than ours.
  AudioObjectID tap = 0;
  EXPECT_EQ(hardware->createProcessTap(processTap({0xFFFFFF0u}), &tap),
            kAudioHardwareBadObjectError);
  FakeMeetingApp app(folder.path(), "notexcluded", 440, kToneAmplitude);
  const AudioObjectID other = waitForProcess(app.pid());
  ASSERT_NE(other, 0u);
  EXPECT_EQ(hardware->createProcessTap(globalTap({own, other}), &tap),
            kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(tap, 0u);

  // The output-device variant over a known tap is accepted like the plain one.
  ToneMeter meter;
  Capture capture{*hardware};
  ASSERT_EQ(hardware->createProcessTap(processTap({other}), &capture.tap), 0);
  ASSERT_EQ(hardware->createAggregateDevice(
                aggregateOver(read.text(capture.tap, kAudioTapPropertyUID), true), &capture.device),
            0);
  ASSERT_EQ(hardware->createIOProcIDWithBlock(&capture.proc, capture.device, meter.block()), 0);
  EXPECT_EQ(hardware->deviceStart(capture.device, capture.proc + 1),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(hardware->createIOProcIDWithBlock(&capture.proc, 0xFFFFFF0u, meter.block()),
            kAudioHardwareBadDeviceError);
  for (const OSStatus status : capture.teardown()) {
    EXPECT_EQ(status, 0);
  }
  // Destroyed objects are unknown from then on.
  EXPECT_EQ(hardware->destroyProcessTap(tap), kAudioHardwareBadObjectError);
}

// Every operation, each answering one status.
std::vector<std::pair<const char*, OSStatus>> everyCall(AudioHardware& hardware, AudioObjectID tap,
                                                        AudioObjectID device,
                                                        AudioDeviceIOProcID proc) {
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  std::string text;
  AudioObjectID made = 0;
  AudioDeviceIOProcID madeProc = 0;
  const int32_t pid = ::getpid();
  return {
      {"prs#", hardware.getPropertyData(kAudioObjectSystemObject,
                                        address(kAudioHardwarePropertyProcessObjectList), 0,
                                        nullptr, &size, &value)},
      {"size of tps#",
       hardware.getPropertyDataSize(kAudioObjectSystemObject,
                                    address(kAudioHardwarePropertyTapList), 0, nullptr, &size)},
      {"id2p", hardware.getPropertyData(kAudioObjectSystemObject,
                                        address(kAudioHardwarePropertyTranslatePIDToProcessObject),
                                        sizeof(pid), &pid, &size, &value)},
      {"tuid", hardware.getPropertyString(tap, address(kAudioTapPropertyUID), &text)},
      {"create tap", hardware.createProcessTap(globalTap({}), &made)},
      {"create aggregate", hardware.createAggregateDevice(aggregateOver("z"), &made)},
      {"create IO procedure", hardware.createIOProcIDWithBlock(
                                  &madeProc, device, [](auto&, auto&, auto&, auto&, auto&) {})},
      {"start", hardware.deviceStart(device, proc)},
      {"stop", hardware.deviceStop(device, proc)},
      {"destroy IO procedure", hardware.destroyIOProcID(device, proc)},
      {"destroy aggregate", hardware.destroyAggregateDevice(device)},
      {"destroy tap", hardware.destroyProcessTap(tap)},
  };
}

TEST(PipeWireWithoutServer, EveryCallAnswersStop) {
  TempDir empty;  // no server's socket in it
  auto hardware = makePipeWireAudioHardware({.remote = (empty.path() / "pipewire-0").string()});
  for (int round = 0; round < 2; ++round) {  // the second within the retry interval
    for (const auto& [call, status] : everyCall(*hardware, 5, 6, 1)) {
      EXPECT_EQ(status, kAudioHardwareNotRunningError) << call << ", round " << round;
    }
  }
}

TEST(PipeWireRestart, CallsFailWhileTheServerIsDownAndWorkAfterwards) {
  TempDir runtime;
  testing::HeadlessPipeWire server(VASKEREL_PIPEWIRE_HEADLESS, runtime.path());
  ASSERT_TRUE(server.start());
  const std::string dir = runtime.path().string();
  auto hardware = makePipeWireAudioHardware({.remote = server.socket()});
  Reader read{*hardware};
  TempDir folder;
  auto app =
      std::make_unique<FakeMeetingApp>(folder.path(), "restartapp", 440, kToneAmplitude, dir);
  AudioObjectID target = 0;
  ASSERT_TRUE(pollUntil([&] {
    const auto found = read.processesOf(app->pid());
    target = found.empty() ? 0 : found.front();
    return target != 0;
  }));

  ToneMeter globalMeter;
  Capture global{*hardware};
  ASSERT_EQ(global.start(globalTap({}), globalMeter), 0);
  ToneMeter processMeter;
  Capture process{*hardware};
  ASSERT_EQ(process.start(processTap({target}), processMeter), 0);
  ASSERT_TRUE(hear(globalMeter));
  ASSERT_TRUE(hear(processMeter));
  const AudioObjectID ownBefore = read.processOf(::getpid());
  ASSERT_NE(ownBefore, 0u);

  app->quit();
  ASSERT_TRUE(server.stop());
  OSStatus status = 0;
  EXPECT_TRUE(pollUntil([&] {
    read.list(kAudioHardwarePropertyProcessObjectList, &status);
    return status == kAudioHardwareNotRunningError;
  }));
  for (const auto& [call, callStatus] : everyCall(*hardware, 0xFFFFFF0u, 0xFFFFFF1u, 1)) {
    EXPECT_EQ(callStatus, kAudioHardwareNotRunningError) << call;
  }

  ASSERT_TRUE(server.start());
  EXPECT_TRUE(pollUntil([&] {
    read.list(kAudioHardwarePropertyProcessObjectList, &status);
    return status == 0;
  }));
  // A new connection, new process objects.
  const AudioObjectID ownAfter = read.processOf(::getpid());
  EXPECT_NE(ownAfter, 0u);
  EXPECT_GT(ownAfter, ownBefore);
  // The process tap died with the old server: its teardown answers, and it leaves the lists.
  const AudioObjectID deadTap = process.tap;
  for (const OSStatus teardownStatus : process.teardown()) {
    EXPECT_EQ(teardownStatus, kAudioHardwareNotRunningError);
  }
  EXPECT_FALSE(read.listed(kAudioHardwarePropertyTapList, deadTap));

  // The global tap re-armed itself: a new application is heard through the same objects.
  app = std::make_unique<FakeMeetingApp>(folder.path(), "restartapp", 440, kToneAmplitude, dir);
  EXPECT_TRUE(pollUntil(
      [&] {
        return hear(globalMeter, 4800) &&
               std::abs(decibels(globalMeter.amplitude(440, 4800, 0), kToneAmplitude)) < 1.0;
      },
      std::chrono::seconds(15)));
  EXPECT_TRUE(read.listed(kAudioHardwarePropertyTapList, global.tap));
  for (const OSStatus teardownStatus : global.teardown()) {
    EXPECT_EQ(teardownStatus, 0);
  }
  app->quit();
}

}  // namespace
}  // namespace vaskerel
