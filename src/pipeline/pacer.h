// Keeps a capture's audio in step with the clock. An audio server that stalled (stopped,
// swapped out, starved of CPU) delivers the cycles it missed in a burst once it runs
// again, seconds of audio within a fraction of a second. The parent would get that
// backlog as live audio, and every buffer behind the server would grow to hold it. The
// pacer admits the audio that the time elapsed can hold, plus a little slack for the
// usual unevenness of delivery, and counts the rest as dropped.
//
// It is a token bucket in frames: the clock adds tokens at the capture's rate (with a
// small allowance for a server clock that runs fast), up to the slack; every admitted
// frame takes one. A server that is late and catches up within the slack loses nothing;
// a stall longer than the slack loses its backlog beyond it. What is admitted is the
// oldest of a burst, and what follows it is live again.
//
// admit() runs on the audio server's real-time thread: no allocation, lock or system
// call (reading the monotonic clock is a vDSO call). One thread admits; any thread may
// take the count of dropped frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vaskerel {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  // Audio ahead of the clock that still passes, in seconds.
  static constexpr double kSlackSeconds = 0.5;
  // How much faster than our clock a server's may run before audio is dropped.
  static constexpr double kDriftAllowance = 0.02;

  explicit Pacer(double rate, double slackSeconds = kSlackSeconds);

  // IO thread. How many of `frames` frames that arrive now (at `now`) pass; the others
  // count as dropped. The first call starts the clock with a full bucket.
  int64_t admit(int64_t frames) { return admit(frames, Clock::now()); }
  int64_t admit(int64_t frames, Clock::time_point now);

  // Any thread: the frames dropped since the last call.
  int64_t takeDropped() { return dropped_.exchange(0, std::memory_order_relaxed); }

 private:
  const double refillPerSecond_;
  const double capacity_;
  double tokens_;
  Clock::time_point last_{};
  bool started_ = false;
  std::atomic<int64_t> dropped_{0};
};

}  // namespace vaskerel
