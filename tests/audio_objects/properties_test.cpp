#include "audio_objects/properties.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/sim_audio_system.h"

namespace vaskerel {
namespace {

using ::testing::_;
using testing::CallMatch;
using ::testing::ElementsAre;
using testing::Operation;
using testing::SimAudioSystem;

// For what the simulation never does: answers of odd sizes.
class MockAudioHardware : public AudioHardware {
 public:
  MOCK_METHOD(OSStatus, getPropertyData,
              (AudioObjectID, const AudioObjectPropertyAddress&, uint32_t, const void*, uint32_t*,
               void*),
              (override));
  MOCK_METHOD(OSStatus, getPropertyDataSize,
              (AudioObjectID, const AudioObjectPropertyAddress&, uint32_t, const void*, uint32_t*),
              (override));
  MOCK_METHOD(OSStatus, getPropertyString,
              (AudioObjectID, const AudioObjectPropertyAddress&, std::string*), (override));
  MOCK_METHOD(OSStatus, createProcessTap, (const TapDescription&, AudioObjectID*), (override));
  MOCK_METHOD(OSStatus, createAggregateDevice, (const AggregateDescription&, AudioObjectID*),
              (override));
  MOCK_METHOD(OSStatus, createIOProcIDWithBlock,
              (AudioDeviceIOProcID*, AudioObjectID, AudioDeviceIOBlock), (override));
  MOCK_METHOD(OSStatus, deviceStart, (AudioObjectID, AudioDeviceIOProcID), (override));
  MOCK_METHOD(OSStatus, deviceStop, (AudioObjectID, AudioDeviceIOProcID), (override));
  MOCK_METHOD(OSStatus, destroyIOProcID, (AudioObjectID, AudioDeviceIOProcID), (override));
  MOCK_METHOD(OSStatus, destroyAggregateDevice, (AudioObjectID), (override));
  MOCK_METHOD(OSStatus, destroyProcessTap, (AudioObjectID), (override));
  MOCK_METHOD(void, setProcessNotice, (std::function<void()>), (override));
};

class PropertiesTest : public ::testing::Test {
 protected:
  AudioObjectID createTap() {
    TapDescription description;
    description.uuid = "6F1C2A3B-0000-4000-8000-000000000001";
    AudioObjectID tap = kAudioObjectUnknown;
    EXPECT_EQ(sim.createProcessTap(description, &tap), kAudioHardwareNoError);
    return tap;
  }

  SimAudioSystem sim;
};

TEST_F(PropertiesTest, ReadsScalarsOfEveryTypeTheProgramUses) {
  const AudioObjectID process = sim.addProcess({.pid = 4242});
  AudioStreamBasicDescription format = SimAudioSystem::floatFormat(44100.0, 6);
  format.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
  sim.setTapFormat(format);
  const AudioObjectID tap = createTap();

  const auto pid = readScalar<uint32_t>(sim, process, kAudioProcessPropertyPID, 0);
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(*pid, 4242u);

  const auto read = readScalar(sim, tap, kAudioTapPropertyFormat, AudioStreamBasicDescription{});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->mSampleRate, 44100.0);
  EXPECT_EQ(read->mFormatID, kAudioFormatLinearPCM);
  EXPECT_EQ(read->mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved);
  EXPECT_EQ(read->mChannelsPerFrame, 6u);
  EXPECT_EQ(read->mBitsPerChannel, 32u);

