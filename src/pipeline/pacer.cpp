#include "pipeline/pacer.h"

#include <algorithm>
#include <cmath>

namespace vaskerel {

Pacer::Pacer(double rate, double slackSeconds)
    : refillPerSecond_(rate * (1.0 + kDriftAllowance)),
      capacity_(std::max(rate * slackSeconds, 1.0)),
      tokens_(capacity_) {}

int64_t Pacer::admit(int64_t frames, Clock::time_point now) {
  if (frames < 1) return 0;
  if (!started_) {
    started_ = true;
    last_ = now;
  }
  // A clock read on another core may be a hair behind the last one: never refill backwards.
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(capacity_, tokens_ + elapsed * refillPerSecond_);
    last_ = now;
  }
  const auto take = std::min(frames, static_cast<int64_t>(std::floor(tokens_)));
  tokens_ -= static_cast<double>(take);
  if (take < frames) dropped_.fetch_add(frames - take, std::memory_order_relaxed);
  return take;
}

}  // namespace vaskerel
