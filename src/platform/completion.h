// A one-time signal that another thread can wait for with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vaskerel::platform {

class Completion {
 public:
  // Notifies under the lock: a waiter that returns may destroy this object at once, so
  // signal() must be done with it before the waiter can see done_.
  void signal() {
    std::lock_guard guard(lock_);
    done_ = true;
    changed_.notify_all();
  }

  // True when signalled before the timeout ran out.
  bool waitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [this] { return done_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
};

}  // namespace vaskerel::platform
