#include "pipeline/echo_canceller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/resampler.h"
#include "support/noise.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/tone.h"

namespace vaskerel {
namespace {

using testing::decibels;

constexpr size_t kBlock = EchoCanceller::kBlock;
constexpr double kRate = EchoCanceller::kRate;
constexpr double kAdaptSeconds = 3.0;
constexpr double kEchoGain = 0.5;  // -6 dB from the speakers to the microphone
constexpr double kToneHz = 700.0;
constexpr double kToneAmplitude = 0.1;  // -20 dBFS
constexpr double kTrailingSilence = 3.0;

size_t samplesOf(double seconds) {
  return static_cast<size_t>(seconds * kRate);
}

std::string findProgram(const std::string& name) {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The samples of espeak-ng's 16-bit mono WAV file and its rate; empty when it is not one.
std::vector<float> readWav(const std::string& file, double& rate) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return {};
  for (size_t at = 12; at + 8 <= bytes.size(); at += 8 + u32(at + 4) + (u32(at + 4) & 1)) {
    const size_t size = std::min<size_t>(u32(at + 4), bytes.size() - at - 8);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) rate = u32(at + 12);
    if (std::memcmp(bytes.data() + at, "data", 4) != 0) continue;
    std::vector<float> samples(size / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
      int16_t s = 0;
      std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
      samples[i] = static_cast<float>(s) / 32768.0f;
    }
    return samples;
  }
  return {};
}

// Speech at 16 kHz as espeak-ng says `text` in `voice`; empty when it cannot.
std::vector<float> speak(const std::string& voice, const std::string& text) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "speech.wav").string();
  const std::string espeak = findProgram("espeak-ng");
  if (espeak.empty()) return {};
  testing::ChildProcess child({espeak, "-v", voice, "-w", file, text});
  if (child.wait().exitStatus != 0) return {};
  double rate = 0;
  std::vector<float> wav = readWav(file, rate);
  const auto resampler = Resampler::make(rate);
  if (wav.empty() || !resampler) return {};
  wav.resize(wav.size() + static_cast<size_t>(rate / 10));  // flushes the filter's lag
  auto out = resampler->process(wav);
  return out.ok() ? std::vector<float>(out->begin(), out->end()) : std::vector<float>{};
}

// The far end's speech, some 9 s of it, spoken once for the whole binary.
const std::vector<float>& speech() {
  static const std::vector<float> samples =
      speak("en",
            "The quarterly numbers are in. Sales grew in every region but the north, "
            "where two large orders slipped into next month. Can everyone send me "
            "their notes by Friday?");
  return samples;
}

// Runs the canceller over whole signals, block by block; the output is what it leaves of
// `recorded`. Blocks past the shorter signal's end are not processed.
std::vector<float> cancel(EchoCanceller& canceller, const std::vector<float>& played,
                          std::vector<float> recorded) {
  const size_t blocks = std::min(played.size(), recorded.size()) / kBlock;
  recorded.resize(blocks * kBlock);
  for (size_t b = 0; b < blocks; ++b) {
    canceller.process(std::span<const float, kBlock>(played.data() + b * kBlock, kBlock),
                      std::span<float, kBlock>(recorded.data() + b * kBlock, kBlock));
  }
  return recorded;
}

double energy(std::span<const float> x) {
  double sum = 0;
  for (float s : x)
    sum += static_cast<double>(s) * s;
  return sum;
}

double toneAmplitude(std::span<const float> x) {
  const std::vector<double> d(x.begin(), x.end());
  return testing::fitTone(d, kToneHz, kRate).amplitude;
}

std::unique_ptr<EchoCanceller> makeCanceller() {
  auto made = EchoCanceller::make();
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
  return made.ok() ? std::move(made.value()) : nullptr;
}

// The path from the speakers to the microphone: the direct sound `delay` samples later,
// -6 dB down, and a decaying reverberant tail of `tail` samples after it, with some 6 dB
// more energy than the direct sound (a distant microphone in a bare room).
struct Tap {
  size_t at;
  float gain;
};

