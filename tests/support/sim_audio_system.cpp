#include "support/sim_audio_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "messaging/log.h"

namespace vaskerel::testing {

struct SimAudioSystem::IOProc {
  AudioObjectID device = kAudioObjectUnknown;
  // Guarded by mutex_.
  bool alive = true;
  bool running = false;
  Clock::time_point nextDue;
  uint64_t frames = 0;
  // Guarded by ioMutex_.
  AudioDeviceIOBlock block;
  std::vector<std::vector<float>> storage;
  std::vector<AudioBuffer> buffers;
};

namespace {

constexpr double kOutputDeviceRate = 48000.0;

bool matches(const CallMatch& match, const Call& call) {
  return (!match.operation || *match.operation == call.operation) &&
         (!match.object || *match.object == call.object) &&
         (!match.selector || *match.selector == call.selector);
}

bool isCreate(Operation operation) {
  return operation == Operation::kCreateProcessTap ||
         operation == Operation::kCreateAggregateDevice || operation == Operation::kCreateIOProcID;
}

bool isList(uint32_t selector) {
  return selector == kAudioHardwarePropertyProcessObjectList ||
         selector == kAudioHardwarePropertyDevices || selector == kAudioHardwarePropertyTapList;
}

template <typename T>
std::vector<uint8_t> bytesOf(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

float sampleOf(const IOContent& content, uint32_t channel, uint64_t frame, double rate) {
  if (const auto* constant = std::get_if<IOConstant>(&content)) return constant->value;
  if (const auto* sine = std::get_if<IOSine>(&content)) {
    if (channel >= sine->tones.size()) return 0.0f;
    const Tone& tone = sine->tones[channel];
    return static_cast<float>(tone.amplitude * std::sin(2.0 * std::numbers::pi * tone.frequency *
                                                        static_cast<double>(frame) / rate));
  }
  return 0.0f;
}

}  // namespace

std::string_view operationName(Operation operation) {
  switch (operation) {
    case Operation::kGetPropertyData:
      return "getPropertyData";
    case Operation::kGetPropertyDataSize:
      return "getPropertyDataSize";
    case Operation::kGetPropertyString:
      return "getPropertyString";
    case Operation::kCreateProcessTap:
      return "createProcessTap";
    case Operation::kCreateAggregateDevice:
      return "createAggregateDevice";
    case Operation::kCreateIOProcID:
      return "createIOProcIDWithBlock";
    case Operation::kDeviceStart:
      return "deviceStart";
    case Operation::kDeviceStop:
      return "deviceStop";
    case Operation::kDestroyIOProcID:
      return "destroyIOProcID";
    case Operation::kDestroyAggregateDevice:
      return "destroyAggregateDevice";
    case Operation::kDestroyProcessTap:
      return "destroyProcessTap";
  }
  return "?";
}

void PrintTo(const Call& call, std::ostream* out) {
  *out << operationName(call.operation) << "(object " << call.object;
  if (call.selector != 0) *out << ", " << statusText(static_cast<int32_t>(call.selector));
  *out << ")";
}

SimAudioSystem::SimAudioSystem() : tapFormat_(floatFormat(48000.0, 2)) {
  outputDevice_ = nextID_++;
  ioThread_ = std::thread([this] { ioLoop(); });
}

SimAudioSystem::~SimAudioSystem() {
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
    for (auto& [id, hold] : holds_)
      hold.released = true;
  }
  changed_.notify_all();
  ioThread_.join();
}

// ---- Scripting

AudioObjectID SimAudioSystem::addProcess(const SimProcess& process) {
  if (process.executablePath || process.shortName) {
    processInfo_.set(process.pid, process.executablePath.value_or(""),
                     process.shortName.value_or(""));
  }
  const std::lock_guard lock(mutex_);
  AudioObjectID id = process.objectID;
  if (id == kAudioObjectUnknown) {
    id = nextID_++;
  } else {
    EXPECT_FALSE(processes_.contains(id)) << "process object " << id << " exists already";
    nextID_ = std::max(nextID_, id + 1);
  }
  processes_[id] = {process.pid, process.bundleID, process.input, process.output};
  if (processNotice_) processNotice_();
  return id;
}

void SimAudioSystem::setRunning(AudioObjectID process, bool input, bool output) {
  const std::lock_guard lock(mutex_);
  const auto found = processes_.find(process);
  if (found == processes_.end()) {
    ADD_FAILURE() << "no process object " << process;
    return;
  }
  found->second.input = input;
  found->second.output = output;
}

void SimAudioSystem::removeProcess(AudioObjectID process) {
  const std::lock_guard lock(mutex_);
  EXPECT_EQ(processes_.erase(process), 1u) << "no process object " << process;
  if (processNotice_) processNotice_();
}

void SimAudioSystem::setProcessNotice(std::function<void()> notice) {
  const std::lock_guard lock(mutex_);
  processNotice_ = std::move(notice);
}

AudioObjectID SimAudioSystem::defaultOutputDevice() const {
  const std::lock_guard lock(mutex_);
  return outputDevice_;
}

void SimAudioSystem::removeDefaultOutputDevice() {
  const std::lock_guard lock(mutex_);
  outputDevice_ = kAudioObjectUnknown;
}

AudioStreamBasicDescription SimAudioSystem::floatFormat(double rate, uint32_t channels) {
  AudioStreamBasicDescription format;
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat;
  format.mBytesPerPacket = 4 * channels;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 4 * channels;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;
  return format;
}

void SimAudioSystem::setTapFormat(const AudioStreamBasicDescription& format) {
  const std::lock_guard lock(mutex_);
  tapFormat_ = format;
}

void SimAudioSystem::setAggregateRate(std::optional<double> rate) {
  const std::lock_guard lock(mutex_);
  aggregateRate_ = rate;
}

std::optional<TapDescription> SimAudioSystem::lastTapDescription() const {
  const std::lock_guard lock(mutex_);
  return lastTapDescription_;
}

std::vector<AggregateDescription> SimAudioSystem::aggregateDescriptions() const {
  const std::lock_guard lock(mutex_);
  return aggregateDescriptions_;
}

size_t SimAudioSystem::liveTaps() const {
  const std::lock_guard lock(mutex_);
  return taps_.size();
}

size_t SimAudioSystem::liveAggregates() const {
  const std::lock_guard lock(mutex_);
  return aggregates_.size();
}

size_t SimAudioSystem::liveIOProcs() const {
  const std::lock_guard lock(mutex_);
  return ioProcs_.size();
}

void SimAudioSystem::unlistAfter(std::chrono::milliseconds delay) {
  const std::lock_guard lock(mutex_);
  unlistDelay_ = delay;
}

void SimAudioSystem::unlistOnlyWhenTold() {
  const std::lock_guard lock(mutex_);
  unlistDelay_.reset();
}

void SimAudioSystem::unlist(AudioObjectID object) {
  const std::lock_guard lock(mutex_);
  lingering_.erase(object);
}

void SimAudioSystem::fail(const CallMatch& which, OSStatus status, Times times) {
  const std::lock_guard lock(mutex_);
  rules_.push_back({which, status, times});
}

void SimAudioSystem::succeedWithoutID(Operation create, Times times) {
  EXPECT_TRUE(isCreate(create)) << operationName(create) << " returns no id";
  const std::lock_guard lock(mutex_);
  rules_.push_back({{.operation = create}, std::nullopt, times});
}

void SimAudioSystem::clearFailures() {
  const std::lock_guard lock(mutex_);
  rules_.clear();
}

SimAudioSystem::HoldID SimAudioSystem::hold(const CallMatch& which, Times times,
                                            std::optional<std::chrono::milliseconds> length) {
  const std::lock_guard lock(mutex_);
  const HoldID id = nextHold_++;
  holds_[id] = {which, times, length};
  return id;
}

bool SimAudioSystem::waitUntilHeld(HoldID hold, std::chrono::milliseconds timeout) {
  Lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return holds_.at(hold).reached > 0; });
}

