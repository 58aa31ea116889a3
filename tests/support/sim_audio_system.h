// A simulated audio system: an AudioHardware whose process objects, devices, taps,
// failures, slow calls and audio the test scripts.
//
//   SimAudioSystem sim;
//   AudioObjectID zoom = sim.addProcess({.pid = 4242, .bundleID = "us.zoom.xos",
//                                        .output = true, .executablePath = "/opt/zoom/zoom"});
//   ProcessCatalog catalog(sim, sim.processInfo());
//   sim.fail({.operation = Operation::kCreateProcessTap}, kAudioHardwareUnspecifiedError,
//            Times::kOnce);
//   auto prompt = sim.hold({.operation = Operation::kCreateIOProcID});  // a pending prompt
//   sim.waitUntilHeld(prompt);  ...  sim.release(prompt);
//   sim.setIO({.content = IOSine{{{440.0, 0.5f}, {880.0, 0.25f}}}});
//   sim.deliver(10);  // ten IO cycles of the running IO procedure, done when it returns
//   sim.calls();      // every call so far, in order: operation, object, selector
//
// How it works: one mutex guards all state; every operation records its call, waits at a
// matching hold (without the mutex), then applies a scripted failure or does its work.
// One IO thread calls the blocks of started IO procedures, either when the test asks
// (deliver) or in real time at the device's rate. It holds a second mutex, ioMutex_,
// around each block call, and deviceStop, destroyIOProcID and destroyAggregateDevice take
// that mutex before they return: after them the block is not running and will not run
// again. Never call the simulation from inside an IO block.
//
// Destroy the simulation after everything that calls it; its destructor joins the IO
// thread. A held call that nobody releases goes on after kSimWaitLimit and fails the test,
// so that a test that stops half-way cannot hang on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio_objects/audio_hardware.h"
#include "support/fake_process_info.h"

namespace vaskerel::testing {

enum class Operation {
  kGetPropertyData,
  kGetPropertyDataSize,
  kGetPropertyString,
  kCreateProcessTap,
  kCreateAggregateDevice,
  kCreateIOProcID,
  kDeviceStart,
  kDeviceStop,
  kDestroyIOProcID,
  kDestroyAggregateDevice,
  kDestroyProcessTap,
};
std::string_view operationName(Operation operation);

// One call as the simulation saw it. `object` is the object, device or tap named by the
// call (0 for the creation of taps and aggregate devices); `selector` is set for property
// calls only.
struct Call {
  Operation operation = Operation::kGetPropertyData;
  AudioObjectID object = kAudioObjectUnknown;
  uint32_t selector = 0;
  bool operator==(const Call&) const = default;
};
void PrintTo(const Call& call, std::ostream* out);

// Which calls a failure or a hold applies to; a field left empty matches anything.
// Every field of the scripting structs has an initializer, so that designated
// initializers may leave any of them out.
struct CallMatch {
  std::optional<Operation> operation = {};
  std::optional<AudioObjectID> object = {};
  std::optional<uint32_t> selector = {};
};

enum class Times { kOnce, kUntilCleared };

struct SimProcess {
  int32_t pid = 0;
  std::string bundleID = {};
  bool input = false;
  bool output = false;
  // When given, processInfo() answers them for `pid`.
  std::optional<std::string> executablePath = {};
  std::optional<std::string> shortName = {};
  // An id of the test's choice (one used before, say); 0 takes a new one.
  AudioObjectID objectID = kAudioObjectUnknown;
};

// How the buffers of one IO cycle are laid out.
struct IOLayout {
  enum class Kind { kInterleaved, kSeparate };  // one buffer of N channels, or N mono buffers
  Kind kind = Kind::kInterleaved;
  std::optional<uint32_t> channels = {};  // default: the tap format's channel count
  uint32_t leadingBuffers = 0;            // mono buffers in front of the tap's channels
  float leadingValue = 1000.0f;           // their samples, easy to spot if they are mixed in
};

struct Tone {
  double frequency = 0;
  float amplitude = 0;
};
struct IOSilence {};
struct IOConstant {
  float value = 0;
};
// amplitude * sin(2π * frequency * n / rate) for frame n since the start; one tone per
// channel, channels beyond the list are silent.
struct IOSine {
  std::vector<Tone> tones = {};
};
// The device runs, but its block is never called.
struct IONoCallbacks {};
using IOContent = std::variant<IOSilence, IOConstant, IOSine, IONoCallbacks>;

enum class IOPacing {
  kDriven,    // only when the test calls deliver()
  kRealTime,  // framesPerCallback / rate apart, from the start of the device
};

struct IOScript {
  IOLayout layout = {};
  uint32_t framesPerCallback = 512;
  IOContent content = IOSilence{};
  IOPacing pacing = IOPacing::kDriven;
};

inline constexpr std::chrono::milliseconds kSimWaitLimit{10000};

class SimAudioSystem final : public AudioHardware {
 public:
  static constexpr const char* kOutputDeviceUID = "sim-output-device";

