#include "pipeline/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "pipeline/pcm.h"
#include "protocol/names.h"

namespace vaskerel {
namespace {

// Room for what the filter releases beyond the input's own share in one call.
constexpr size_t kOutputSlack = 64;
// Output passes of one call; a pass normally takes everything that is ready.
constexpr int kMaxPasses = 16;
// The blocks whose places the measurement takes, and how much input it gives up after.
constexpr int kMeasuredBlocks = 8;
constexpr int64_t kMeasureLimit = 1 << 20;
// Beyond this factor (384 kHz) the filter grows past what a Decimator is meant for.
constexpr double kMaxDecimation = 24;

HelperError resampleError(const char* message) {
  return HelperError{protocol::stage::kResample, 0, message};
}

}  // namespace

void Resampler::StreamDeleter::operator()(soxr* stream) const {
  soxr_delete(stream);
}

Resampler::Resampler(Key, double inputRate, Stream stream, std::unique_ptr<Decimator> decimator)
    : inputRate_(inputRate), stream_(std::move(stream)), decimator_(std::move(decimator)) {}

Resampler::~Resampler() = default;

std::unique_ptr<Resampler> Resampler::make(double inputRate) {
  // soxr never returns from soxr_create for an infinite or NaN rate.
  if (!std::isfinite(inputRate) || inputRate <= 0) return nullptr;
  if (inputRate == kOutputRate) {
    return std::make_unique<Resampler>(Key{}, inputRate, Stream{}, nullptr);
  }
  // A whole multiple of the output rate needs no interpolation between input samples:
  // the stopband of soxr's below in about a third of the instructions, and without
  // soxr's blocks a sound waits only for the filter's half length.
  if (const double factor = inputRate / kOutputRate;
      factor == std::floor(factor) && factor <= kMaxDecimation) {
    auto decimator = Decimator::make(static_cast<int>(factor));
    if (!decimator) return nullptr;
    return std::make_unique<Resampler>(Key{}, inputRate, Stream{}, std::move(decimator));
  }

  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // What the filter holds back is what a sound waits here: the filter's look-ahead plus
  // one DFT block of soxr's. Minimum phase puts the filter's peak first, so the look-ahead
  // is a few samples instead of half a linear-phase filter; phase distortion does not
  // matter for speech. The smallest DFT that soxr allows for the filter makes the blocks
  // short, and a passband ending at 0.84 of the output's Nyquist frequency (6.7 kHz)
  // keeps the filter short enough for those blocks to cost no more than soxr's default
  // ones. The stopband keeps SOXR_HQ's 20 bits. At 44.1 kHz a sound waits 8.4 ms on
  // average and 16 ms at worst (a Decimator: 2.6 ms, always).
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
  quality.passband_end = 0.84;
  // soxr spreads channels over OpenMP threads; a mono stream gains nothing from that, and
  // one thread keeps OpenMP (which the thread sanitizer cannot follow) out of the way.
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_large_dft_size = 8;
  // A twin of the stream shows where the blocks fall; without one, inputFor only counts.
  // It is gone before the stream is made, which then takes its memory.
  soxr_error_t error = nullptr;
  Blocks blocks;
  if (Stream probe(soxr_create(inputRate, kOutputRate, 1, &error, &io, &quality, &runtime));
      error == nullptr && probe) {
    blocks = measureBlocks(probe.get(), inputRate);
  }
  error = nullptr;
  Stream stream(soxr_create(inputRate, kOutputRate, 1, &error, &io, &quality, &runtime));
  if (error != nullptr || !stream) return nullptr;
  auto resampler = std::make_unique<Resampler>(Key{}, inputRate, std::move(stream), nullptr);
  resampler->blocks_ = blocks;
  return resampler;
}

// Feeds the probe one sample at a time (well under a millisecond at 48 kHz) and notes
// where output comes. Only evenly spaced places are taken for blocks.
Resampler::Blocks Resampler::measureBlocks(soxr* probe, double inputRate) {
  const double ratio = kOutputRate / inputRate;
  const float zero = 0.0f;
  std::vector<float> output(4096);
  int64_t places[kMeasuredBlocks] = {};
  double lags[kMeasuredBlocks] = {};
  int found = 0;
  int64_t produced = 0;
  for (int64_t given = 1; given <= kMeasureLimit && found < kMeasuredBlocks; ++given) {
    size_t done = 0;
    if (soxr_process(probe, &zero, 1, nullptr, output.data(), output.size(), &done) != nullptr) {
      return {};
    }
    if (done == 0) continue;
    produced += static_cast<int64_t>(done);
    lags[found] = ratio * static_cast<double>(given) - static_cast<double>(produced);
    places[found++] = given;
  }
  if (found < kMeasuredBlocks) return {};
  // The output after a block is the input's share less a fixed lag, rounded down, so what
  // it falls short of the share lies within a sample above the lag. The smallest shortfall
  // seen is taken for the lag: at worst a little more than the true one, it may wait for
  // one block more when a request ends within that difference of a block's end, and
  // never waits too little.
  const int64_t period = places[1] - places[0];
  const auto [least, most] = std::minmax_element(std::begin(lags), std::end(lags));
  if (*most - *least >= 1.0) return {};
  for (int i = 2; i < kMeasuredBlocks; ++i) {
    if (places[i] - places[i - 1] != period) return {};
  }
  return {places[0], period, *least};
}

int64_t Resampler::inputFor(int64_t samples) const {
  if (decimator_) return decimator_->inputFor(samples);
  samples = std::max<int64_t>(samples, 1);
  if (!stream_) return samples;
  const double ratio = kOutputRate / inputRate_;
  if (blocks_.period <= 0) {
    return std::max<int64_t>(1,
                             static_cast<int64_t>(std::ceil(static_cast<double>(samples) / ratio)));
  }
  // The first place, past the input given, at which the output reaches the total wanted.
  const double wanted = static_cast<double>(outputTotal_ + samples) + blocks_.lag;
  const double place = std::ceil(wanted / ratio - 1e-9);
  int64_t block = static_cast<int64_t>(std::ceil((place - static_cast<double>(blocks_.first)) /
                                                 static_cast<double>(blocks_.period)));
  const int64_t next =
      inputTotal_ < blocks_.first ? 0 : (inputTotal_ - blocks_.first) / blocks_.period + 1;
  block = std::max(block, next);
  return blocks_.first + block * blocks_.period - inputTotal_;
}

bool Resampler::reserveOutput(size_t kept, size_t room) {
  if (kept + room <= outputCapacity_) return true;
  std::unique_ptr<float[]> larger;
  try {
    larger = std::make_unique_for_overwrite<float[]>(kept + room);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::copy_n(output_.get(), kept, larger.get());
  output_ = std::move(larger);
  outputCapacity_ = kept + room;
  return true;
}

Expected<std::span<const float>> Resampler::process(std::span<const float> samples) {
  if (decimator_) {
    const auto room =
        static_cast<size_t>(decimator_->outputFor(static_cast<int64_t>(samples.size())));
    if (!reserveOutput(0, room)) return resampleError("output buffer allocation failed");
    const size_t produced = decimator_->process(samples, output_.get());
    return std::span<const float>(output_.get(), produced);
  }
  if (!stream_) return samples;
  if (samples.empty()) return std::span<const float>();

  const auto room = static_cast<size_t>(
                        std::ceil(kOutputRate * static_cast<double>(samples.size()) / inputRate_)) +
                    kOutputSlack;
  size_t produced = 0;
  // Never null here: a null input would end the stream.
  const float* input = samples.data();
  size_t inputLength = samples.size();
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (!reserveOutput(produced, room)) return resampleError("output buffer allocation failed");
    size_t done = 0;
    // Without an idone pointer soxr takes the whole input at once; later passes only
    // collect output that did not fit.
    if (soxr_error_t error = soxr_process(stream_.get(), input, inputLength, nullptr,
                                          output_.get() + produced, room, &done)) {
      return resampleError(error);
    }
    produced += done;
    inputLength = 0;
    if (done < room) break;
  }
  inputTotal_ += static_cast<int64_t>(samples.size());
  outputTotal_ += static_cast<int64_t>(produced);
  return std::span<const float>(output_.get(), produced);
}

}  // namespace vaskerel
