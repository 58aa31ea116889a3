// The audio pipeline's costs: the IO callback's append, the tick's drain, resampling,
// encoding and echo cancellation, at the sizes the capture path sees them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "pipeline/echo_canceller.h"
#include "pipeline/pcm.h"
#include "pipeline/resampler.h"
#include "pipeline/sample_fifo.h"
#include "support/noise.h"

namespace vaskerel {
namespace {

using testing::noise;

constexpr uint32_t kCallbackFrames = 1024;

// One IO callback of 1024 frames. The FIFO is drained, outside the timing, before it
// fills, so that every callback mixes its frames in.
void appendDownmix(benchmark::State& state, int64_t channels) {
  const std::vector<float> interleaved = noise(static_cast<size_t>(channels) * kCallbackFrames);
  SampleFIFO fifo(480000);
  const int64_t callbacksPerFill = fifo.capacity() / kCallbackFrames;
  int64_t sinceDrain = 0;
  for (auto _ : state) {
    fifo.appendDownmix(interleaved, channels);
    if (++sinceDrain == callbacksPerFill) {
      state.PauseTiming();
      benchmark::DoNotOptimize(fifo.drain());
      sinceDrain = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * kCallbackFrames);
}

void BM_AppendDownmixStereo(benchmark::State& state) {
  appendDownmix(state, 2);
}
BENCHMARK(BM_AppendDownmixStereo);

// Surround sound takes the general path.
void BM_AppendDownmixSixChannels(benchmark::State& state) {
  appendDownmix(state, 6);
}
BENCHMARK(BM_AppendDownmixSixChannels);

// One tick's drain at 48000 Hz: 4800 samples. Only the drain is timed.
void BM_Drain4800(benchmark::State& state) {
  SampleFIFO fifo(480000);
  const std::vector<float> samples = noise(4800);
  for (auto _ : state) {
    fifo.appendDownmix(samples, 1);
    const auto start = std::chrono::steady_clock::now();
    Drained drained = fifo.drain();
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(drained);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * 4800);
}
BENCHMARK(BM_Drain4800)->UseManualTime();

// One tick's resampling: 100 ms of input. "x_realtime" is seconds of audio per second.
void BM_ResamplerProcess(benchmark::State& state) {
  const auto rate = static_cast<double>(state.range(0));
  const auto resampler = Resampler::make(rate);
  const std::vector<float> input = noise(static_cast<size_t>(rate / 10));
  for (auto _ : state) {
    auto out = resampler->process(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(input.size()) / rate,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResamplerProcess)->Arg(48000)->Arg(44100);

// What a sound waits in the resampler when the input comes in chunks of the given frames,
// as an audio server's cycles hand it over: the output held back after each call, in
// milliseconds at the output rate, on average and at worst.
void BM_ResamplerDelay(benchmark::State& state) {
  const auto rate = static_cast<double>(state.range(0));
  const auto resampler = Resampler::make(rate);
  const std::vector<float> input = noise(static_cast<size_t>(state.range(1)));
  double fed = 0;
  double released = 0;
  double heldSum = 0;
  double heldMax = 0;
  for (auto _ : state) {
    auto out = resampler->process(input);
    if (!out.ok()) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
    fed += static_cast<double>(input.size());
    released += static_cast<double>(out->size());
    const double held = fed * kOutputRate / rate - released;
    heldSum += held;
    heldMax = std::max(heldMax, held);
  }
  const double msPerSample = 1000.0 / kOutputRate;
  state.counters["delay_mean_ms"] = heldSum / static_cast<double>(state.iterations()) * msPerSample;
  state.counters["delay_max_ms"] = heldMax * msPerSample;
}
BENCHMARK(BM_ResamplerDelay)
    ->ArgNames({"rate", "chunk"})
    ->ArgsProduct({{48000, 44100}, {256, 2048}});

// One audio frame's worth of output: 1600 samples.
void BM_Int16LittleEndian1600(benchmark::State& state) {
  const std::vector<float> samples = noise(1600);
  std::vector<uint8_t> frame(2 * samples.size());
  for (auto _ : state) {
    writeInt16LittleEndian(samples, frame.data());
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 1600);
}
BENCHMARK(BM_Int16LittleEndian1600);

// One second of the microphone through the echo canceller: 100 blocks of 10 ms, the far end
// noise and the microphone its echo 150 ms later plus noise of its own. "x_realtime" is
// seconds of audio per second.
void BM_EchoCancellerSecond(benchmark::State& state) {
  auto made = EchoCanceller::make();
  if (!made.ok()) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  EchoCanceller& canceller = **made;
  constexpr size_t kBlock = EchoCanceller::kBlock;
  constexpr size_t kSecond = 100 * kBlock;
  constexpr size_t kDelay = 15 * kBlock;
  const std::vector<float> played = noise(kSecond + kDelay);
  std::vector<float> nearEnd = noise(2 * kSecond);
  std::vector<float> recorded(kSecond);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < kSecond; ++i)
      recorded[i] = 0.5f * played[i] + 0.05f * nearEnd[i];
    state.ResumeTiming();
    for (size_t b = 0; b < 100; ++b) {
      canceller.process(std::span<const float, kBlock>(played.data() + kDelay + b * kBlock, kBlock),
                        std::span<float, kBlock>(recorded.data() + b * kBlock, kBlock));
    }
    benchmark::DoNotOptimize(recorded.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EchoCancellerSecond)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vaskerel
