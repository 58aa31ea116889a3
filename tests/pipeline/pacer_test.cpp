#include "pipeline/pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace vaskerel {
namespace {

using std::chrono::milliseconds;

// 1000 frames a second and half a second of slack: 500 frames.
constexpr double kRate = 1000;

struct Delivery {
  int64_t atMs = 0;
  int64_t frames = 0;
};

// `count` deliveries of `frames` frames, `periodMs` apart, from `fromMs` on.
void regular(std::vector<Delivery>& into, int64_t fromMs, int64_t periodMs, int64_t count,
             int64_t frames) {
  for (int64_t i = 0; i < count; ++i)
    into.push_back({fromMs + i * periodMs, frames});
}

TEST(Pacer, AdmitsWhatTheClockCanHoldAndCountsTheRest) {
  struct Case {
    const char* what;
    std::vector<Delivery> deliveries;
    int64_t admitted;
    int64_t dropped;
  };
  std::vector<Case> cases;
  {
    Case c{"in step with the clock", {}, 1000, 0};
    regular(c.deliveries, 0, 10, 100, 10);
    cases.push_back(c);
  }
  {
    Case c{"late, and caught up within the slack", {}, 1300, 0};
    regular(c.deliveries, 0, 10, 100, 10);
    c.deliveries.push_back({1300, 300});  // the 300 ms that came late, at once
    cases.push_back(c);
  }
  {
    // 1 s in step, a 2 s stall, its backlog at once, then 1 s in step again: of the
    // backlog, the slack passes.
    Case c{"a stall's backlog", {}, 1000 + 500 + 1000, 1500};
    regular(c.deliveries, 0, 10, 100, 10);
    c.deliveries.push_back({3000, 2000});
    regular(c.deliveries, 3010, 10, 100, 10);
    cases.push_back(c);
  }
  {
    Case c{"a server clock 1 % fast, for ten minutes", {}, 60000 * 101 / 10, 0};
    regular(c.deliveries, 0, 100, 6000, 101);
    cases.push_back(c);
  }
  {
    Case c{"more than the slack on the first call", {}, 500, 300};
    c.deliveries.push_back({0, 800});
    cases.push_back(c);
  }
  {
    Case c{"a clock read that goes back a little", {}, 500, 0};
    c.deliveries.push_back({10, 250});
    c.deliveries.push_back({9, 250});
    cases.push_back(c);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pacer pacer(kRate);
    const auto start = Pacer::Clock::now();
    int64_t admitted = 0;
    int64_t dropped = 0;
    int64_t delivered = 0;
    for (const Delivery& d : c.deliveries) {
      const int64_t taken = pacer.admit(d.frames, start + milliseconds(d.atMs));
      EXPECT_GE(taken, 0);
      EXPECT_LE(taken, d.frames);
      delivered += d.frames;
      admitted += taken;
      dropped += pacer.takeDropped();
      EXPECT_EQ(admitted + dropped, delivered) << "every frame is admitted or dropped";
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(pacer.takeDropped(), 0) << "taken once";
  }
}

// A server much faster than the clock is held to the clock (with its allowance) plus
// the slack, however long it runs.
TEST(Pacer, HoldsAFastServerToTheClock) {
  Pacer pacer(kRate);
  const auto start = Pacer::Clock::now();
  int64_t admitted = 0;
  for (int64_t ms = 0; ms <= 60000; ms += 10)
    admitted += pacer.admit(15, start + milliseconds(ms));  // 1.5 times real time
  const double ceiling = 60.0 * kRate * (1 + Pacer::kDriftAllowance) + 0.5 * kRate;
  EXPECT_LE(admitted, ceiling);
  EXPECT_GE(admitted, ceiling - 20);
  EXPECT_EQ(pacer.takeDropped(), 6001 * 15 - admitted);
}

}  // namespace
}  // namespace vaskerel