std::vector<Tap> room(size_t delay, size_t tail = 0) {
  std::vector<Tap> taps = {{delay, static_cast<float>(kEchoGain)}};
  const std::vector<float> diffuse = testing::noise(tail);
  for (size_t k = 1; k <= tail; ++k) {
    // Down by 60 dB at the tail's end.
    const double decay = std::exp(-6.9 * static_cast<double>(k) / static_cast<double>(tail));
    taps.push_back({delay + k, static_cast<float>(kEchoGain * 0.6 * diffuse[k - 1] * decay)});
  }
  return taps;
}

// Adds to the microphone, from `from` on, what comes back of `played` through `path`.
void addEcho(const std::vector<float>& played, const std::vector<Tap>& path,
             std::vector<float>& recorded, size_t from = 0) {
  for (const Tap& tap : path) {
    for (size_t i = std::max(from, tap.at); i < recorded.size() && i < played.size(); ++i)
      recorded[i] += tap.gain * played[i - tap.at];
  }
}

void addTone(std::vector<float>& recorded) {
  for (size_t i = 0; i < recorded.size(); ++i)
    recorded[i] += static_cast<float>(
        kToneAmplitude * std::sin(2 * std::numbers::pi * kToneHz * static_cast<double>(i) / kRate));
}

// How far below the microphone's energy the output's is over [begin, end), in dB.
double suppression(const std::vector<float>& recorded, const std::vector<float>& output,
                   size_t begin, size_t end) {
  const double in = energy(std::span(recorded).subspan(begin, end - begin));
  const double out = energy(std::span(output).subspan(begin, end - begin));
  return 10 * std::log10(in / std::max(out, 1e-20));
}

const std::vector<float>& speechOrFail() {
  const std::vector<float>& voice = speech();
  EXPECT_GT(voice.size(), samplesOf(kAdaptSeconds + 3)) << "espeak-ng gave no speech";
  return voice;
}

// The far end's delay before the filter is never past the echo (which would then precede
// the filter) and little before it (which would waste the filter's 64 ms).
void expectDelayJustBefore(int streamDelayMs, double echoMs) {
  EXPECT_LE(streamDelayMs, echoMs);
  EXPECT_GE(streamDelayMs, echoMs - 25);
}

struct EchoCase {
  double delayMs;
};

void PrintTo(const EchoCase& c, std::ostream* os) {
  *os << c.delayMs << " ms";
}

class EchoCancellerDelay : public ::testing::TestWithParam<EchoCase> {};