void SimAudioSystem::release(HoldID hold) {
  {
    const std::lock_guard lock(mutex_);
    holds_.at(hold).released = true;
  }
  changed_.notify_all();
}

void SimAudioSystem::releaseAll() {
  {
    const std::lock_guard lock(mutex_);
    for (auto& [id, hold] : holds_)
      hold.released = true;
  }
  changed_.notify_all();
}

void SimAudioSystem::afterSizeQuery(uint32_t selector, std::function<void()> action) {
  const std::lock_guard lock(mutex_);
  sizeQueryActions_[selector] = std::move(action);
}

std::vector<Call> SimAudioSystem::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

void SimAudioSystem::clearCalls() {
  const std::lock_guard lock(mutex_);
  calls_.clear();
}

void SimAudioSystem::setIO(const IOScript& script) {
  {
    const std::lock_guard lock(mutex_);
    script_ = script;
  }
  changed_.notify_all();
}

bool SimAudioSystem::deliver(size_t cycles, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Lock lock(mutex_);
  EXPECT_EQ(script_.pacing, IOPacing::kDriven) << "deliver() drives only kDriven pacing";
  if (script_.pacing != IOPacing::kDriven) return false;
  if (!changed_.wait_until(lock, deadline, [&] { return quit_ || !deliverableLocked().empty(); }) ||
      quit_) {
    return false;
  }
  pendingCycles_ += cycles;
  const uint64_t target = cyclesDone_ + pendingCycles_;
  changed_.notify_all();
  changed_.wait_until(lock, deadline, [&] {
    return quit_ || cyclesDone_ >= target || deliverableLocked().empty();
  });
  if (cyclesDone_ >= target) return true;
  pendingCycles_ = 0;
  return false;
}

