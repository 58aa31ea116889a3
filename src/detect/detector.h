// `detect`: which watched meeting applications use audio right now. On a queue of its
// own, every `interval` seconds, the Detector lists the audio server's clients, keeps
// the matching ones, folds the clients of one pid together, and reports the active set
// after its first scan and whenever the set (or a member's input or output state)
// changes. A failing scan is reported once per distinct status. A server that hangs
// holds a scan for as long as its call waits (seconds on PulseAudio), so scans stay off
// the main queue, which must respond to a termination signal at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "audio_objects/matcher.h"
#include "audio_objects/process_catalog.h"
#include "messaging/frame_sender.h"
#include "platform/queue.h"
#include "platform/timer.h"

namespace vaskerel {

class Detector : public std::enable_shared_from_this<Detector> {
 public:
  Detector(std::shared_ptr<FrameSender> sender, Matcher matcher, double interval,
           AudioSystem& audio,
           platform::ProcessInfoSource& processInfo = platform::procProcessInfo());

  // Scans at once and then every `interval` seconds, on the scan queue. Once.
  void start();
  // Never waits: no scan starts afterwards, and one that is under way sends nothing
  // more. Any thread; idempotent.
  void stop();

  // One scan, as the timer runs it (tests call it on their own thread).
  void scan();
  platform::Queue& scanQueue() { return scanQueue_; }

 private:
  bool isStopped();
  // Sends `event` unless the detector was stopped.
  void report(const Event& event);

  std::shared_ptr<FrameSender> sender_;
  const Matcher matcher_;
  const double interval_;
  ProcessCatalog catalog_;
  // Held from the check of stopped_ to the end of a send, so nothing a scan sends can
  // follow a stop (and with it the error or "stopped" that the stop makes way for).
  std::mutex reportLock_;
  bool stopped_ = false;
  std::mutex timerLock_;  // start() and stop() may come from different threads
  std::unique_ptr<platform::Timer> timer_;
  // Scan queue.
  std::optional<std::set<std::string>> lastSignature_;
  std::optional<int32_t> lastErrorStatus_;
  // Last: its thread ends before the fields above go away.
  platform::SerialQueue scanQueue_{"app.vaskerel.audio.detect"};
};

}  // namespace vaskerel
