// A simulated audio server: an AudioSystem whose clients, captures, failures, slow calls
// and audio the test scripts.
//
//   SimAudioSystem sim;
//   uint64_t zoom = sim.addProcess({.pid = 4242, .appId = "us.zoom.xos", .output = true,
//                                   .executablePath = "/opt/zoom/zoom"});
//   ProcessCatalog catalog(sim, sim.processInfo());
//   sim.fail({.operation = Operation::kOpenCapture}, kAudioFailed, Times::kOnce);
//   auto slow = sim.hold({.operation = Operation::kStart});  // a server that is slow
//   sim.waitUntilHeld(slow);  ...  sim.release(slow);
//   sim.setIO({.content = IOSine{{{440.0, 0.5f}, {880.0, 0.25f}}}});
//   sim.deliver(10);  // ten cycles of every started capture, done when it returns
//   sim.calls();      // every call so far, in order
//   sim.stopServer();  ...  sim.startServer();  // a server that goes away and comes back
//
// How it works: one mutex guards all state; every call records itself, waits at a
// matching hold (without the mutex), then applies a scripted failure or does its work.
// One IO thread calls the blocks of started captures, either when the test asks
// (deliver) or in real time at the capture's rate. It holds a second mutex, ioMutex_,
// around each block call, and stop and close take that mutex before they return: after
// them the block is not running and will not run again. A block that does not return
// within kSimStopLimit makes stop and close fail and keeps it (and what it holds) alive
// until it returns. Never call the simulation from inside a block.
//
// The simulation's destructor joins the IO thread; captures that outlive it reply
// kAudioNotRunning, as those of a backend that is gone do. A held call that nobody
// releases continues after kSimWaitLimit and fails the test, so that a test that stops
// half-way cannot hang on it.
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
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio_objects/audio_system.h"
#include "support/fake_process_info.h"
#include "support/sim_microphone.h"