uint64_t SimAudioSystem::callbacksDelivered() const {
  const std::lock_guard lock(mutex_);
  return callbacks_;
}

bool SimAudioSystem::waitForCallbacks(uint64_t total, std::chrono::milliseconds timeout) {
  Lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return callbacks_ >= total; });
}

// ---- Internals

SimAudioSystem::Scripted SimAudioSystem::enter(Lock& lock, const Call& call) {
  calls_.push_back(call);
  for (auto& [id, hold] : holds_) {
    if (hold.released || !matches(hold.match, call)) continue;
    if (hold.times == Times::kOnce && hold.reached > 0) continue;
    ++hold.reached;
    changed_.notify_all();
    // holds_ only grows, so `hold` stays valid while the mutex is let go.
    const auto letGo = [&] { return quit_ || hold.released; };
    if (hold.length) {
      changed_.wait_for(lock, std::min(*hold.length, kSimWaitLimit), letGo);
    } else if (!changed_.wait_for(lock, kSimWaitLimit, letGo)) {
      ADD_FAILURE() << "a held call was never released: " << ::testing::PrintToString(call);
    }
    break;
  }
  for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
    if (!matches(rule->match, call)) continue;
    const Scripted scripted{rule->failure, !rule->failure.has_value()};
    if (rule->times == Times::kOnce) rules_.erase(rule);
    return scripted;
  }
  return {};
}

