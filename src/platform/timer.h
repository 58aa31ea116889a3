// Timers whose handlers run on a queue: one-shot or repeating.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/queue.h"

namespace vaskerel::platform {

using Duration = std::chrono::steady_clock::duration;

// Seconds as a Duration.
inline Duration seconds(double value) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

class Timer {
 public:
  // Fires once, `delay` from now.
  static std::unique_ptr<Timer> once(Queue& queue, Duration delay, std::function<void()> handler);
  // Fires `first` from now, then every `period` after the previous deadline (no drift).
  static std::unique_ptr<Timer> repeating(Queue& queue, Duration first, Duration period,
                                          std::function<void()> handler);

  // Cancels: once it has returned, the handler never starts again. Safe from any thread;
  // a handler already running on another thread finishes.
  void cancel();

  ~Timer();  // cancels
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  struct State;
  explicit Timer(std::shared_ptr<State> state);  // through once() and repeating()

 private:
  static void arm(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace vaskerel::platform