namespace vaskerel::testing {

enum class Operation {
  kProcesses,
  kOpenCapture,
  kStart,
  kStop,
  kClose,
  kRetarget,
  kAccess,
  kOpenMicrophone,
};
std::string_view operationName(Operation operation);

// One call as the simulation saw it. `capture` numbers the capture that the call was
// made on (1 for the first one opened, and so on); 0 for calls on the system.
struct Call {
  Operation operation = Operation::kProcesses;
  uint64_t capture = 0;
  bool operator==(const Call&) const = default;
};
void PrintTo(const Call& call, std::ostream* out);

// Which calls a failure or a hold applies to; a field left empty matches anything.
// Every field of the scripting structs has an initializer, so that designated
// initializers may leave any of them out.
struct CallMatch {
  std::optional<Operation> operation = {};
  std::optional<uint64_t> capture = {};
};

enum class Times { kOnce, kUntilCleared };

struct Tone {
  double frequency = 0;
  float amplitude = 0;
};
// amplitude * sin(2π * frequency * n / rate) for frame n since the start; one tone per
// channel, channels beyond the list are silent.
struct IOSine {
  std::vector<Tone> tones = {};
};

struct SimProcess {
  int32_t pid = 0;
  std::string appId = {};
  bool input = false;
  bool output = false;
  // When given, processInfo() answers them for `pid`.
  std::optional<std::string> executablePath = {};
  std::optional<std::string> shortName = {};
  // Its playback streams, which IOClients content mixes into the captures that record it.
  std::vector<IOSine> streams = {};
};

struct IOSilence {};
struct IOConstant {
  float value = 0;
};
// The same samples on every channel: frame n since the start plays samples[n % size].
struct IOSamples {
  std::shared_ptr<const std::vector<float>> samples = {};
};
// The capture runs, but its block is never called.
struct IONoCallbacks {};
// What a server delivers: each capture receives the sum of the streams of the clients it
// records, or of every client for a capture of everything.
struct IOClients {};
using IOContent = std::variant<IOSilence, IOConstant, IOSine, IOSamples, IONoCallbacks, IOClients>;

enum class IOPacing {
  kDriven,    // only when the test calls deliver()
  kRealTime,  // framesPerCallback / rate apart, from the start of the capture
};

struct IOScript {
  uint32_t framesPerCallback = 512;
  IOContent content = IOSilence{};
  IOPacing pacing = IOPacing::kDriven;
};

inline constexpr std::chrono::milliseconds kSimWaitLimit{10000};
// How long stop and close wait for a running block to return.
inline constexpr std::chrono::milliseconds kSimStopLimit{2000};

// A mutex with a timed lock that the thread sanitizer follows: it does not see the timed
// waits of std::timed_mutex, and reports their unlocks as unlocks of an unlocked mutex.
class WaitableMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    free_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) {
    std::unique_lock guard(mutex_);
    if (!free_.wait_for(guard, limit, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
};

class SimAudioSystem final : public AudioSystem {
 public:
  // Starts with no client, a capture format of 48 kHz stereo float and access granted.
  SimAudioSystem();
  ~SimAudioSystem() override;
  SimAudioSystem(const SimAudioSystem&) = delete;
  SimAudioSystem& operator=(const SimAudioSystem&) = delete;

  // Clients. Ids are handed out in increasing order; adding and removing one calls the
  // notice, as a client that comes or goes does.
  uint64_t addProcess(const SimProcess& process);
  void setRunning(uint64_t process, bool input, bool output);
  void removeProcess(uint64_t process);
  // One more playback stream of the client, as IOClients content plays it.
  void addStream(uint64_t process, const IOSine& stream);
  FakeProcessInfo& processInfo() { return processInfo_; }

  // The server goes away: every call fails with kAudioNotRunning and access() replies
  // kUnreachable, its clients are gone (with a notice), and captures of processes stop and
  // stay dead until closed. Once it is back, captures of everything record again by
  // themselves; ids handed out before name nobody.
  void stopServer();
  void startServer();

  // Captures.
  static CaptureFormat floatFormat(double rate, uint32_t channels);
  void setFormat(const CaptureFormat& format);      // for captures opened later
  std::optional<CaptureTarget> lastTarget() const;  // of the last openCapture, failed or not
  // The processes an open capture records now (after retargets); absent once closed.
  std::optional<std::vector<uint64_t>> targetOf(uint64_t capture) const;
  size_t openCaptures() const;                         // opened and not yet closed
  size_t openCaptures(const std::string& name) const;  // of those, the ones called `name`
  // The streams that open captures named `name` hold, as a server counts them: one for a
  // capture of everything, one for each listed client that a capture of processes records.
  size_t streamsNamed(const std::string& name) const;
  size_t runningCaptures() const;  // started and not yet stopped
  void setAccess(Access access);
  // More clients than this in one capture fail its open or retarget with kAudioFull.
  void setCaptureClientLimit(size_t limit);

  // Scripted outcomes; the first matching rule, in the order given, applies. A failed
  // close reports the stream as not removed.
  void fail(const CallMatch& which, AudioStatus status, Times times = Times::kUntilCleared);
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

  std::vector<Call> calls() const;
  void clearCalls();

  // The IO thread. setIO applies from the next cycle on.
  void setIO(const IOScript& script);
  // Runs `cycles` cycles of every started capture (kDriven pacing), waiting first for
  // one to be started. False when none was started within the timeout, or when they
  // were stopped before all cycles had run.
  bool deliver(size_t cycles, std::chrono::milliseconds timeout = kSimWaitLimit);
  // Block calls so far, over all captures.
  uint64_t callbacksDelivered() const;
  bool waitForCallbacks(uint64_t total, std::chrono::milliseconds timeout = kSimWaitLimit);

  // AudioSystem.
  AudioExpected<std::vector<ServerProcess>> processes() override;
  AudioExpected<std::unique_ptr<AudioCapture>> openCapture(const CaptureTarget& target) override;
  // Called, under the simulation's lock, when a client is added or removed.
  void setProcessNotice(std::function<void()> notice) override;
  Access access() override;
  size_t captureClientLimit() const override;
  AudioExpected<std::unique_ptr<AudioMicrophone>> openMicrophone(
      const std::string& name, std::function<void()> changed) override;

  // The default input that openMicrophone records.
  SimInput& input() { return input_; }

 private:
  class Capture;
  struct Stream;
  // What captures reach the simulation through; cleared when it is destroyed.
  struct Link {
    std::shared_mutex mutex;
    SimAudioSystem* sim = nullptr;
  };
  using Clock = std::chrono::steady_clock;
  using Lock = std::unique_lock<std::mutex>;

  struct Rule {
    CallMatch match;
    AudioStatus failure = kAudioFailed;
    Times times = Times::kUntilCleared;
  };
  struct Hold {
    CallMatch match;
    Times times = Times::kUntilCleared;
    std::optional<std::chrono::milliseconds> length;
    bool released = false;
    int reached = 0;
  };

  // Records the call, waits at a matching hold and returns the scripted failure, if any.
  std::optional<AudioStatus> enter(Lock& lock, const Call& call);
  // Capture's calls.
  AudioStatus start(uint64_t capture, CaptureCallback block);
  AudioStatus stop(uint64_t capture);
  AudioStatus retarget(uint64_t capture, const std::vector<uint64_t>& processes);
  AudioCapture::Closed close(uint64_t capture);
  // Marks the stream stopped, waits out a running call of its block, then releases the
  // block on the calling thread. False when the block did not return within
  // kSimStopLimit: it stays with the stream then.
  bool stopStream(Lock& lock, std::shared_ptr<Stream> stream);
  // The status of a call on a capture of a server that went away; kAudioOK otherwise.
  AudioStatus serverGone(const Stream& stream) const;
  float clientsSample(const Stream& stream, uint32_t channel, uint64_t frame) const;
  std::vector<std::shared_ptr<Stream>> deliverableLocked() const;
  bool callBlock(const std::shared_ptr<Stream>& stream);
  void ioLoop();

  mutable std::mutex mutex_;
  std::function<void()> processNotice_;  // guarded by mutex_
  std::condition_variable changed_;
  FakeProcessInfo processInfo_;
  uint64_t nextProcess_ = 100;
  bool down_ = false;
  std::map<uint64_t, ServerProcess> processes_;
  std::map<uint64_t, std::vector<IOSine>> playing_;  // the streams of processes_
  CaptureFormat format_;
  Access access_ = Access::kGranted;
  size_t captureClientLimit_ = SIZE_MAX;
  std::optional<CaptureTarget> lastTarget_;
  uint64_t nextCapture_ = 1;
  std::map<uint64_t, std::shared_ptr<Stream>> streams_;  // open captures
  std::vector<Rule> rules_;
  std::map<HoldID, Hold> holds_;
  HoldID nextHold_ = 1;
  std::vector<Call> calls_;

  IOScript script_;
  size_t pendingCycles_ = 0;
  uint64_t cyclesDone_ = 0;
  uint64_t callbacks_ = 0;
  bool quit_ = false;
  WaitableMutex ioMutex_;  // held by the IO thread while a block runs
  std::thread ioThread_;
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  SimInput input_;
};

}  // namespace vaskerel::testing