std::vector<AudioObjectID> SimAudioSystem::listLocked(uint32_t selector) const {
  std::vector<AudioObjectID> ids;
  if (selector == kAudioHardwarePropertyProcessObjectList) {
    for (const auto& [id, process] : processes_)
      ids.push_back(id);
  } else if (selector == kAudioHardwarePropertyDevices) {
    if (outputDevice_ != kAudioObjectUnknown) ids.push_back(outputDevice_);
    for (const auto& [id, aggregate] : aggregates_)
      ids.push_back(id);
  } else if (selector == kAudioHardwarePropertyTapList) {
    for (const auto& [id, tap] : taps_)
      ids.push_back(id);
  }
  const auto now = Clock::now();
  for (const auto& [id, lingering] : lingering_) {
    if (lingering.list == selector && (!lingering.until || *lingering.until > now)) {
      ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<double> SimAudioSystem::deviceRateLocked(AudioObjectID device) const {
  if (device != kAudioObjectUnknown && device == outputDevice_) return kOutputDeviceRate;
  const auto aggregate = aggregates_.find(device);
  if (aggregate == aggregates_.end()) return std::nullopt;
  return aggregateRate_.value_or(aggregate->second.tapFormat.mSampleRate);
}

OSStatus SimAudioSystem::ioProcLocked(AudioObjectID device, AudioDeviceIOProcID proc,
                                      std::shared_ptr<IOProc>* out) const {
  const auto found = ioProcs_.find(proc);
  if (found == ioProcs_.end()) return kAudioHardwareIllegalOperationError;
  if (found->second->device != device) return kAudioHardwareBadDeviceError;
  *out = found->second;
  return kAudioHardwareNoError;
}

void SimAudioSystem::lingerLocked(AudioObjectID object, uint32_t list) {
  if (!unlistDelay_) {
    lingering_[object] = {list, std::nullopt};
  } else if (unlistDelay_->count() > 0) {
    lingering_[object] = {list, Clock::now() + *unlistDelay_};
  }
}

// ---- Properties

// The value of a property, or the status that refuses it.
struct SimAudioSystem::PropertyValue {
  OSStatus status = kAudioHardwareNoError;
  std::vector<uint8_t> bytes = {};
  bool list = false;
};

SimAudioSystem::PropertyValue SimAudioSystem::propertyLocked(AudioObjectID object,
                                                             uint32_t selector,
                                                             uint32_t qualifierSize,
                                                             const void* qualifier) const {
  if (object == kAudioObjectSystemObject) {
    if (isList(selector)) {
      const std::vector<AudioObjectID> ids = listLocked(selector);
      std::vector<uint8_t> bytes(ids.size() * sizeof(AudioObjectID));
      if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
      return {kAudioHardwareNoError, std::move(bytes), true};
    }
    if (selector == kAudioHardwarePropertyDefaultSystemOutputDevice) {
      return {kAudioHardwareNoError, bytesOf(outputDevice_)};
    }
    if (selector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
      if (qualifierSize != sizeof(int32_t) || qualifier == nullptr) {
        return {kAudioHardwareBadPropertySizeError};
      }
      int32_t pid = 0;
      std::memcpy(&pid, qualifier, sizeof(pid));
      // The first object of the pid; none is id 0, not an error.
      AudioObjectID found = kAudioObjectUnknown;
      for (const auto& [id, process] : processes_) {
        if (process.pid == pid) {
          found = id;
          break;
        }
      }
      return {kAudioHardwareNoError, bytesOf(found)};
    }
    return {kAudioHardwareUnknownPropertyError};
  }
  if (const auto process = processes_.find(object); process != processes_.end()) {
    switch (selector) {
      case kAudioProcessPropertyPID:
        return {kAudioHardwareNoError, bytesOf(static_cast<uint32_t>(process->second.pid))};
      case kAudioProcessPropertyIsRunningInput:
        return {kAudioHardwareNoError, bytesOf(uint32_t{process->second.input})};
      case kAudioProcessPropertyIsRunningOutput:
        return {kAudioHardwareNoError, bytesOf(uint32_t{process->second.output})};
      default:
        return {kAudioHardwareUnknownPropertyError};
    }
  }
  if (const auto tap = taps_.find(object); tap != taps_.end()) {
    if (selector != kAudioTapPropertyFormat) return {kAudioHardwareUnknownPropertyError};
    return {kAudioHardwareNoError, bytesOf(tap->second.format)};
  }
  if (const std::optional<double> rate = deviceRateLocked(object)) {
    if (selector != kAudioDevicePropertyNominalSampleRate) {
      return {kAudioHardwareUnknownPropertyError};
    }
    return {kAudioHardwareNoError, bytesOf(*rate)};
  }
  return {kAudioHardwareBadObjectError};
}

OSStatus SimAudioSystem::getPropertyData(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         uint32_t qualifierSize, const void* qualifier,
                                         uint32_t* ioDataSize, void* data) {
  Lock lock(mutex_);
  const Scripted scripted = enter(lock, {Operation::kGetPropertyData, object, address.mSelector});
  if (scripted.failure) return *scripted.failure;
  if (ioDataSize == nullptr || data == nullptr) return kAudioHardwareIllegalOperationError;
  const PropertyValue value = propertyLocked(object, address.mSelector, qualifierSize, qualifier);
  if (value.status != kAudioHardwareNoError) return value.status;
  size_t size = value.bytes.size();
  if (value.list) {
    // Like the real thing: as many whole ids as fit.
    size = std::min<size_t>(size, *ioDataSize / sizeof(AudioObjectID) * sizeof(AudioObjectID));
  } else if (*ioDataSize < size) {
    return kAudioHardwareBadPropertySizeError;
  }
  if (size > 0) std::memcpy(data, value.bytes.data(), size);
  *ioDataSize = static_cast<uint32_t>(size);
  return kAudioHardwareNoError;
}

OSStatus SimAudioSystem::getPropertyDataSize(AudioObjectID object,
                                             const AudioObjectPropertyAddress& address,
                                             uint32_t qualifierSize, const void* qualifier,
                                             uint32_t* outDataSize) {
  std::function<void()> action;
  {
    Lock lock(mutex_);
    const Scripted scripted =
        enter(lock, {Operation::kGetPropertyDataSize, object, address.mSelector});
    if (scripted.failure) return *scripted.failure;
    if (outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
    const PropertyValue value = propertyLocked(object, address.mSelector, qualifierSize, qualifier);
    if (value.status != kAudioHardwareNoError) return value.status;
    *outDataSize = static_cast<uint32_t>(value.bytes.size());
    if (object == kAudioObjectSystemObject) {
      const auto found = sizeQueryActions_.find(address.mSelector);
      if (found != sizeQueryActions_.end()) {
        action = std::move(found->second);
        sizeQueryActions_.erase(found);
      }
    }
  }
  if (action) action();
  return kAudioHardwareNoError;
}

OSStatus SimAudioSystem::getPropertyString(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           std::string* out) {
  Lock lock(mutex_);
  const Scripted scripted = enter(lock, {Operation::kGetPropertyString, object, address.mSelector});
  if (scripted.failure) return *scripted.failure;
  if (out == nullptr) return kAudioHardwareIllegalOperationError;
  const uint32_t selector = address.mSelector;
  std::optional<std::string> text;
  bool known = false;
  if (const auto process = processes_.find(object); process != processes_.end()) {
    known = true;
    if (selector == kAudioProcessPropertyBundleID) text = process->second.bundleID;
  } else if (const auto tap = taps_.find(object); tap != taps_.end()) {
    known = true;
    if (selector == kAudioTapPropertyUID) text = tap->second.description.uuid;
  } else if (const auto aggregate = aggregates_.find(object); aggregate != aggregates_.end()) {
    known = true;
    if (selector == kAudioDevicePropertyDeviceUID) text = aggregate->second.description.uid;
  } else if (object != kAudioObjectUnknown && object == outputDevice_) {
    known = true;
    if (selector == kAudioDevicePropertyDeviceUID) text = kOutputDeviceUID;
  }
  if (!known) return kAudioHardwareBadObjectError;
  if (!text) return kAudioHardwareUnknownPropertyError;
  *out = std::move(*text);
  return kAudioHardwareNoError;
}

// ---- Taps, aggregate devices, IO procedures

OSStatus SimAudioSystem::createProcessTap(const TapDescription& description,
                                          AudioObjectID* outTap) {
  Lock lock(mutex_);
  lastTapDescription_ = description;
  const Scripted scripted = enter(lock, {Operation::kCreateProcessTap});
  if (scripted.failure) return *scripted.failure;
  if (scripted.withoutID) return kAudioHardwareNoError;
  if (outTap == nullptr) return kAudioHardwareIllegalOperationError;
  const AudioObjectID tap = nextID_++;
  taps_[tap] = {description, tapFormat_};
  *outTap = tap;
  return kAudioHardwareNoError;
}

OSStatus SimAudioSystem::createAggregateDevice(const AggregateDescription& description,
                                               AudioObjectID* outDevice) {
  Lock lock(mutex_);
  aggregateDescriptions_.push_back(description);
  const Scripted scripted = enter(lock, {Operation::kCreateAggregateDevice});
  if (scripted.failure) return *scripted.failure;
  if (scripted.withoutID) return kAudioHardwareNoError;
  if (outDevice == nullptr) return kAudioHardwareIllegalOperationError;
  // Only what exists can be aggregated: the tap by its UID, the output device by its.
  std::optional<AudioStreamBasicDescription> tapFormat;
  for (const AggregateSubTap& subTap : description.taps) {
    const auto tap = std::find_if(taps_.begin(), taps_.end(), [&](const auto& entry) {
      return entry.second.description.uuid == subTap.uid;
    });
    if (tap == taps_.end()) return kAudioHardwareBadObjectError;
    if (!tapFormat) tapFormat = tap->second.format;
  }
  for (const std::string& uid : description.subdevices) {
    if (outputDevice_ == kAudioObjectUnknown || uid != kOutputDeviceUID) {
      return kAudioHardwareBadDeviceError;
    }
  }
  const AudioObjectID device = nextID_++;
  aggregates_[device] = {description, tapFormat.value_or(floatFormat(kOutputDeviceRate, 2))};
  *outDevice = device;
  return kAudioHardwareNoError;
}

OSStatus SimAudioSystem::createIOProcIDWithBlock(AudioDeviceIOProcID* outID, AudioObjectID device,
                                                 AudioDeviceIOBlock block) {
  Lock lock(mutex_);
  const Scripted scripted = enter(lock, {Operation::kCreateIOProcID, device});
  if (scripted.failure) return *scripted.failure;
  if (scripted.withoutID) return kAudioHardwareNoError;
  if (outID == nullptr || !block) return kAudioHardwareIllegalOperationError;
  if (!aggregates_.contains(device)) return kAudioHardwareBadDeviceError;
  auto proc = std::make_shared<IOProc>();
  proc->device = device;
  proc->block = std::move(block);
  const AudioDeviceIOProcID id = nextIOProc_++;
  ioProcs_[id] = std::move(proc);
  *outID = id;
  return kAudioHardwareNoError;
}

OSStatus SimAudioSystem::deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) {
  {
    Lock lock(mutex_);
    const Scripted scripted = enter(lock, {Operation::kDeviceStart, device});
    if (scripted.failure) return *scripted.failure;
    std::shared_ptr<IOProc> started;
    if (const OSStatus status = ioProcLocked(device, proc, &started)) return status;
    if (!started->running) {
      started->running = true;
      started->nextDue = Clock::now();
    }
  }
  changed_.notify_all();
  return kAudioHardwareNoError;
}

OSStatus SimAudioSystem::deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) {
  {
    Lock lock(mutex_);
    const Scripted scripted = enter(lock, {Operation::kDeviceStop, device});
    if (scripted.failure) return *scripted.failure;
    std::shared_ptr<IOProc> stopped;
    if (const OSStatus status = ioProcLocked(device, proc, &stopped)) return status;
    stopped->running = false;
  }
  changed_.notify_all();
  // The IO thread checks `running` only while it holds ioMutex_: once we have had the
  // mutex, a block that was running has returned and no new call can begin.
  const std::lock_guard io(ioMutex_);
  return kAudioHardwareNoError;
}

OSStatus SimAudioSystem::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) {
  std::shared_ptr<IOProc> dead;
  {
    Lock lock(mutex_);
    const Scripted scripted = enter(lock, {Operation::kDestroyIOProcID, device});
    if (scripted.failure) return *scripted.failure;
    if (const OSStatus status = ioProcLocked(device, proc, &dead)) return status;
    dead->alive = false;
    dead->running = false;
    ioProcs_.erase(proc);
  }
  changed_.notify_all();
  retire({dead});
  return kAudioHardwareNoError;
}

OSStatus SimAudioSystem::destroyAggregateDevice(AudioObjectID device) {
  std::vector<std::shared_ptr<IOProc>> dead;
  {
    Lock lock(mutex_);
    const Scripted scripted = enter(lock, {Operation::kDestroyAggregateDevice, device});
    if (scripted.failure) return *scripted.failure;
    if (aggregates_.erase(device) == 0) return kAudioHardwareBadDeviceError;
    // Its IO procedures go with it.
    std::erase_if(ioProcs_, [&](const auto& entry) {
      if (entry.second->device != device) return false;
      entry.second->alive = false;
      entry.second->running = false;
      dead.push_back(entry.second);
      return true;
    });
    lingerLocked(device, kAudioHardwarePropertyDevices);
  }
  changed_.notify_all();
  retire(std::move(dead));
  return kAudioHardwareNoError;
}

OSStatus SimAudioSystem::destroyProcessTap(AudioObjectID tap) {
  Lock lock(mutex_);
  const Scripted scripted = enter(lock, {Operation::kDestroyProcessTap, tap});
  if (scripted.failure) return *scripted.failure;
  if (taps_.erase(tap) == 0) return kAudioHardwareBadObjectError;
  lingerLocked(tap, kAudioHardwarePropertyTapList);
  return kAudioHardwareNoError;
}

void SimAudioSystem::retire(std::vector<std::shared_ptr<IOProc>> procs) {
  std::vector<AudioDeviceIOBlock> blocks;
  {
    const std::lock_guard io(ioMutex_);
    for (const auto& proc : procs) {
      blocks.push_back(std::move(proc->block));
      proc->block = nullptr;
    }
  }
  // The blocks, and what they hold, are released here, on the caller's thread.
}

// ---- The IO thread

std::vector<std::shared_ptr<SimAudioSystem::IOProc>> SimAudioSystem::deliverableLocked() const {
  std::vector<std::shared_ptr<IOProc>> procs;
  if (std::holds_alternative<IONoCallbacks>(script_.content)) return procs;
  for (const auto& [id, proc] : ioProcs_) {
    if (proc->running) procs.push_back(proc);
  }
  return procs;
}

void SimAudioSystem::ioLoop() {
  Lock lock(mutex_);
  while (!quit_) {
    const std::vector<std::shared_ptr<IOProc>> procs = deliverableLocked();
    if (procs.empty()) {
      pendingCycles_ = 0;
      changed_.wait(lock);
      continue;
    }
    if (script_.pacing == IOPacing::kDriven) {
      if (pendingCycles_ == 0) {
        changed_.wait(lock);
        continue;
      }
      lock.unlock();
      for (const auto& proc : procs)
        callBlock(proc);
      lock.lock();
      if (pendingCycles_ > 0) --pendingCycles_;
      ++cyclesDone_;
      changed_.notify_all();
      continue;
    }
    const auto soonest = std::min_element(procs.begin(), procs.end(),
                                          [](auto& a, auto& b) { return a->nextDue < b->nextDue; });
    const std::shared_ptr<IOProc> proc = *soonest;
    if (Clock::now() < proc->nextDue) {
      changed_.wait_until(lock, proc->nextDue);
      continue;
    }
    lock.unlock();
    callBlock(proc);
    lock.lock();
    const double rate = deviceRateLocked(proc->device).value_or(kOutputDeviceRate);
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(script_.framesPerCallback / rate));
    proc->nextDue += period;
    // After a stall (a slow block, a loaded machine) carry on from now instead of bursting.
    if (proc->nextDue + 8 * period < Clock::now()) proc->nextDue = Clock::now();
  }
}

