#include "support/sim_audio_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

namespace vaskerel::testing {

// One open capture. `block` changes only with both mutex_ and ioMutex_ held, and
// `running` is set only so; the IO thread checks `running` under both and then calls the
// block under ioMutex_ alone, so it never sees a block change under it. A stop that gives
// up waiting for a block clears `running` under mutex_ alone: the block is not called again.
struct SimAudioSystem::Stream {
  uint64_t number = 0;
  CaptureFormat format;
  std::string name;
  std::vector<uint64_t> processes;  // guarded by mutex_
  // Guarded by mutex_.
  bool running = false;
  bool dead = false;  // a capture of processes whose server went away
  Clock::time_point nextDue;
  uint64_t frames = 0;
  // Guarded by ioMutex_.
  CaptureCallback block;
  std::vector<float> samples;
  std::vector<const float*> planes;  // into samples: one, or one per channel
  size_t chunkFrames = 0;
};

class SimAudioSystem::Capture final : public AudioCapture {
 public:
  Capture(std::shared_ptr<Link> link, uint64_t number, const CaptureFormat& format)
      : link_(std::move(link)), number_(number), format_(format) {}
  ~Capture() override {
    if (!closed_.load()) close();
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  CaptureFormat format() const override { return format_; }
  AudioStatus start(CaptureCallback block) override {
    const std::shared_lock lock(link_->mutex);
    if (link_->sim == nullptr) return kAudioNotRunning;
    return link_->sim->start(number_, std::move(block));
  }
  AudioStatus stop() override {
    const std::shared_lock lock(link_->mutex);
    if (link_->sim == nullptr) return kAudioNotRunning;
    return link_->sim->stop(number_);
  }
  AudioStatus retarget(const std::vector<uint64_t>& processes) override {
    if (closed_.load()) return kAudioIllegal;
    const std::shared_lock lock(link_->mutex);
    if (link_->sim == nullptr) return kAudioNotRunning;
    return link_->sim->retarget(number_, processes);
  }
  Closed close() override {
    closed_ = true;
    const std::shared_lock lock(link_->mutex);
    if (link_->sim == nullptr) return {kAudioNotRunning, false};
    return link_->sim->close(number_);
  }

 private:
  const std::shared_ptr<Link> link_;
  const uint64_t number_;
  const CaptureFormat format_;
  std::atomic<bool> closed_ = false;
};

namespace {

constexpr double kFallbackRate = 48000.0;

bool matches(const CallMatch& match, const Call& call) {
  return (!match.operation || *match.operation == call.operation) &&
         (!match.capture || *match.capture == call.capture);
}

float sineSample(const IOSine& sine, uint32_t channel, uint64_t frame, double rate) {
  if (channel >= sine.tones.size()) return 0.0f;
  const Tone& tone = sine.tones[channel];
  return static_cast<float>(tone.amplitude * std::sin(2.0 * std::numbers::pi * tone.frequency *
                                                      static_cast<double>(frame) / rate));
}

float sampleOf(const IOContent& content, uint32_t channel, uint64_t frame, double rate) {
  if (const auto* constant = std::get_if<IOConstant>(&content)) return constant->value;
  if (const auto* sine = std::get_if<IOSine>(&content))
    return sineSample(*sine, channel, frame, rate);
  if (const auto* played = std::get_if<IOSamples>(&content)) {
    if (played->samples && !played->samples->empty()) {
      return (*played->samples)[frame % played->samples->size()];
    }
  }
  return 0.0f;
}

double rateOf(const CaptureFormat& format) {
  return format.rate > 0 ? format.rate : kFallbackRate;
}

}  // namespace

std::string_view operationName(Operation operation) {
  switch (operation) {
    case Operation::kProcesses:
      return "processes";
    case Operation::kOpenCapture:
      return "openCapture";
    case Operation::kStart:
      return "start";
    case Operation::kStop:
      return "stop";
    case Operation::kClose:
      return "close";
    case Operation::kRetarget:
      return "retarget";
    case Operation::kAccess:
      return "access";
    case Operation::kOpenMicrophone:
      return "openMicrophone";
  }
  return "?";
}

void PrintTo(const Call& call, std::ostream* out) {
  *out << operationName(call.operation) << "(";
  if (call.capture != 0) *out << "capture " << call.capture;
  *out << ")";
}

SimAudioSystem::SimAudioSystem() : format_(floatFormat(48000.0, 2)) {
  link_->sim = this;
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
  {
    // Waits out the captures' calls in progress; later ones find no simulation.
    const std::unique_lock lock(link_->mutex);
    link_->sim = nullptr;
  }
  ioThread_.join();
}

// ---- Scripting

uint64_t SimAudioSystem::addProcess(const SimProcess& process) {
  if (process.executablePath || process.shortName) {
    processInfo_.set(process.pid, process.executablePath.value_or(""),
                     process.shortName.value_or(""));
  }
  const std::lock_guard lock(mutex_);
  const uint64_t id = nextProcess_++;
  processes_[id] = {id, process.pid, process.appId, process.input, process.output};
  playing_[id] = process.streams;
  if (processNotice_) processNotice_();
  return id;
}

void SimAudioSystem::addStream(uint64_t process, const IOSine& stream) {
  const std::lock_guard lock(mutex_);
  const auto found = playing_.find(process);
  if (found == playing_.end()) {
    ADD_FAILURE() << "no client " << process;
    return;
  }
  found->second.push_back(stream);
}

void SimAudioSystem::stopServer() {
  Lock lock(mutex_);
  down_ = true;
  processes_.clear();
  playing_.clear();
  if (processNotice_) processNotice_();
  std::vector<std::shared_ptr<Stream>> ended;
  for (const auto& [number, stream] : streams_) {
    if (!stream->processes.empty()) {
      stream->dead = true;
      ended.push_back(stream);
    }
  }
  for (const auto& stream : ended)
    stopStream(lock, stream);
}

void SimAudioSystem::startServer() {
  {
    const std::lock_guard lock(mutex_);
    down_ = false;
  }
  changed_.notify_all();
}

void SimAudioSystem::setRunning(uint64_t process, bool input, bool output) {
  const std::lock_guard lock(mutex_);
  const auto found = processes_.find(process);
  if (found == processes_.end()) {
    ADD_FAILURE() << "no client " << process;
    return;
  }
  found->second.input = input;
  found->second.output = output;
}

void SimAudioSystem::removeProcess(uint64_t process) {
  const std::lock_guard lock(mutex_);
  EXPECT_EQ(processes_.erase(process), 1u) << "no client " << process;
  playing_.erase(process);
  if (processNotice_) processNotice_();
}

CaptureFormat SimAudioSystem::floatFormat(double rate, uint32_t channels) {
  return {.rate = rate, .channels = channels};
}

void SimAudioSystem::setFormat(const CaptureFormat& format) {
  const std::lock_guard lock(mutex_);
  format_ = format;
}

std::optional<CaptureTarget> SimAudioSystem::lastTarget() const {
  const std::lock_guard lock(mutex_);
  return lastTarget_;
}

size_t SimAudioSystem::openCaptures() const {
  const std::lock_guard lock(mutex_);
  return streams_.size();
}

size_t SimAudioSystem::openCaptures(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(streams_.begin(), streams_.end(),
                    [&](const auto& entry) { return entry.second->name == name; }));
}

size_t SimAudioSystem::streamsNamed(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& [number, stream] : streams_) {
    if (stream->name != name) continue;
    if (stream->processes.empty()) {
      ++count;
      continue;
    }
    count += static_cast<size_t>(
        std::count_if(stream->processes.begin(), stream->processes.end(),
                      [&](uint64_t process) { return processes_.contains(process); }));
  }
  return count;
}