// The far end is the speech followed by silence. The microphone gets its echo alone in one
// run and its echo plus a steady near-end tone in another, each through a canceller of
// its own.
TEST_P(EchoCancellerDelay, RemovesTheEchoOfSpeechAndKeepsTheNearEndTone) {
  const std::vector<float>& voice = speechOrFail();
  ASSERT_FALSE(voice.empty());
  const size_t delay = samplesOf(GetParam().delayMs / 1000);
  std::vector<float> played = voice;
  played.resize(voice.size() + samplesOf(kTrailingSilence));
  std::vector<float> echo(played.size());
  addEcho(played, room(delay), echo);
  std::vector<float> withTone = echo;
  addTone(withTone);

  auto echoOnly = makeCanceller();
  auto nearEnd = makeCanceller();
  ASSERT_TRUE(echoOnly && nearEnd);
  const std::vector<float> echoOut = cancel(*echoOnly, played, echo);
  const std::vector<float> toneOut = cancel(*nearEnd, played, withTone);

  // The echo part: with no near-end sound the output is what is left of the echo alone, so
  // the suppression is the microphone's energy over the output's, from the end of the
  // adaptation to the end of the echo of the speech.
  const size_t begin = samplesOf(kAdaptSeconds);
  const size_t speechEnd = voice.size() + delay;
  const double suppressed = suppression(echo, echoOut, begin, speechEnd);
  // The tone's level: the amplitude of a 700 Hz sine fitted to the output (the echo's
  // residue beside it barely moves the fit) over the same stretch, while the far end
  // speaks, and over its trailing silence once the echo's tail has died away.
  const double talking = decibels(
      toneAmplitude(std::span(toneOut).subspan(begin, speechEnd - begin)) / kToneAmplitude);
  const size_t quietBegin = speechEnd + samplesOf(0.5);
  ASSERT_LT(quietBegin + samplesOf(1), toneOut.size());
  const double quiet =
      decibels(toneAmplitude(std::span(toneOut).subspan(quietBegin)) / kToneAmplitude);
  std::printf(
      "echo %.0f ms: suppressed by %.1f dB (stream delay %d ms); near-end tone %+.1f dB "
      "while the far end speaks, %+.1f dB while it is silent\n",
      GetParam().delayMs, suppressed, echoOnly->streamDelayMs(), talking, quiet);
  EXPECT_GE(suppressed, 25.0);
  expectDelayJustBefore(echoOnly->streamDelayMs(), GetParam().delayMs);
  // The linear filter leaves the near end as it is while both sides speak too. A
  // non-linear stage after it takes several dB off the tone where the echo's speech is
  // loudest (webrtc's AEC 6 dB at its lowest level), one that gates the near end far more.
  EXPECT_LE(std::abs(talking), 1.0);
  EXPECT_LE(std::abs(quiet), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Echo, EchoCancellerDelay,
                         ::testing::Values(EchoCase{50}, EchoCase{150}, EchoCase{250}),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param.delayMs)) + "ms";
                         });

struct DelayChange {
  double beforeMs;
  double afterMs;
};

void PrintTo(const DelayChange& c, std::ostream* os) {
  *os << c.beforeMs << " ms, then " << c.afterMs << " ms";
}

class EchoCancellerDelayChange : public ::testing::TestWithParam<DelayChange> {};

// The speech twice; its echo's delay changes between the two (a rebuilt link, another
// output device). An echo that arrives before the filter's start cannot be cancelled at
// all, a later one would sit past its end: the estimate must follow.
TEST_P(EchoCancellerDelayChange, FollowsTheEchoToItsNewDelay) {
  const std::vector<float>& voice = speechOrFail();
  ASSERT_FALSE(voice.empty());
  std::vector<float> played = voice;
  played.insert(played.end(), voice.begin(), voice.end());
  const size_t change = voice.size();
  const size_t after = samplesOf(GetParam().afterMs / 1000);
  std::vector<float> echo(played.size());
  std::vector<float> first(played.begin(), played.begin() + static_cast<ptrdiff_t>(change));
  addEcho(first, room(samplesOf(GetParam().beforeMs / 1000)), echo);
  addEcho(played, room(after), echo, change);

  auto canceller = makeCanceller();
  ASSERT_TRUE(canceller);
  const std::vector<float> out = cancel(*canceller, played, echo);
  const double suppressed = suppression(echo, out, change + samplesOf(kAdaptSeconds), out.size());
  std::printf("echo %.0f ms, then %.0f ms: suppressed by %.1f dB 3 s after the change\n",
              GetParam().beforeMs, GetParam().afterMs, suppressed);
  EXPECT_GE(suppressed, 25.0);
  expectDelayJustBefore(canceller->streamDelayMs(), GetParam().afterMs);
}

INSTANTIATE_TEST_SUITE_P(Echo, EchoCancellerDelayChange,
                         ::testing::Values(DelayChange{50, 250}, DelayChange{250, 50},
                                           DelayChange{70, 230}, DelayChange{200, 100}),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param.beforeMs)) + "msTo" +
                                  std::to_string(static_cast<int>(info.param.afterMs)) + "ms";
                         });