  const auto output = readScalar<AudioObjectID>(sim, kAudioObjectSystemObject,
                                                kAudioHardwarePropertyDefaultSystemOutputDevice, 0);
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(*output, sim.defaultOutputDevice());
  const auto rate = readScalar(sim, *output, kAudioDevicePropertyNominalSampleRate, 0.0);
  ASSERT_TRUE(rate.ok());
  EXPECT_EQ(*rate, 48000.0);
}

TEST_F(PropertiesTest, FailedScalarReadNamesThePropertyAndTheObject) {
  const AudioObjectID process = sim.addProcess({.pid = 4242});
  sim.fail({.object = process, .selector = kAudioProcessPropertyIsRunningOutput},
           kAudioHardwareIllegalOperationError);
  const struct {
    AudioObjectID object;
    uint32_t selector;
    HelperError expected;
  } cases[] = {
      {73,
       kAudioProcessPropertyPID,
       {"property", kAudioHardwareBadObjectError,
        "reading property 'ppid' (1886415204) of object 73 failed"}},
      {process,
       kAudioTapPropertyFormat,
       {"property", kAudioHardwareUnknownPropertyError,
        "reading property 'tfmt' (1952869748) of object " + std::to_string(process) + " failed"}},
      {process,
       kAudioProcessPropertyIsRunningOutput,
       {"property", kAudioHardwareIllegalOperationError,
        "reading property 'piro' (1885958767) of object " + std::to_string(process) + " failed"}},
      // Object ids are unsigned.
      {0xFFFFFFFF,
       kAudioDevicePropertyNominalSampleRate,
       {"property", kAudioHardwareBadObjectError,
        "reading property 'nsrt' (1853059700) of object 4294967295 failed"}},
  };
  for (const auto& c : cases) {
    const auto read = readScalar<uint32_t>(sim, c.object, c.selector, 0);
    ASSERT_FALSE(read.ok()) << c.expected.message;
    EXPECT_EQ(read.error(), c.expected);
  }
}

TEST(ReadScalar, BytesTheAudioSystemLeavesUnfilledKeepTheInitialValue) {
  MockAudioHardware hardware;
  EXPECT_CALL(hardware, getPropertyData(7, _, 0, nullptr, _, _))
      .WillOnce([](AudioObjectID, const AudioObjectPropertyAddress& address, uint32_t, const void*,
                   uint32_t* size, void*) {
        EXPECT_EQ(address.mSelector, kAudioProcessPropertyPID);
        EXPECT_EQ(address.mScope, kAudioObjectPropertyScopeGlobal);
        EXPECT_EQ(address.mElement, kAudioObjectPropertyElementMain);
        EXPECT_EQ(*size, sizeof(uint32_t));
        *size = 0;
        return kAudioHardwareNoError;
      });
  const auto pid = readScalar<uint32_t>(hardware, 7, kAudioProcessPropertyPID, UINT32_MAX);
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(static_cast<int32_t>(*pid), -1);
}

TEST(ReadObjectList, ASizeBelowOneIDIsAnEmptyListWithoutAskingForTheData) {
  for (uint32_t size : {0u, 1u, 2u, 3u}) {
    MockAudioHardware hardware;
    EXPECT_CALL(hardware, getPropertyDataSize(kAudioObjectSystemObject, _, 0, nullptr, _))
        .WillOnce([size](auto, auto&, auto, auto, uint32_t* out) {
          *out = size;
          return kAudioHardwareNoError;
        });
    EXPECT_CALL(hardware, getPropertyData).Times(0);
    const auto list =
        readObjectList(hardware, kAudioObjectSystemObject, kAudioHardwarePropertyTapList);
    ASSERT_TRUE(list.ok()) << size;
    EXPECT_TRUE(list->empty()) << size;
  }
}

TEST_F(PropertiesTest, ObjectListKeepsTheSystemsOrderAndOnlyTheIDsActuallyReturned) {
  const AudioObjectID first = sim.addProcess({.pid = 10});
  const AudioObjectID second = sim.addProcess({.pid = 11});
  const AudioObjectID third = sim.addProcess({.pid = 12});
  auto list =
      readObjectList(sim, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(*list, ElementsAre(first, second, third));

  // The second process quits between the two queries: the buffer has room for three ids
  // and only two come back.
  sim.afterSizeQuery(kAudioHardwarePropertyProcessObjectList, [&] { sim.removeProcess(second); });
  list = readObjectList(sim, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(*list, ElementsAre(first, third));
}

TEST_F(PropertiesTest, ObjectListFailuresSayWhichQueryFailed) {
  const struct {
    Operation failing;
    uint32_t selector;
    HelperError expected;
  } cases[] = {
      {Operation::kGetPropertyDataSize,
       kAudioHardwarePropertyProcessObjectList,
       {"object_list", kAudioHardwareNotRunningError,
        "size of list 'prs#' (1886548771) unavailable"}},
      {Operation::kGetPropertyData,
       kAudioHardwarePropertyDevices,
       {"object_list", kAudioHardwareNotRunningError, "list 'dev#' (1684370979) unavailable"}},
  };
  for (const auto& c : cases) {
    sim.fail({.operation = c.failing, .selector = c.selector}, kAudioHardwareNotRunningError);
    const auto list = readObjectList(sim, kAudioObjectSystemObject, c.selector);
    ASSERT_FALSE(list.ok()) << c.expected.message;
    EXPECT_EQ(list.error(), c.expected);
    sim.clearFailures();
  }
}

TEST_F(PropertiesTest, ProcessObjectOfAPidIsItsFirstObjectOrAbsent) {
  const AudioObjectID first = sim.addProcess({.pid = 500});
  sim.addProcess({.pid = 500});
  EXPECT_EQ(processObject(sim, 500), first);
  EXPECT_EQ(processObject(sim, 501), std::nullopt);
  sim.fail({.selector = kAudioHardwarePropertyTranslatePIDToProcessObject},
           kAudioHardwareUnspecifiedError);
  EXPECT_EQ(processObject(sim, 500), std::nullopt);
}

TEST_F(PropertiesTest, IsRunningIsFalseUnlessTheFlagReadsNonZero) {
  const AudioObjectID playing = sim.addProcess({.pid = 600, .output = true});
  const AudioObjectID silent = sim.addProcess({.pid = 601, .input = true});
  const AudioObjectID failing = sim.addProcess({.pid = 602, .output = true});
  const AudioObjectID gone = sim.addProcess({.pid = 603, .output = true});
  sim.removeProcess(gone);
  sim.fail({.object = failing}, kAudioHardwareUnspecifiedError);

  EXPECT_TRUE(isRunning(sim, playing, kAudioProcessPropertyIsRunningOutput));
  EXPECT_FALSE(isRunning(sim, silent, kAudioProcessPropertyIsRunningOutput));
  EXPECT_FALSE(isRunning(sim, failing, kAudioProcessPropertyIsRunningOutput));
  EXPECT_FALSE(isRunning(sim, gone, kAudioProcessPropertyIsRunningOutput));
}

TEST_F(PropertiesTest, ReadStringIsAbsentWhenTheReadFails) {
  const AudioObjectID process = sim.addProcess({.pid = 700, .bundleID = "us.zoom.xos"});
  EXPECT_EQ(readString(sim, process, kAudioProcessPropertyBundleID), "us.zoom.xos");
  EXPECT_EQ(readString(sim, 73, kAudioProcessPropertyBundleID), std::nullopt);
  sim.fail({.object = process, .selector = kAudioProcessPropertyBundleID},
           kAudioHardwareUnknownPropertyError, testing::Times::kOnce);
  EXPECT_EQ(readString(sim, process, kAudioProcessPropertyBundleID), std::nullopt);
  EXPECT_EQ(readString(sim, process, kAudioProcessPropertyBundleID), "us.zoom.xos");
}

}  // namespace
}  // namespace vaskerel
