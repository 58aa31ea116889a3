// The connection bookkeeping that both backends share: one connection to the server at a
// time, each numbered by a generation; a call that finds another call connecting waits
// for its outcome; after a failed attempt the next is made at most about once a second;
// a connection that the server dropped is released by the next call; and the process
// notice, called from the loop thread, has a lock of its own.
//
// A backend derives from ConnectionCore<Backend, Connection, Lock> (Connection derives from
// ConnectionState, Lock holds the backend's loop lock) and gives the core, as friend:
//   bool startLoop();                        starts the loop thread once; false if it cannot
//   Lock lockLoop();                         takes the loop's lock
//   bool waitUntil(const Lock&, Clock::duration, Predicate);  waits, releasing the lock
//   AudioError openConnection(const Lock&);  sets connection_ up and ready, or says why not
//   void dropConnection(const Lock&);        releases connection_ and what lives on it
// Every member but the notice is guarded by the loop's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio_objects/audio_system.h"
#include "messaging/log.h"

namespace vaskerel::backends {

using Clock = std::chrono::steady_clock;

// How long a call waits for one reply of the server.
inline constexpr auto kRoundTripDeadline = std::chrono::seconds(2);
// How often a new connection is tried while no server replies.
inline constexpr auto kReconnectInterval = std::chrono::seconds(1);

// Holding one is the proof that the loop's lock is held.
template <typename Loop, void (*LockLoop)(Loop*), void (*UnlockLoop)(Loop*)>
class LoopLock {
 public:
  explicit LoopLock(Loop* loop) : loop_(loop) { LockLoop(loop_); }
  ~LoopLock() { UnlockLoop(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  Loop* loop_;
};

struct ConnectionState {
  uint64_t generation = 0;
  bool ready = false;  // connected, and everything a call needs is known
  bool lost = false;   // the server went away; released by the next call
};

template <typename Backend, typename Connection, typename Lock>
class ConnectionCore {
 public:
  // `notice` is called with the loop's lock held; it must not take it.
  void setProcessNotice(std::function<void()> notice) {
    std::lock_guard guard(noticeMutex_);
    processNotice_ = std::move(notice);
  }

 protected:
  // `serverName` starts the log lines: "PipeWire", "PulseAudio".
  explicit ConnectionCore(std::string serverName,
                          Clock::duration reconnectInterval = kReconnectInterval)
      : serverName_(std::move(serverName)), reconnectInterval_(reconnectInterval) {}
  ~ConnectionCore() = default;
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  bool connected() const { return connection_ && connection_->ready && !connection_->lost; }
  bool current(uint64_t generation) const {
    return connected() && connection_->generation == generation;
  }
  // The generation of the connection that is being made.
  uint64_t nextGeneration() { return ++generation_; }

  // Runs `call` with the loop's lock held once connected; while no server replies, the
  // status of the last attempt.
  template <typename Call>
  AudioStatus whenConnected(Call call) {
    if (!self().startLoop()) return kAudioNotRunning;
    Lock lock = self().lockLoop();
    if (const AudioStatus status = connect(lock)) return status;
    return call(lock);
  }

  // Runs `release` with the loop's lock held, connected or not: stops and closes let go
  // of our side even when the server is gone. Nothing runs when the loop never started.
  template <typename Release>
  void releasing(Release release) {
    if (!self().startLoop()) return;
    Lock lock = self().lockLoop();
    releaseLostConnection(lock);
    release(lock);
  }

  // Hands `block` to capture `id` of `captures` (a map of entries with a `block`) once
  // connected, and `started(entry)` passes it on to the capture's streams. kAudioIllegal
  // for no block, no such capture, or one that runs a block already; kAudioNotRunning for
  // one whose server went away (as the backend's `alive(entry)` tells).
  template <typename Captures, typename Started>
  AudioStatus startBlock(Captures& captures, uint64_t id, CaptureCallback block, Started started) {
    if (!block) return kAudioIllegal;
    return whenConnected([&](const Lock& /*lock*/) {
      const auto it = captures.find(id);
      if (it == captures.end()) return kAudioIllegal;
      auto& entry = it->second;
      if (!self().alive(entry)) return kAudioNotRunning;
      if (entry.block) return kAudioIllegal;
      entry.block = std::make_shared<const CaptureCallback>(std::move(block));
      started(entry);
      return kAudioOK;
    });
  }

  // Stops capture `id` of `captures`, connected or not: `stop(entry)` takes its block away
  // and returns kAudioOK or why not. kAudioNotRunning also for a capture whose server went
  // away; a capture that is not there counts as stopped while connected.
  template <typename Captures, typename Stop>
  AudioStatus stopBlock(Captures& captures, uint64_t id, Stop stop) {
    AudioStatus status = kAudioNotRunning;
    releasing([&](const Lock& /*lock*/) {
      const auto it = captures.find(id);
      if (it == captures.end()) {
        status = connected() ? kAudioOK : kAudioNotRunning;
        return;
      }
      status = stop(it->second);
      if (status == kAudioOK && !self().alive(it->second)) status = kAudioNotRunning;
    });
    return status;
  }

  // Whether capture `id` of `captures` may be retargeted to `processes`: kAudioIllegal for
  // no such capture, a global one or an empty list; kAudioNotRunning for one whose server
  // went away.
  template <typename Captures>
  AudioStatus checkRetarget(const Captures& captures, uint64_t id,
                            const std::vector<uint64_t>& processes) {
    const auto it = captures.find(id);
    if (it == captures.end() || it->second.global || processes.empty()) return kAudioIllegal;
    return self().alive(it->second) ? kAudioOK : kAudioNotRunning;
  }

  // Connects unless connected: kAudioOK, or the status of the attempt that failed.
  AudioStatus connect(const Lock& lock) {
    releaseLostConnection(lock);
    if (connection_) {
      if (connection_->ready) return kAudioOK;
      // Another call is connecting and waits for the server: take its outcome.
      const uint64_t generation = connection_->generation;
      self().waitUntil(lock, 3 * kRoundTripDeadline, [&] {
        return !connection_ || connection_->generation != generation || connection_->ready ||
               connection_->lost;
      });
      return connected() ? kAudioOK : lastError_.status;
    }
    const auto now = Clock::now();
    if (lastAttempt_ && now - *lastAttempt_ < reconnectInterval_) return lastError_.status;
    lastAttempt_ = now;
    AudioError error = self().openConnection(lock);
    if (error.status == kAudioOK && connected()) {
      // The next call that finds no server finds it gone.
      lastError_ = {kAudioNotRunning, "the server went away"};
      return kAudioOK;
    }
    if (error.status == kAudioOK) error = {kAudioNotRunning, "the server went away"};
    lastError_ = std::move(error);
    return lastError_.status;
  }

  // Releases a connection that the server dropped.
  void releaseLostConnection(const Lock& lock) {
    if (!connection_ || !connection_->lost) return;
    if (connection_->ready) logLine(serverName_ + ": the server went away");
    self().dropConnection(lock);
  }

  // The error of a call that ended with `status`: without a server, what the last
  // connection attempt showed.
  // Called once the call let go of the loop's lock, which guards what it reads.
  AudioError errorFor(AudioStatus status) {
    if (!self().startLoop()) return lastError_;  // written once, before any loop ran
    Lock lock = self().lockLoop();
    if (status == lastError_.status && !connected()) return lastError_;
    return {status};
  }
  // The same, unless the call said itself what failed.
  AudioError errorFor(AudioStatus status, std::string detail) {
    AudioError error = errorFor(status);
    if (!detail.empty()) error.detail = std::move(detail);
    return error;
  }

  // A loop that cannot start: what calls that find no server say.
  void loopFailed(std::string detail) { lastError_ = {kAudioNotRunning, std::move(detail)}; }

  // Calls the process notice, if one is set.
  void notice() {
    std::lock_guard guard(noticeMutex_);
    if (processNotice_) processNotice_();
  }

  std::unique_ptr<Connection> connection_;

 private:
  Backend& self() { return static_cast<Backend&>(*this); }

  std::string serverName_;
  Clock::duration reconnectInterval_;
  uint64_t generation_ = 0;
  std::optional<Clock::time_point> lastAttempt_;
  AudioError lastError_{kAudioNotRunning, "not tried yet"};

  // Taken by the loop thread under the loop's lock; never the other way round.
  std::mutex noticeMutex_;
  std::function<void()> processNotice_;  // guarded by noticeMutex_
};

}  // namespace vaskerel::backends
