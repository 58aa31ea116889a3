#include "pipeline/resampler.h"

#include <soxr.h>

#include <cmath>
#include <new>
#include <stdexcept>

#include "pipeline/pcm.h"

namespace vaskerel {
namespace {

// Room for what the filter releases beyond the input's own share in one call.
constexpr size_t kOutputSlack = 64;
// Output passes of one call; a pass normally takes everything that is ready.
constexpr int kMaxPasses = 16;

HelperError resampleError(const char* message) {
  return HelperError{"resample", 0, message};
}

}  // namespace

void Resampler::StreamDeleter::operator()(soxr* stream) const {
  soxr_delete(stream);
}

Resampler::Resampler(Key, double inputRate, Stream stream)
    : inputRate_(inputRate), stream_(std::move(stream)) {}

Resampler::~Resampler() = default;

std::unique_ptr<Resampler> Resampler::make(double inputRate) {
  // soxr never returns from soxr_create for an infinite or NaN rate.
  if (!std::isfinite(inputRate) || inputRate <= 0) return nullptr;
  if (inputRate == kOutputRate) return std::make_unique<Resampler>(Key{}, inputRate, Stream{});

  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // What the filter holds back is what a sound waits here: the filter's look-ahead plus
  // one DFT block of soxr's. Minimum phase puts the filter's peak first, so the look-ahead
  // is a few samples instead of half a linear-phase filter; phase distortion does not
  // matter for speech. The smallest DFT that soxr allows for the filter makes the blocks
  // short, and a passband ending at 0.84 of the output's Nyquist frequency (6.7 kHz)
  // keeps the filter short enough for those blocks to cost no more than soxr's default
  // ones. The stopband keeps SOXR_HQ's 20 bits. At 48 kHz a sound now waits 7.6 ms on
  // average and 15 ms at worst, where it waited 21 and 37 ms.
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
  quality.passband_end = 0.84;
  // soxr spreads channels over OpenMP threads; a mono stream gains nothing from that, and
  // one thread keeps OpenMP (which the thread sanitizer cannot follow) out of the way.
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_large_dft_size = 8;
  soxr_error_t error = nullptr;
  Stream stream(soxr_create(inputRate, kOutputRate, 1, &error, &io, &quality, &runtime));
  if (error != nullptr || !stream) return nullptr;
  return std::make_unique<Resampler>(Key{}, inputRate, std::move(stream));
}

Expected<std::vector<float>> Resampler::process(std::span<const float> samples) {
  if (!stream_) return std::vector<float>(samples.begin(), samples.end());
  if (samples.empty()) return std::vector<float>{};

  const auto room = static_cast<size_t>(
                        std::ceil(kOutputRate * static_cast<double>(samples.size()) / inputRate_)) +
                    kOutputSlack;
  std::vector<float> output;
  // Never null here: a null input would end the stream.
  const float* input = samples.data();
  size_t inputLength = samples.size();
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const size_t produced = output.size();
    try {
      output.resize(produced + room);
    } catch (const std::bad_alloc&) {
      return resampleError("output buffer allocation failed");
    } catch (const std::length_error&) {
      return resampleError("output buffer allocation failed");
    }
    size_t done = 0;
    // Without an idone pointer soxr takes the whole input at once; later passes only
    // collect output that did not fit.
    if (soxr_error_t error = soxr_process(stream_.get(), input, inputLength, nullptr,
                                          output.data() + produced, room, &done)) {
      return resampleError(error);
    }
    output.resize(produced + done);
    inputLength = 0;
    if (done < room) break;
  }
  return output;
}

}  // namespace vaskerel