  // Starts with a default output device and a tap format of 48 kHz stereo float.
  SimAudioSystem();
  ~SimAudioSystem() override;
  SimAudioSystem(const SimAudioSystem&) = delete;
  SimAudioSystem& operator=(const SimAudioSystem&) = delete;

  // Process objects ('prs#', 'ppid', 'pbid', 'piri', 'piro', 'id2p').
  AudioObjectID addProcess(const SimProcess& process);
  void setRunning(AudioObjectID process, bool input, bool output);
  void removeProcess(AudioObjectID process);
  FakeProcessInfo& processInfo() { return processInfo_; }

  // The default output device ('sOut', 'uid ', 'nsrt'); 0 once removed.
  AudioObjectID defaultOutputDevice() const;
  void removeDefaultOutputDevice();

  // Taps and aggregate devices. A tap's UID is its description's UUID.
  static AudioStreamBasicDescription floatFormat(double rate, uint32_t channels);
  void setTapFormat(const AudioStreamBasicDescription& format);  // for taps created later
  // 'nsrt' of every aggregate device; absent: the rate of its tap.
  void setAggregateRate(std::optional<double> rate);
  std::optional<TapDescription> lastTapDescription() const;
  std::vector<AggregateDescription> aggregateDescriptions() const;  // every one received
  size_t liveTaps() const;
  size_t liveAggregates() const;
  size_t liveIOProcs() const;

  // When a destroyed tap or aggregate device leaves 'tps#' or 'dev#'. Default: at once.
  // Until then it stays listed but answers no property.
  void unlistAfter(std::chrono::milliseconds delay);
  void unlistOnlyWhenTold();
  void unlist(AudioObjectID object);

  // Scripted outcomes; the first matching rule, in the order given, applies.
  void fail(const CallMatch& which, OSStatus status, Times times = Times::kUntilCleared);
  // Status 0 but no id, for the three create operations.
  void succeedWithoutID(Operation create, Times times = Times::kUntilCleared);
  void clearFailures();

  // Matching calls wait until released, or for `length` when given (at most
  // kSimWaitLimit). With Times::kOnce only the next matching call waits.
  using HoldID = int;
  HoldID hold(const CallMatch& which, Times times = Times::kUntilCleared,
              std::optional<std::chrono::milliseconds> length = std::nullopt);
  // True once a call has reached the hold.
  bool waitUntilHeld(HoldID hold, std::chrono::milliseconds timeout = kSimWaitLimit);
  void release(HoldID hold);
  void releaseAll();

  // Runs `action` once, right after the next size query of that list of the system
  // object, before the caller reads its contents: a list that changes in between.
  void afterSizeQuery(uint32_t selector, std::function<void()> action);

  std::vector<Call> calls() const;
  void clearCalls();

  // The IO thread. setIO applies from the next IO cycle on.
  void setIO(const IOScript& script);
  // Runs `cycles` IO cycles of every started IO procedure (kDriven pacing), waiting first
  // for one to be started. False when none was started within the timeout, or when they
  // were stopped before all cycles had run.
  bool deliver(size_t cycles, std::chrono::milliseconds timeout = kSimWaitLimit);
  // Block calls so far, over all IO procedures.
  uint64_t callbacksDelivered() const;
  bool waitForCallbacks(uint64_t total, std::chrono::milliseconds timeout = kSimWaitLimit);