// A room's reverberation after the direct sound could draw the delay's estimate later than
// the direct sound; with the far end delayed past it, the filter would never cancel the
// direct sound. The filter takes longer to learn a diffuse tail than a single echo, so this
// measures over the second time the speech plays. A tail within the filter's 50 ms is
// cancelled as well as a single echo; of a longer one the part past the filter's end stays.
struct Room {
  double tailMs;
  double leastDb;
};

class EchoCancellerRoom : public ::testing::TestWithParam<Room> {};

TEST_P(EchoCancellerRoom, CancelsTheEchoOfAReverberantRoom) {
  const std::vector<float>& voice = speechOrFail();
  ASSERT_FALSE(voice.empty());
  std::vector<float> played = voice;
  played.insert(played.end(), voice.begin(), voice.end());
  std::vector<float> echo(played.size());
  addEcho(played, room(samplesOf(0.15), samplesOf(GetParam().tailMs / 1000)), echo);

  auto canceller = makeCanceller();
  ASSERT_TRUE(canceller);
  const std::vector<float> out = cancel(*canceller, played, echo);
  const double early = suppression(echo, out, samplesOf(kAdaptSeconds), voice.size());
  const double late = suppression(echo, out, voice.size(), out.size());
  std::printf(
      "echo 150 ms, reverberation %.0f ms: suppressed by %.1f dB after 3 s, %.1f dB in "
      "the second playing (stream delay %d ms)\n",
      GetParam().tailMs, early, late, canceller->streamDelayMs());
  EXPECT_GE(late, GetParam().leastDb);
  expectDelayJustBefore(canceller->streamDelayMs(), 150);
}

// A tail that decays by 60 dB in 120 ms keeps some 1% of its power (20 dB) past the
// filter's reach, 40 ms after the direct sound.
INSTANTIATE_TEST_SUITE_P(Echo, EchoCancellerRoom,
                         ::testing::Values(Room{20, 25.0}, Room{120, 17.0}), [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param.tailMs)) + "msTail";
                         });

// Near-end speech while the far end speaks makes the signals correlate less well; the
// estimate must hold through it rather than wander to where the two voices happen to meet.
// The filter must not learn the near-end voice as echo either (it would cancel some of it,
// and its error would add an echo of the far end): what comes out is that voice.
TEST(EchoCanceller, KeepsTheDelayAndTheNearEndVoiceWhileBothSidesSpeak) {
  const std::vector<float>& voice = speechOrFail();
  const std::vector<float> nearVoice =
      speak("en+f3",
            "Sorry, could you repeat the part about the north? I think the line "
            "dropped for a moment. Yes, Friday works for me, I will send them.");
  ASSERT_FALSE(voice.empty() || nearVoice.empty());
  const size_t delay = samplesOf(0.15);
  std::vector<float> recorded(voice.size());
  addEcho(voice, room(delay), recorded);
  // The near end starts answering once the canceller has had its 3 s.
  const size_t answer = samplesOf(kAdaptSeconds);
  std::vector<float> nearEnd(recorded.size());
  for (size_t i = answer; i < recorded.size() && i - answer < nearVoice.size(); ++i)
    nearEnd[i] = nearVoice[i - answer];
  for (size_t i = 0; i < recorded.size(); ++i)
    recorded[i] += nearEnd[i];

  auto canceller = makeCanceller();
  ASSERT_TRUE(canceller);
  int lowest = 1000;
  int highest = -1;
  const size_t blocks = voice.size() / kBlock;
  for (size_t b = 0; b < blocks; ++b) {
    canceller->process(std::span<const float, kBlock>(voice.data() + b * kBlock, kBlock),
                       std::span<float, kBlock>(recorded.data() + b * kBlock, kBlock));
    if (b * kBlock < answer) continue;
    lowest = std::min(lowest, canceller->streamDelayMs());
    highest = std::max(highest, canceller->streamDelayMs());
  }
  // What the output holds besides the near-end voice, against that voice, while both
  // speak. The voice as the canceller gives it when the far end is silent: the filter's
  // input stage takes the offset off, and shifts the phase of the lowest frequencies.
  auto alone = makeCanceller();
  ASSERT_TRUE(alone);
  const std::vector<float> ownVoice = cancel(*alone, std::vector<float>(nearEnd.size()), nearEnd);
  const size_t end = std::min(blocks * kBlock, answer + nearVoice.size());
  std::vector<float> besides(end - answer);
  for (size_t i = answer; i < end; ++i)
    besides[i - answer] = recorded[i] - ownVoice[i];
  const double apart =
      10 * std::log10(energy(besides) / energy(std::span(ownVoice).subspan(answer, end - answer)));
  std::printf(
      "echo 150 ms with near-end speech: stream delay between %d and %d ms; the output "
      "departs from the near-end voice by %.1f dB\n",
      lowest, highest, apart);
  expectDelayJustBefore(lowest, 150);
  expectDelayJustBefore(highest, 150);
  EXPECT_LT(apart, -20.0);
}

