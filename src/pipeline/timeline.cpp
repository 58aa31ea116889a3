#include "pipeline/timeline.h"

#include <algorithm>
#include <cmath>

namespace vaskerel {

void Timeline::startStream(double rate) {
  base_ = position();
  count_ = 0;
  rate_ = rate;
  placed_ = false;
}

double Timeline::position() const {
  return rate_ > 0 ? base_ + static_cast<double>(count_) / rate_ : base_;
}

Timeline::Placement Timeline::place(int64_t samples, double at) {
  Placement placement;
  if (rate_ <= 0 || samples < 1) return placement;
  const double late = at - (position() + static_cast<double>(samples) / rate_);
  const bool first = !placed_;
  // The capture's first audio: what a stream held from before the capture began is not
  // the capture's.
  const bool start = first && base_ == 0 && count_ == 0;
  placed_ = true;
  if (late > (first ? 0.0 : kGapSeconds)) {
    placement.silence = std::llround(late * rate_);
  } else if (dropAhead_ && start && late < 0) {
    placement.early = std::min<int64_t>(samples, std::llround(-late * rate_));
  } else if (dropAhead_ && -late > kAheadSeconds) {
    placement.dropped = std::min<int64_t>(samples, std::llround(-late * rate_));
  }
  count_ += placement.silence + samples - placement.dropped - placement.early;
  return placement;
}

int64_t Timeline::fill(double at) {
  if (rate_ <= 0) return 0;
  const double behind = at - kFillLagSeconds - position();
  if (behind <= 0) return 0;
  const int64_t silence = std::llround(behind * rate_);
  count_ += silence;
  return silence;
}

}  // namespace vaskerel