size_t SimAudioSystem::runningCaptures() const {
  const std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(
      streams_.begin(), streams_.end(), [](const auto& entry) { return entry.second->running; }));
}

void SimAudioSystem::setAccess(Access access) {
  const std::lock_guard lock(mutex_);
  access_ = access;
}

void SimAudioSystem::setCaptureClientLimit(size_t limit) {
  const std::lock_guard lock(mutex_);
  captureClientLimit_ = limit;
}

size_t SimAudioSystem::captureClientLimit() const {
  const std::lock_guard lock(mutex_);
  return captureClientLimit_;
}

void SimAudioSystem::fail(const CallMatch& which, AudioStatus status, Times times) {
  const std::lock_guard lock(mutex_);
  rules_.push_back({which, status, times});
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
  const auto found = holds_.find(hold);
  if (found == holds_.end()) {
    ADD_FAILURE() << "no hold " << hold;
    return false;
  }
  // holds_ only grows, so `found` stays valid while the wait lets go of the mutex.
  return changed_.wait_for(lock, timeout, [&] { return found->second.reached > 0; });
}

void SimAudioSystem::release(HoldID hold) {
  {
    const std::lock_guard lock(mutex_);
    const auto found = holds_.find(hold);
    if (found == holds_.end()) {
      ADD_FAILURE() << "no hold " << hold;
      return;
    }
    found->second.released = true;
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

// ---- AudioSystem

AudioExpected<std::vector<ServerProcess>> SimAudioSystem::processes() {
  Lock lock(mutex_);
  if (const auto failure = enter(lock, {Operation::kProcesses})) return AudioError{*failure};
  if (down_) return AudioError{kAudioNotRunning};
  std::vector<ServerProcess> list;
  list.reserve(processes_.size());
  for (const auto& [id, process] : processes_)
    list.push_back(process);
  return list;
}

AudioExpected<std::unique_ptr<AudioCapture>> SimAudioSystem::openCapture(
    const CaptureTarget& target) {
  Lock lock(mutex_);
  lastTarget_ = target;
  // The number is taken now, so that the recorded call names the capture even when
  // another one is opened while this call is held.
  const uint64_t number = nextCapture_++;
  if (const auto failure = enter(lock, {Operation::kOpenCapture, number})) {
    // A failed open costs no number unless a later one has taken the next already.
    if (nextCapture_ == number + 1) nextCapture_ = number;
    return AudioError{*failure};
  }
  AudioStatus refused = kAudioOK;
  if (down_) {
    refused = kAudioNotRunning;
  } else if (!std::all_of(target.processes.begin(), target.processes.end(),
                          [&](uint64_t process) { return processes_.contains(process); })) {
    refused = kAudioNoSuchProcess;
  } else if (target.processes.size() > captureClientLimit_) {
    refused = kAudioFull;
  }
  if (refused != kAudioOK) {
    if (nextCapture_ == number + 1) nextCapture_ = number;
    return AudioError{refused};
  }
  auto stream = std::make_shared<Stream>();
  stream->number = number;
  stream->format = format_;
  stream->name = target.name;
  stream->processes = target.processes;
  streams_[number] = stream;
  return std::unique_ptr<AudioCapture>(std::make_unique<Capture>(link_, number, format_));
}

void SimAudioSystem::setProcessNotice(std::function<void()> notice) {
  {
    const std::lock_guard lock(mutex_);
    std::swap(processNotice_, notice);
  }
  // The old notice, and what it holds, goes here, outside the lock.
}

AudioSystem::Access SimAudioSystem::access() {
  Lock lock(mutex_);
  (void)enter(lock, {Operation::kAccess});
  return down_ ? Access::kUnreachable : access_;
}

AudioExpected<std::unique_ptr<AudioMicrophone>> SimAudioSystem::openMicrophone(
    const std::string& name, std::function<void()> changed) {
  {
    Lock lock(mutex_);
    if (const auto failure = enter(lock, {Operation::kOpenMicrophone})) {
      return AudioError{*failure};
    }
    if (down_) return AudioError{kAudioNotRunning};
  }
  return input_.open(name, std::move(changed));
}

// ---- Captures

AudioStatus SimAudioSystem::start(uint64_t capture, CaptureCallback block) {
  Lock lock(mutex_);
  if (const auto failure = enter(lock, {Operation::kStart, capture})) return *failure;
  if (!block) return kAudioIllegal;
  lock.unlock();
  {
    // ioMutex_ before mutex_, the IO thread's order.
    std::unique_lock io(ioMutex_, std::defer_lock);
    if (!io.try_lock_for(kSimStopLimit)) return kAudioFailed;  // a block that never returned
    lock.lock();
    const auto found = streams_.find(capture);
    if (found == streams_.end() || found->second->running) {
      return kAudioIllegal;  // closed, or already running a block
    }
    Stream& stream = *found->second;
    if (const AudioStatus gone = serverGone(stream); gone != kAudioOK) return gone;
    std::swap(stream.block, block);
    stream.running = true;
    stream.nextDue = Clock::now();
  }
  lock.unlock();
  changed_.notify_all();
  return kAudioOK;
}

AudioStatus SimAudioSystem::stop(uint64_t capture) {
  Lock lock(mutex_);
  const auto failure = enter(lock, {Operation::kStop, capture});
  const auto found = streams_.find(capture);
  if (found == streams_.end()) return failure.value_or(kAudioIllegal);
  const std::shared_ptr<Stream> stream = found->second;
  const AudioStatus gone = serverGone(*stream);
  // Even a failed stop leaves the block stopped: that is what stop() promises.
  if (!stopStream(lock, stream)) return kAudioFailed;
  return failure.value_or(gone);
}

AudioStatus SimAudioSystem::retarget(uint64_t capture, const std::vector<uint64_t>& processes) {
  Lock lock(mutex_);
  if (const auto failure = enter(lock, {Operation::kRetarget, capture})) return *failure;
  const auto found = streams_.find(capture);
  if (found == streams_.end() || found->second->processes.empty() || processes.empty()) {
    return kAudioIllegal;
  }
  if (const AudioStatus gone = serverGone(*found->second); gone != kAudioOK) return gone;
  for (const uint64_t process : processes) {
    if (!processes_.contains(process)) return kAudioNoSuchProcess;
  }
  if (processes.size() > captureClientLimit_) return kAudioFull;
  found->second->processes = processes;
  return kAudioOK;
}

std::optional<std::vector<uint64_t>> SimAudioSystem::targetOf(uint64_t capture) const {
  const std::lock_guard lock(mutex_);
  const auto found = streams_.find(capture);
  if (found == streams_.end()) return std::nullopt;
  return found->second->processes;
}

AudioCapture::Closed SimAudioSystem::close(uint64_t capture) {
  Lock lock(mutex_);
  const auto failure = enter(lock, {Operation::kClose, capture});
  const auto found = streams_.find(capture);
  if (found == streams_.end()) return {failure.value_or(kAudioIllegal), false};
  // Closed on our side whatever the server says; a failure only means that it did not
  // confirm that the stream is gone. Out of the list first, so that nothing starts it
  // again while it stops.
  const std::shared_ptr<Stream> stream = found->second;
  streams_.erase(found);
  const AudioStatus gone = serverGone(*stream);
  if (!stopStream(lock, stream)) return {kAudioFailed, false};
  if (failure) return {*failure, false};
  if (gone != kAudioOK) return {gone, false};
  return {kAudioOK, true};
}

bool SimAudioSystem::stopStream(Lock& lock, std::shared_ptr<Stream> stream) {
  lock.unlock();
  CaptureCallback released;
  std::unique_lock io(ioMutex_, std::defer_lock);
  // Once we have ioMutex_, a block call that was running has returned, and with
  // `running` cleared under it no new one can begin.
  const bool returned = io.try_lock_for(kSimStopLimit);
  {
    const std::lock_guard state(mutex_);
    stream->running = false;
    // A block still running keeps itself: the stream, which the IO thread holds while it
    // calls, lets go of it after it returns.
    if (returned) std::swap(stream->block, released);
  }
  if (returned) io.unlock();
  changed_.notify_all();
  released = nullptr;  // what the block holds is released here, on the caller's thread
  lock.lock();
  return returned;
}

AudioStatus SimAudioSystem::serverGone(const Stream& stream) const {
  return down_ || stream.dead ? kAudioNotRunning : kAudioOK;
}

// ---- Internals

std::optional<AudioStatus> SimAudioSystem::enter(Lock& lock, const Call& call) {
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
  // access() has no failure of its own: what it answers is set with setAccess().
  if (call.operation == Operation::kAccess) return std::nullopt;
  for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
    if (!matches(rule->match, call)) continue;
    const AudioStatus failure = rule->failure;
    if (rule->times == Times::kOnce) rules_.erase(rule);
    return failure;
  }
  return std::nullopt;
}

// ---- The IO thread

std::vector<std::shared_ptr<SimAudioSystem::Stream>> SimAudioSystem::deliverableLocked() const {
  std::vector<std::shared_ptr<Stream>> streams;
  if (down_ || std::holds_alternative<IONoCallbacks>(script_.content)) return streams;
  for (const auto& [number, stream] : streams_) {
    if (stream->running) streams.push_back(stream);
  }
  return streams;
}

void SimAudioSystem::ioLoop() {
  Lock lock(mutex_);
  while (!quit_) {
    const std::vector<std::shared_ptr<Stream>> streams = deliverableLocked();
    if (streams.empty()) {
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
      for (const auto& stream : streams)
        callBlock(stream);
      lock.lock();
      if (pendingCycles_ > 0) --pendingCycles_;
      ++cyclesDone_;
      changed_.notify_all();
      continue;
    }
    const auto soonest = std::min_element(streams.begin(), streams.end(),
                                          [](auto& a, auto& b) { return a->nextDue < b->nextDue; });
    const std::shared_ptr<Stream> stream = *soonest;
    if (Clock::now() < stream->nextDue) {
      changed_.wait_until(lock, stream->nextDue);
      continue;
    }
    lock.unlock();
    callBlock(stream);
    lock.lock();
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(script_.framesPerCallback / rateOf(stream->format)));
    stream->nextDue += period;
    // After a stall (a slow block, a loaded machine) carry on from now instead of bursting.
    if (stream->nextDue + 8 * period < Clock::now()) stream->nextDue = Clock::now();
  }
}

