// `detect`: which watched meeting applications use audio right now. On the main queue,
// every `interval` seconds, the Detector lists the audio server's clients, keeps
// the matching ones, folds the clients of one pid together, and reports the active set
// after its first scan and whenever the set (or a member's input or output state)
// changes. A failing scan is reported once per distinct status.
#pragma once

#include <memory>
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
           AudioSystem& audio, platform::Queue& mainQueue,
           platform::ProcessInfoSource& processInfo = platform::procProcessInfo());

  // Scans at once and then every `interval` seconds. Once, on the main queue.
  void start();
  // No scan runs afterwards. On the main queue; idempotent.
  void stop();

  // One scan, as the timer runs it.
  void scan();

 private:
  std::shared_ptr<FrameSender> sender_;
  const Matcher matcher_;
  const double interval_;
  platform::Queue& mainQueue_;
  ProcessCatalog catalog_;
  std::unique_ptr<platform::Timer> timer_;
  std::optional<std::set<std::string>> lastSignature_;
  std::optional<int32_t> lastErrorStatus_;
};

}  // namespace vaskerel
