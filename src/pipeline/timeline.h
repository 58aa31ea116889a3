// Where a stream's audio lies on the capture's clock. From its start a capture is one
// continuous signal: sample n of the output is n / rate seconds after the capture began,
// whether the stream delivered it or not. A server sends nothing while the recorded
// applications are paused (PipeWire does not schedule a stream whose peers are idle), and
// a capture that is rebuilt has a gap between its streams; a delivery that comes later than
// the samples before it account for is put in its place after silence. Audio that comes
// further ahead of the clock than a stream's delivery jitters (a stalled server that
// catches up) is dropped down to the clock.
//
// A delivery is placed by the time of the callback that brought its last sample; small
// differences are left alone, so that the samples of a steady stream pass untouched, and
// each correction places the audio exactly. The capture's first delivery is placed exactly
// either way: a stream may bring audio from before the capture began.
#pragma once

#include <cstdint>

namespace vaskerel {

class Timeline {
 public:
  // A delivery this much later than the samples before it is after a gap.
  static constexpr double kGapSeconds = 0.1;
  // Audio further ahead of the clock than this is dropped (when dropping is on): the
  // pacer's slack, so that what it lets through after a hiccup stays.
  static constexpr double kAheadSeconds = 0.5;
  // While nothing comes, silence covers the time up to this long ago: what comes late
  // within it (a server that catches up after a hiccup) is still placed as audio.
  static constexpr double kFillLagSeconds = 0.5;

  // `dropAhead` off: audio ahead of the clock is kept (a simulated server that a test
  // drives faster than real time).
  explicit Timeline(bool dropAhead = true) : dropAhead_(dropAhead) {}

  // A new stream at `rate` from here on: its first delivery is placed exactly.
  void startStream(double rate);

  struct Placement {
    int64_t silence = 0;  // samples of silence to put before the delivery
    int64_t dropped = 0;  // samples to drop from the front of the delivery
    int64_t early = 0;    // and then these, from before the capture began
  };
  // `samples` samples at the stream's rate whose last one came `at` seconds after the
  // capture began.
  Placement place(int64_t samples, double at);
  // Nothing came: the samples of silence that bring the timeline to kFillLagSeconds
  // before `at`.
  int64_t fill(double at);

  // Seconds of the capture that the placed samples cover.
  double position() const;
  double rate() const { return rate_; }

 private:
  const bool dropAhead_;
  double rate_ = 0;
  double base_ = 0;    // seconds covered before the current stream
  int64_t count_ = 0;  // samples placed since
  bool placed_ = false;
};

}  // namespace vaskerel
