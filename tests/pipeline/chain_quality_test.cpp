// The whole pipeline on synthetic input: stereo callbacks into the FIFO, a drain every
// 100 ms of input, resampling to 16000 Hz and 16-bit encoding, as the capture tick does.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "pipeline/pcm.h"
#include "pipeline/resampler.h"
#include "pipeline/sample_fifo.h"
#include "support/pcm_bytes.h"
#include "support/tone.h"

namespace vaskerel {
namespace {

using testing::appendInt16LittleEndian;

using testing::decibels;
using testing::fitTone;

constexpr double kOut = 16000.0;
constexpr uint32_t kCallbackFrames = 1024;
// Output samples left out of every measurement: the filter's delay and its start.
constexpr size_t kSettle = 2048;

struct ChainOutput {
  std::vector<double> resampled;  // the resampler's float output, concatenated
  std::vector<double> decoded;    // the encoded bytes read back, scaled to ±1
};

// left = mono + side, right = mono - side: the downmix must cancel the side signal.
ChainOutput runChain(double rate, double seconds, const std::function<double(double)>& mono,
                     const std::function<double(double)>& side) {
  auto fifo = std::make_shared<SampleFIFO>(static_cast<int64_t>(rate * 10.0));
  const auto resampler = Resampler::make(rate);
  EXPECT_NE(resampler, nullptr);
  ChainOutput out;
  if (!resampler) return out;

  std::vector<uint8_t> pending;
  const auto tick = [&] {
    const Drained drained = fifo->drain();
    EXPECT_EQ(drained.droppedFrames, 0);
    const auto samples = resampler->process(drained.samples);
    ASSERT_TRUE(samples.ok()) << samples.error().message;
    out.resampled.insert(out.resampled.end(), samples->begin(), samples->end());
    appendInt16LittleEndian(*samples, pending);
  };

  std::vector<float> interleaved(2 * kCallbackFrames);
  const auto total = static_cast<int64_t>(rate * seconds);
  const auto tickFrames = static_cast<int64_t>(rate / 10);
  for (int64_t frame = 0, sinceTick = 0; frame < total; frame += kCallbackFrames) {
    for (uint32_t i = 0; i < kCallbackFrames; ++i) {
      const double t = static_cast<double>(frame + i) / rate;
      interleaved[2 * i] = static_cast<float>(mono(t) + side(t));
      interleaved[2 * i + 1] = static_cast<float>(mono(t) - side(t));
    }
    fifo->appendDownmix(interleaved, 2);
    sinceTick += kCallbackFrames;
    if (sinceTick >= tickFrames) {
      tick();
      sinceTick -= tickFrames;
    }
  }
  tick();

  for (size_t i = 0; i + 1 < pending.size(); i += 2) {
    const auto value = static_cast<int16_t>(pending[i] | (pending[i + 1] << 8));
    out.decoded.push_back(value / 32767.0);
  }
  return out;
}

std::function<double(double)> sine(double frequency, double amplitude) {
  return [=](double t) { return amplitude * std::sin(2 * std::numbers::pi * frequency * t); };
}

std::span<const double> settled(const std::vector<double>& x) {
  return x.size() > kSettle ? std::span(x).subspan(kSettle) : std::span<const double>();
}

class ChainQuality : public ::testing::TestWithParam<double> {};

// A 1 kHz tone keeps its level and comes out clean; the 3 kHz side signal that only a
// wrong downmix would let through, or a click or a lost sample at a join between two
// drains, would all show as residual.
TEST_P(ChainQuality, ToneInThePassbandComesThroughClean) {
  const double rate = GetParam();
  const ChainOutput out = runChain(rate, 2.0, sine(1000, 0.5), sine(3000, 0.25));
  const auto signal = settled(out.decoded);
  ASSERT_GT(signal.size(), 16000u);
  EXPECT_NEAR(out.decoded.size(), 2.0 * kOut, 1600);

  const auto fit = fitTone(signal, 1000, kOut);
  EXPECT_NEAR(decibels(fit.amplitude / 0.5), 0.0, 0.1);
  // 16-bit encoding of a tone 6 dB below full scale allows about 92 dB; the resampler
  // (a decimator at 48 kHz, soxr at 44.1 kHz) adds next to nothing.
  EXPECT_GE(decibels(fit.amplitude / std::numbers::sqrt2 / fit.residualRms), 90.0);
  EXPECT_LT(fit.maxResidual * 32767, 4.0) << "a click: a sample far off the tone";
}

// 10 kHz is above the output's Nyquist frequency: without the filter it would fold
// back to 6 kHz. What comes out must stay 120 dB below full scale (both resamplers keep
// it more than 135 dB down).
TEST_P(ChainQuality, ToneAboveNyquistIsFilteredOut) {
  const double rate = GetParam();
  const ChainOutput out = runChain(rate, 1.0, sine(10000, 1.0), sine(0, 0));
  const auto signal = settled(out.resampled);
  ASSERT_GT(signal.size(), 8000u);

  EXPECT_LT(decibels(fitTone(signal, 6000, kOut).amplitude), -120.0);
  double power = 0;
  for (double x : signal)
    power += x * x;
  const double peakEquivalent = std::sqrt(2 * power / static_cast<double>(signal.size()));
  EXPECT_LT(decibels(peakEquivalent), -120.0);
}

INSTANTIATE_TEST_SUITE_P(InputRates, ChainQuality, ::testing::Values(48000.0, 44100.0),
                         [](const auto& info) { return std::to_string(int(info.param)); });

}  // namespace
}  // namespace vaskerel
