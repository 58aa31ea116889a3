#include "pipeline/timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vaskerel {
namespace {

constexpr double kRate = 1000;  // a sample per millisecond keeps the cases readable

struct Delivery {
  int64_t samples;
  double at;  // seconds after the capture began
  int64_t silence;
  int64_t dropped;
  int64_t early = 0;
};

struct PlacementCase {
  std::string name;
  bool dropAhead;
  std::vector<Delivery> deliveries;
  double position;  // after them all
};

const PlacementCase kPlacements[] = {
    {"the first delivery is placed exactly", true, {{100, 0.130, 30, 0}}, 0.130},
    {"a first delivery that came at once needs nothing", true, {{100, 0.1, 0, 0}}, 0.1},
    {"what a first delivery holds from before the start is dropped",
     true,
     {{130, 0.1, 0, 0, 30}, {100, 0.2, 0, 0}},
     0.2},
    {"a driven stream keeps a first delivery whole", false, {{130, 0.1, 0, 0}}, 0.13},
    {"a steady stream passes untouched",
     true,
     {{100, 0.1, 0, 0}, {100, 0.2, 0, 0}, {100, 0.3, 0, 0}},
     0.3},
    {"jitter within the bounds is left alone",
     true,
     {{100, 0.1, 0, 0}, {100, 0.29, 0, 0}, {100, 0.25, 0, 0}, {100, 0.45, 0, 0}},
     0.4},
    {"a pause is filled exactly", true, {{100, 0.1, 0, 0}, {100, 1.5, 1300, 0}}, 1.5},
    {"a burst far ahead is dropped down to the clock",
     true,
     {{100, 0.1, 0, 0}, {800, 0.2, 0, 700}},
     0.2},
    {"just within the ahead bound is kept", true, {{100, 0.1, 0, 0}, {590, 0.2, 0, 0}}, 0.69},
    {"a driven stream keeps what comes ahead", false, {{100, 0.1, 0, 0}, {5000, 0.2, 0, 0}}, 5.1},
    {"a delivery wholly ahead is dropped whole",
     true,
     {{100, 0.1, 0, 0}, {590, 0.2, 0, 0}, {300, 0.2, 0, 300}},
     0.69},
};

TEST(Timeline, PlacesDeliveriesOnTheClock) {
  for (const auto& c : kPlacements) {
    Timeline timeline(c.dropAhead);
    timeline.startStream(kRate);
    for (const auto& delivery : c.deliveries) {
      const auto placement = timeline.place(delivery.samples, delivery.at);
      EXPECT_EQ(placement.silence, delivery.silence) << c.name << " at " << delivery.at;
      EXPECT_EQ(placement.dropped, delivery.dropped) << c.name << " at " << delivery.at;
      EXPECT_EQ(placement.early, delivery.early) << c.name << " at " << delivery.at;
    }
    EXPECT_NEAR(timeline.position(), c.position, 1e-9) << c.name;
  }
}

TEST(Timeline, FillsWhatNothingDeliveredUpToTheLag) {
  Timeline timeline;
  timeline.startStream(kRate);
  EXPECT_EQ(timeline.fill(Timeline::kFillLagSeconds), 0);  // nothing due yet
  EXPECT_EQ(timeline.fill(1.25), 750);
  EXPECT_EQ(timeline.fill(1.25), 0);  // once
  // Audio that comes after the fill is placed where it belongs, after more silence.
  const auto placement = timeline.place(50, 1.4);
  EXPECT_EQ(placement.silence, 600);
  EXPECT_NEAR(timeline.position(), 1.4, 1e-9);
}

TEST(Timeline, ANewStreamCarriesThePositionAcrossARateChange) {
  Timeline timeline;
  timeline.startStream(kRate);
  (void)timeline.place(500, 0.5);
  timeline.startStream(48000);
  EXPECT_NEAR(timeline.position(), 0.5, 1e-9);
  // The new stream's first delivery is placed exactly after the rebuild's gap.
  const auto placement = timeline.place(4800, 0.7);
  EXPECT_EQ(placement.silence, 4800);
  EXPECT_NEAR(timeline.position(), 0.7, 1e-9);
}

TEST(Timeline, NothingIsPlacedBeforeAStream) {
  Timeline timeline;
  EXPECT_EQ(timeline.fill(10), 0);
  const auto placement = timeline.place(100, 10);
  EXPECT_EQ(placement.silence, 0);
  EXPECT_EQ(placement.dropped, 0);
  EXPECT_EQ(timeline.position(), 0);
}

}  // namespace
}  // namespace vaskerel