  // AudioHardware.
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           uint32_t qualifierSize, const void* qualifier, uint32_t* ioDataSize,
                           void* data) override;
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               uint32_t qualifierSize, const void* qualifier,
                               uint32_t* outDataSize) override;
  OSStatus getPropertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::string* out) override;
  OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTap) override;
  OSStatus createAggregateDevice(const AggregateDescription& description,
                                 AudioObjectID* outDevice) override;
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outID, AudioObjectID device,
                                   AudioDeviceIOBlock block) override;
  OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  // Called, under the simulation's lock, when a process object is added or removed.
  void setProcessNotice(std::function<void()> notice) override;

 private:
  using Clock = std::chrono::steady_clock;
  using Lock = std::unique_lock<std::mutex>;

  struct ProcessObject {
    int32_t pid = 0;
    std::string bundleID;
    bool input = false;
    bool output = false;
  };
  struct Tap {
    TapDescription description;
    AudioStreamBasicDescription format;
  };
  struct Aggregate {
    AggregateDescription description;
    AudioStreamBasicDescription tapFormat;
  };
  // A destroyed object still in its list until `until` (or until unlist() without one).
  struct Lingering {
    uint32_t list = 0;
    std::optional<Clock::time_point> until;
  };
  struct Rule {
    CallMatch match;
    std::optional<OSStatus> failure;  // absent: success without an id
    Times times = Times::kUntilCleared;
  };
  struct Hold {
    CallMatch match;
    Times times = Times::kUntilCleared;
    std::optional<std::chrono::milliseconds> length;
    bool released = false;
    int reached = 0;
  };
  struct Scripted {
    std::optional<OSStatus> failure;
    bool withoutID = false;
  };
  struct IOProc;
  struct PropertyValue;

  // Records the call, waits at a matching hold and returns the scripted outcome.
  Scripted enter(Lock& lock, const Call& call);
  std::vector<AudioObjectID> listLocked(uint32_t selector) const;
  PropertyValue propertyLocked(AudioObjectID object, uint32_t selector, uint32_t qualifierSize,
                               const void* qualifier) const;
  std::optional<double> deviceRateLocked(AudioObjectID device) const;
  // The procedure `proc` of `device`, or the status that refuses the pair.
  OSStatus ioProcLocked(AudioObjectID device, AudioDeviceIOProcID proc,
                        std::shared_ptr<IOProc>* out) const;
  void lingerLocked(AudioObjectID object, uint32_t list);
  // Waits out a running call of their blocks (they are already marked dead), then
  // releases the blocks on the calling thread.
  void retire(std::vector<std::shared_ptr<IOProc>> procs);
  std::vector<std::shared_ptr<IOProc>> deliverableLocked() const;
  bool callBlock(const std::shared_ptr<IOProc>& proc);
  void ioLoop();

  mutable std::mutex mutex_;
  std::function<void()> processNotice_;  // guarded by mutex_
  std::condition_variable changed_;
  FakeProcessInfo processInfo_;
  AudioObjectID nextID_ = 100;
  std::map<AudioObjectID, ProcessObject> processes_;
  AudioObjectID outputDevice_ = kAudioObjectUnknown;
  AudioStreamBasicDescription tapFormat_;
  std::optional<double> aggregateRate_;
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  std::map<AudioObjectID, Lingering> lingering_;
  std::optional<std::chrono::milliseconds> unlistDelay_{0};
  std::optional<TapDescription> lastTapDescription_;
  std::vector<AggregateDescription> aggregateDescriptions_;
  std::vector<Rule> rules_;
  std::map<HoldID, Hold> holds_;
  HoldID nextHold_ = 1;
  std::map<uint32_t, std::function<void()>> sizeQueryActions_;
  std::vector<Call> calls_;

  std::map<AudioDeviceIOProcID, std::shared_ptr<IOProc>> ioProcs_;
  AudioDeviceIOProcID nextIOProc_ = 1;
  IOScript script_;
  size_t pendingCycles_ = 0;
  uint64_t cyclesDone_ = 0;
  uint64_t callbacks_ = 0;
  bool quit_ = false;
  std::mutex ioMutex_;  // held by the IO thread while a block runs
  std::thread ioThread_;
};

}  // namespace vaskerel::testing
