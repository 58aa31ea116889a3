// The audio server's notices of clients that appear or vanish, turned into calls of the
// process watch. An application that starts sends a burst of notices (its client, its
// streams, its ports): the watch runs once they have paused, or once the first of them is
// kSettleSeconds old when they do not pause. Work queue only, but for the notice itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "audio_objects/audio_system.h"
#include "platform/event_fd.h"
#include "platform/queue.h"
#include "platform/sources.h"
#include "platform/timer.h"

namespace vaskerel {

class ProcessNotices {
 public:
  // Returns a handler that calls `handler` only while the capture exists.
  using Guard = std::function<std::function<void()>(std::function<void()>)>;

  static constexpr double kSettleSeconds = 0.3;

  // Receives the server's notices from now on, until destroyed; `watch` runs the watch.
  ProcessNotices(AudioSystem& audio, platform::Queue& queue, std::function<double()> now,
                 platform::Duration settle, Guard guard, std::function<void()> watch);
  ~ProcessNotices();
  ProcessNotices(const ProcessNotices&) = delete;
  ProcessNotices& operator=(const ProcessNotices&) = delete;

  // Checks on the queue whenever a notice comes; without a wake, nothing does.
  void listen();
  // Nothing checks any more.
  void stop();

  // Runs the watch when the notices have settled: when no notice came since the last
  // check, or the first one that no watch has run for is kSettleSeconds old.
  void check();

 private:
  void arrived();
  // The next check comes when the notices have paused for the settling time; a fresh
  // notice moves it on.
  void scheduleCheck();

  // Set by the audio server's notice on any thread, which also writes the eventfd to
  // wake the queue when the flag was clear; read by the queue.
  struct Notice {
    std::atomic<bool> fresh = false;
    platform::EventFd wake;
  };

  AudioSystem& audio_;
  platform::Queue& queue_;
  const std::function<double()> now_;
  const platform::Duration settle_;
  const Guard guard_;
  const std::function<void()> watch_;
  const std::shared_ptr<Notice> notice_;
  std::optional<double> since_;  // the first notice that no watch has run for yet
  bool stopped_ = false;
  std::unique_ptr<platform::ReadSource> source_;
  std::unique_ptr<platform::Timer> settleTimer_;
};

}  // namespace vaskerel
