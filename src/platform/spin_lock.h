// A lock for the real-time audio path: an uncontended acquire or release is one atomic
// operation, never allocates and never enters the kernel. Under contention the waiter
// spins briefly, then yields its time slice between attempts. Hold it only for short,
// bounded work; it is not recursive.
#pragma once

#include <atomic>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vaskerel::platform {

class SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() noexcept {
    while (flag_.test_and_set(std::memory_order_acquire))
      waitUntilFree();
  }

  bool try_lock() noexcept { return !flag_.test_and_set(std::memory_order_acquire); }

  void unlock() noexcept { flag_.clear(std::memory_order_release); }

 private:
  // Spins on a plain load so that waiting does not keep stealing the cache line
  // from the holder.
  void waitUntilFree() noexcept {
    for (int spins = 0; flag_.test(std::memory_order_relaxed); ++spins) {
      if (spins < kSpinsBeforeYield) {
        cpuRelax();
      } else {
        std::this_thread::yield();
      }
    }
  }

  static void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  static constexpr int kSpinsBeforeYield = 64;

  std::atomic_flag flag_;  // clear since C++20
};

}  // namespace vaskerel::platform