// A capture may begin in silence (PulseAudio starts an application's stream some 2 s
// into it); the canceller has its 3 s from the far end's first words, and the filter
// cannot learn before it is told the delay. Over so little speech its syllables' energy
// envelopes still match at several lags; only the waveforms tell the echo's.
TEST(EchoCanceller, FindsTheDelayWithinAQuarterSecondOfTheFirstWords) {
  const std::vector<float>& voice = speechOrFail();
  ASSERT_FALSE(voice.empty());
  std::vector<float> played(samplesOf(2));
  played.insert(played.end(), voice.begin(), voice.end());
  std::vector<float> echo(played.size());
  addEcho(played, room(samplesOf(0.2)), echo);
  // espeak-ng speaks from its first 20 ms on.
  const size_t firstWords = samplesOf(2.02);
  const std::vector<float> head(
      played.begin(), played.begin() + static_cast<ptrdiff_t>(firstWords + samplesOf(0.25)));
  auto canceller = makeCanceller();
  ASSERT_TRUE(canceller);
  cancel(*canceller, head, echo);
  std::printf("echo 200 ms: stream delay %d ms a quarter second into the speech\n",
              canceller->streamDelayMs());
  expectDelayJustBefore(canceller->streamDelayMs(), 200);
}

TEST(EchoCanceller, SilenceInGivesSilenceOut) {
  auto canceller = makeCanceller();
  ASSERT_TRUE(canceller);
  const std::vector<float> zeros(samplesOf(3));
  const std::vector<float> out = cancel(*canceller, zeros, zeros);
  EXPECT_EQ(out.size(), zeros.size());
  float loudest = 0;
  for (float s : out)
    loudest = std::max(loudest, std::abs(s));
  EXPECT_LE(loudest, 1e-6f);
  EXPECT_EQ(canceller->streamDelayMs(), 0);  // nothing to estimate it from
}

// Full-scale noise played and, clipped, recorded over the echo: the output stays a signal.
TEST(EchoCanceller, OutputStaysFiniteAndInRangeAtFullScale) {
  auto canceller = makeCanceller();
  ASSERT_TRUE(canceller);
  std::vector<float> played = testing::noise(samplesOf(4));
  for (float& s : played)
    s = s < 0 ? -1.0f : 1.0f;  // a square-ish full-scale signal: the worst for the filter
  std::vector<float> recorded = testing::noise(played.size());
  std::reverse(recorded.begin(), recorded.end());  // the near end's own noise
  addEcho(played, room(samplesOf(0.1)), recorded);
  for (float& s : recorded)
    s = std::clamp(2 * s, -1.0f, 1.0f);
  const std::vector<float> out = cancel(*canceller, played, recorded);
  ASSERT_EQ(out.size(), recorded.size());
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(std::isfinite(out[i])) << i;
    ASSERT_LE(std::abs(out[i]), 1.0f) << i;
  }
}

}  // namespace
}  // namespace vaskerel