bool SimAudioSystem::callBlock(const std::shared_ptr<IOProc>& proc) {
  const std::lock_guard io(ioMutex_);
  AudioTimeStamp now;
  {
    const std::lock_guard lock(mutex_);
    if (!proc->alive || !proc->running) return false;
    if (std::holds_alternative<IONoCallbacks>(script_.content)) return false;
    const auto aggregate = aggregates_.find(proc->device);
    if (aggregate == aggregates_.end()) return false;
    const double rate = deviceRateLocked(proc->device).value_or(kOutputDeviceRate);
    const IOLayout& layout = script_.layout;
    const uint32_t channels =
        layout.channels.value_or(aggregate->second.tapFormat.mChannelsPerFrame);
    const uint32_t frames = script_.framesPerCallback;
    const bool interleaved = layout.kind == IOLayout::Kind::kInterleaved;
    const size_t tapBuffers = interleaved ? 1 : channels;
    proc->storage.resize(layout.leadingBuffers + tapBuffers);
    proc->buffers.resize(proc->storage.size());
    for (size_t b = 0; b < proc->storage.size(); ++b) {
      const bool leading = b < layout.leadingBuffers;
      const uint32_t bufferChannels = (leading || !interleaved) ? 1 : channels;
      std::vector<float>& samples = proc->storage[b];
      samples.assign(size_t{frames} * bufferChannels, leading ? layout.leadingValue : 0.0f);
      proc->buffers[b] = {bufferChannels, static_cast<uint32_t>(samples.size() * sizeof(float)),
                          samples.data()};
    }
    for (uint32_t frame = 0; frame < frames; ++frame) {
      for (uint32_t channel = 0; channel < channels; ++channel) {
        const float value = sampleOf(script_.content, channel, proc->frames + frame, rate);
        if (interleaved) {
          proc->storage[layout.leadingBuffers][size_t{frame} * channels + channel] = value;
        } else {
          proc->storage[layout.leadingBuffers + channel][frame] = value;
        }
      }
    }
    now.mSampleTime = static_cast<double>(proc->frames);
    now.mHostTime = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
    proc->frames += frames;
  }
  const AudioBufferList input{static_cast<uint32_t>(proc->buffers.size()), proc->buffers.data()};
  AudioBufferList output;
  proc->block(now, input, now, output, now);
  {
    const std::lock_guard lock(mutex_);
    ++callbacks_;
  }
  changed_.notify_all();
  return true;
}

}  // namespace vaskerel::testing