bool SimAudioSystem::callBlock(const std::shared_ptr<Stream>& stream) {
  const std::lock_guard io(ioMutex_);
  {
    const std::lock_guard lock(mutex_);
    if (!stream->running || quit_) return false;
    if (std::holds_alternative<IONoCallbacks>(script_.content)) return false;
    const uint32_t channels = stream->format.channels;
    const uint32_t frames = script_.framesPerCallback;
    const double rate = rateOf(stream->format);
    const bool interleaved = stream->format.interleaved;
    stream->samples.resize(size_t{frames} * channels);
    for (uint32_t frame = 0; frame < frames; ++frame) {
      for (uint32_t channel = 0; channel < channels; ++channel) {
        const size_t at =
            interleaved ? size_t{frame} * channels + channel : size_t{channel} * frames + frame;
        const uint64_t position = stream->frames + frame;
        stream->samples[at] = std::holds_alternative<IOClients>(script_.content)
                                  ? clientsSample(*stream, channel, position)
                                  : sampleOf(script_.content, channel, position, rate);
      }
    }
    stream->planes.clear();
    for (uint32_t plane = 0; plane < (interleaved ? 1 : channels); ++plane)
      stream->planes.push_back(stream->samples.data() + size_t{plane} * frames);
    stream->chunkFrames = frames;
    stream->frames += frames;
  }
  stream->block(CaptureChunk{stream->planes, stream->chunkFrames, stream->format.channels});
  {
    const std::lock_guard lock(mutex_);
    ++callbacks_;
  }
  changed_.notify_all();
  return true;
}

float SimAudioSystem::clientsSample(const Stream& stream, uint32_t channel, uint64_t frame) const {
  const double rate = rateOf(stream.format);
  float sum = 0;
  for (const auto& [process, streams] : playing_) {
    if (!stream.processes.empty() && std::find(stream.processes.begin(), stream.processes.end(),
                                               process) == stream.processes.end()) {
      continue;
    }
    for (const IOSine& played : streams)
      sum += sineSample(played, channel, frame, rate);
  }
  return sum;
}

}  // namespace vaskerel::testing
