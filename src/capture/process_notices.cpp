#include "capture/process_notices.h"

#include "messaging/log.h"

namespace vaskerel {

ProcessNotices::ProcessNotices(AudioSystem& audio, platform::Queue& queue,
                               std::function<double()> now, platform::Duration settle, Guard guard,
                               std::function<void()> watch)
    : audio_(audio),
      queue_(queue),
      now_(std::move(now)),
      settle_(settle),
      guard_(std::move(guard)),
      watch_(std::move(watch)),
      notice_(std::make_shared<Notice>()) {
  notice_->wake = platform::EventFd::make();
  // Called with the audio server's locks held: a flag, and a write that never blocks.
  audio_.setProcessNotice([notice = notice_] {
    if (!notice->fresh.exchange(true)) notice->wake.signal();
  });
}

ProcessNotices::~ProcessNotices() {
  audio_.setProcessNotice({});
}

void ProcessNotices::listen() {
  if (notice_->wake) {
    source_ = std::make_unique<platform::ReadSource>(queue_, notice_->wake.fd(),
                                                     guard_([this] { arrived(); }));
    if (source_->setupError()) source_.reset();
  }
  if (!source_) logLine("no wake for the audio server's notices; the watch runs every 5 s");
}

void ProcessNotices::stop() {
  stopped_ = true;
  source_.reset();
  settleTimer_.reset();
}

void ProcessNotices::arrived() {
  notice_->wake.clear();
  // A check that the settle timer made may have taken the notice already.
  if (!notice_->fresh.load()) return;
  check();
  scheduleCheck();
}

void ProcessNotices::scheduleCheck() {
  settleTimer_.reset();
  if (!since_ || stopped_) return;
  settleTimer_ = platform::Timer::once(queue_, settle_, guard_([this] {
                                         check();
                                         scheduleCheck();
                                       }));
}

void ProcessNotices::check() {
  const bool fresh = notice_->fresh.exchange(false);
  const double now = now_();
  if (fresh && !since_) since_ = now;
  if (!since_ || (fresh && now - *since_ < kSettleSeconds)) return;
  since_.reset();
  watch_();
}

}  // namespace vaskerel
