#include "detect/detector.h"

#include <algorithm>
#include <map>

namespace vaskerel {

Detector::Detector(std::shared_ptr<FrameSender> sender, Matcher matcher, double interval,
                   AudioSystem& audio, platform::ProcessInfoSource& processInfo)
    : sender_(std::move(sender)),
      matcher_(std::move(matcher)),
      interval_(interval),
      catalog_(audio, processInfo) {}

void Detector::start() {
  std::lock_guard guard(timerLock_);
  if (isStopped()) return;
  timer_ = platform::Timer::repeating(scanQueue_, platform::Duration::zero(),
                                      platform::seconds(interval_), [weak = weak_from_this()] {
                                        if (auto self = weak.lock()) self->scan();
                                      });
}

bool Detector::isStopped() {
  std::lock_guard guard(reportLock_);
  return stopped_;
}

void Detector::stop() {
  {
    std::lock_guard guard(reportLock_);
    stopped_ = true;
  }
  std::lock_guard guard(timerLock_);
  if (timer_) timer_->cancel();
  timer_.reset();
}

void Detector::scan() {
  auto listing = catalog_.list();
  if (!listing) {
    const int32_t status = listing.error().status;
    if (lastErrorStatus_ == status) return;
    lastErrorStatus_ = status;
    report(errorEvent(listing.error()));
    return;
  }
  lastErrorStatus_.reset();

  // One entry per pid: the first matching object's identity, the flags of all of them.
  std::map<int32_t, AudioProcess> byPID;
  for (const auto& process : *listing) {
    if (!matcher_.matches(process)) continue;
    auto [entry, inserted] = byPID.try_emplace(process.pid, process);
    if (!inserted) {
      entry->second.input = entry->second.input || process.input;
      entry->second.output = entry->second.output || process.output;
    }
  }

  std::set<std::string> signature;
  Event active = Event::array();
  for (const auto& [pid, process] : byPID) {  // ascending pid
    if (!process.input && !process.output) continue;
    signature.insert(std::to_string(pid) + ":" + (process.input ? "true" : "false") + ":" +
                     (process.output ? "true" : "false"));
    active.push_back(Event{{"bundle", process.bundleID},
                           {"pid", pid},
                           {"name", process.displayName},
                           {"input", process.input},
                           {"output", process.output}});
  }
  if (lastSignature_ == signature) return;
  lastSignature_ = std::move(signature);
  report(Event{{"event", "processes"}, {"active", active}});
}

void Detector::report(const Event& event) {
  // The listing may have waited long for a hung server; a stop meanwhile has the last word.
  std::lock_guard guard(reportLock_);
  if (stopped_) return;
  sender_->sendEvent(event);
}

}  // namespace vaskerel
