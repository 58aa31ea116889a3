// capture --microphone on private instances of the test's own, with virtual inputs that
// the tests create, switch, mute and remove; and the continuous timeline of a capture
// whose application pauses.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/helper_run.h"
#include "support/virtual_input.h"

namespace vaskerel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kInputAmplitude = 0.5;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The amplitude of a sine in the last `seconds` of `samples`.
double levelOf(std::span<const float> samples, double frequency, double seconds = 0.5) {
  const auto count = std::min(samples.size(), static_cast<size_t>(seconds * 16000));
  return toneAmplitude(samples.last(count), frequency, 16000);
}

class Microphone : public OnOwnServer {
 protected:
  // A virtual input playing a tone of its own.
  struct PlayingInput {
    std::unique_ptr<VirtualInput> input;
    std::unique_ptr<ChildProcess> player;
  };
  PlayingInput addInput(const std::string& name, double frequency) {
    PlayingInput made;
    made.input = kind == kPipeWire ? makePipeWireInput(runtime, name, "Test input " + name)
                                   : makePulseInput(runtime, name, "Test input " + name);
    if (!made.input) return made;
    const auto wav = folder.path() / (name + ".wav");
    writeToneWav(wav, {frequency, kInputAmplitude, kInputAmplitude}, 60,
                 static_cast<int>(made.input->rate()));
    made.player = made.input->play(wav);
    return made;
  }
  // The next event that is not "waiting" (a slow set-up may send one first).
  std::optional<Event> nextReport(HelperRun& run) {
    for (;;) {
      auto event = run.nextEvent();
      if (!event || event->value("event", "") != "waiting") return event;
    }
  }
  // Hears until the microphone's last half second carries a sine at `frequency` of about
  // the input's amplitude.
  bool microphoneHears(HelperRun& run, double frequency) {
    const auto deadline = Clock::now() + kEventTimeout;
    while (Clock::now() < deadline) {
      if (!run.hear(0.1)) return false;
      if (std::abs(decibels(levelOf(run.microphone(), frequency), kInputAmplitude)) < 1.0) {
        return true;
      }
    }
    return false;
  }
  std::optional<Event> nextMicrophoneEvent(HelperRun& run) {
    for (;;) {
      auto event = run.nextEvent();
      if (!event || event->value("event", "") == "microphone") return event;
    }
  }
};

TEST_P(Microphone, EachSideCarriesItsOwnAudioOnly) {
  auto mic = addInput("mic_one", 660);
  ASSERT_TRUE(mic.input && mic.player);
  ASSERT_TRUE(mic.input->makeDefault());
  auto zoom = play("zoom", 1000);
  HelperRun run("capture", {"--bundles", "zoom", "--microphone", "--echo-cancel", "off"}, server());
  ASSERT_TRUE(run.ready());
  const auto started = nextReport(run);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->value("event", ""), "started") << *started;
  const Event record = started->value("microphone", Event());
  EXPECT_EQ(record.value("available", false), true) << *started;
  EXPECT_EQ(record.value("name", ""), mic.input->description()) << *started;
  EXPECT_EQ(record.value("echo_cancel", true), false) << *started;
  EXPECT_GT(record.value("rate", 0), 0) << *started;

  ASSERT_TRUE(microphoneHears(run, 660));
  ASSERT_TRUE(run.hearTone(1000, kAmplitude, kEventTimeout));
  ASSERT_TRUE(run.hear(1.0));
  EXPECT_NEAR(run.audio().size(), run.microphone().size(), 1600u);
  const double other = run.level(1000);
  const double own = levelOf(run.microphone(), 660, 1.0);
  EXPECT_LT(decibels(run.level(660), other), -60.0);
  EXPECT_LT(decibels(levelOf(run.microphone(), 1000, 1.0), own), -60.0);
  run.stopWithSIGTERM(cleanCleanup());
}

// The input that the user makes the default is recorded from then on; one that goes
// leaves silence (never the default output's monitor), and the next one is recorded.
TEST_P(Microphone, FollowsTheDefaultInputThroughChangesAndRemoval) {
  auto first = addInput("mic_first", 440);
  auto second = addInput("mic_second", 660);
  ASSERT_TRUE(first.input && second.input && first.player && second.player);
  ASSERT_TRUE(first.input->makeDefault());
  auto zoom = play("zoom", 1000);
  HelperRun run("capture", {"--bundles", "zoom", "--microphone", "--echo-cancel", "off"}, server());
  ASSERT_TRUE(run.ready());
  ASSERT_TRUE(nextReport(run));
  ASSERT_TRUE(microphoneHears(run, 440));

  ASSERT_TRUE(second.input->makeDefault());
  auto changed = nextMicrophoneEvent(run);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->value("change", ""), "input") << *changed;
  EXPECT_EQ(changed->value("microphone", Event()).value("name", ""), second.input->description());
  ASSERT_TRUE(microphoneHears(run, 660));

  ASSERT_TRUE(second.input->setMuted(true));
  auto muted = nextMicrophoneEvent(run);
  ASSERT_TRUE(muted);
  EXPECT_EQ(muted->value("change", ""), "muted") << *muted;
  ASSERT_TRUE(second.input->setMuted(false));
  auto unmuted = nextMicrophoneEvent(run);
  ASSERT_TRUE(unmuted);
  EXPECT_EQ(unmuted->value("change", ""), "unmuted") << *unmuted;

  // The one that is not the default first, then the default: no input is left.
  first.player.reset();
  ASSERT_TRUE(first.input->remove());
  second.player.reset();
  ASSERT_TRUE(second.input->remove());
  std::optional<Event> gone;
  while ((gone = nextMicrophoneEvent(run)) && gone->value("change", "") != "gone") {
  }
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->value("microphone", Event()).value("available", true), false) << *gone;
  const size_t goneAt = run.microphone().size();
  ASSERT_TRUE(run.hear(2.0));
  // Silence while there is none, not what the applications play.
  const auto whileGone = run.microphone().subspan(goneAt);
  EXPECT_LT(levelOf(whileGone, 1000, 1.5), 1e-3);
  EXPECT_LT(levelOf(whileGone, 660, 1.5), 1e-3);
  EXPECT_NEAR(run.audio().size(), run.microphone().size(), 3200u);

  auto third = addInput("mic_third", 880);
  ASSERT_TRUE(third.input && third.player);
  ASSERT_TRUE(third.input->makeDefault());
  std::optional<Event> back;
  while ((back = nextMicrophoneEvent(run)) && back->value("change", "") != "back") {
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value("microphone", Event()).value("name", ""), third.input->description());
  ASSERT_TRUE(microphoneHears(run, 880));
  run.stopWithSIGTERM(cleanCleanup());
}

TEST_P(Microphone, WithoutTheOptionNothingRecordsTheInput) {
  auto mic = addInput("mic_unasked", 660);
  ASSERT_TRUE(mic.input && mic.player);
  ASSERT_TRUE(mic.input->makeDefault());
  auto zoom = play("zoom", 1000);
  HelperRun run("capture", {"--bundles", "zoom"}, server());
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(nextReport(run), startedEvent("process", {zoom->pid()}));
  ASSERT_TRUE(run.hearTone(1000, kAmplitude, kEventTimeout));
  EXPECT_TRUE(run.microphone().empty());
  EXPECT_LT(decibels(run.level(660), run.level(1000)), -60.0);
  run.stopWithSIGTERM(cleanCleanup());
}

// A paused application (stopped here, so that it delivers nothing) leaves silence in the
// frames, not a gap: the audio keeps time with the clock.
TEST_P(Microphone, APausedApplicationGivesSilenceNotAGap) {
  const struct {
    bool pausedFirst;
    bool microphone;
  } cases[] = {{false, false}, {true, false}, {true, true}};
  for (const auto [pausedFirst, microphone] : cases) {
    SCOPED_TRACE(std::string(pausedFirst ? "paused before the capture" : "paused during it") +
                 (microphone ? ", with the microphone" : ""));
    auto zoom = play("zoom", 440);
    if (pausedFirst) zoom->signal(SIGSTOP);
    std::vector<std::string> options{"--bundles", "zoom"};
    if (microphone) options.insert(options.end(), {"--microphone", "--echo-cancel", "off"});
    HelperRun run("capture", options, server());
    ASSERT_TRUE(run.ready());
    ASSERT_TRUE(nextReport(run));
    if (!pausedFirst) {
      ASSERT_TRUE(run.hearTone(440, kAmplitude, kEventTimeout));
    }
    const size_t before = run.audio().size();
    const auto paused = Clock::now();
    if (!pausedFirst) zoom->signal(SIGSTOP);
    ASSERT_TRUE(run.hearFor(std::chrono::seconds(8)));
    const double heard = static_cast<double>(run.audio().size() - before) / 16000;
    // Silence covers what nothing delivered up to half a second ago.
    EXPECT_GT(heard, secondsSince(paused) - 0.8);
    // Late in the pause: a PulseAudio server plays out what it holds of a stopped client,
    // up to 2 s of it.
    ASSERT_GE(run.audio().size(), before + 7 * 16000);
    const auto pause = run.audio().subspan(before + 6 * 16000, 16000);
    EXPECT_LT(toneAmplitude(pause, 440, 16000), 1e-3);
    zoom->signal(SIGCONT);
    ASSERT_TRUE(run.hearTone(440, kAmplitude, kEventTimeout));
    run.stopWithSIGTERM(cleanCleanup());
    zoom->quit();
  }
}

ProcessResult runTool(std::vector<std::string> argv) {
  argv[0] = findInPath(argv[0]).string();
  return ChildProcess(argv).wait();
}

// Speech of espeak-ng, at `rate` with `channels` channels, repeated to about `seconds`;
// `delay` seconds of silence first and `gain` on it. False when a tool fails.
bool writeSpeech(const std::filesystem::path& path, int rate, int channels, double seconds,
                 double delay, double gain, const std::filesystem::path& folder) {
  const auto spoken = folder / "spoken.wav";
  if (!std::filesystem::exists(spoken)) {
    const auto said = runTool({"espeak-ng", "-w", spoken.string(),
                               "The quarterly figures are in. Sales went up in the north "
                               "and down in the south, and the new office opens in May."});
    if (said.exitStatus != 0) return false;
  }
  const auto made =
      runTool({"sox", spoken.string(), "-r", std::to_string(rate), "-c", std::to_string(channels),
               "-b", "16", path.string(), "vol", std::to_string(gain), "repeat",
               std::to_string(static_cast<int>(seconds / 5)), "pad", std::to_string(delay)});
  return made.exitStatus == 0;
}

double meanPower(std::span<const float> samples) {
  double sum = 0;
  for (const float sample : samples)
    sum += static_cast<double>(sample) * sample;
  return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
}

// The application's speech comes back into the input 100 ms later and 6 dB down (a
// loudspeaker next to the microphone); the echo canceller takes it out of `M` and leaves
// the user's own voice, a tone here, at its level.
TEST_P(Microphone, TheOtherSideDoesNotComeBackThroughTheMicrophone) {
  auto mic = addInput("mic_echo", 0);
  ASSERT_TRUE(mic.input);
  mic.player.reset();
  ASSERT_TRUE(mic.input->makeDefault());
  const auto far = folder.path() / "far.wav";
  const auto echo = folder.path() / "echo.wav";
  const int appRate = kind == kPulseAudio ? 44100 : 48000;
  const int inputRate = static_cast<int>(mic.input->rate());
  ASSERT_TRUE(writeSpeech(far, appRate, 2, 60, 0, 0.8, folder.path()));
  ASSERT_TRUE(writeSpeech(echo, inputRate, 1, 60, 0.1, 0.4, folder.path()));
  auto echoPlayer = mic.input->play(echo);
  auto zoom = play("zoom", StereoTone{}, AppLaunch{.wav = far});
  ASSERT_TRUE(echoPlayer);

  HelperRun run("capture", {"--bundles", "zoom", "--microphone"}, server());
  ASSERT_TRUE(run.ready());
  const auto started = nextReport(run);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->value("microphone", Event()).value("echo_cancel", false), true);
  // Three seconds of adaptation from the far end's first words in both streams (on
  // PulseAudio the application's audio begins some 2 s into the capture; the input's
  // may begin later than the application's), then two of the far end alone.
  const auto speaking = Clock::now() + kEventTimeout;
  const auto lastOf = [](std::span<const float> samples) {
    return samples.last(std::min<size_t>(samples.size(), 1600));
  };
  while ((meanPower(lastOf(run.audio())) < 1e-4 || meanPower(lastOf(run.microphone())) < 1e-5) &&
         Clock::now() < speaking) {
    ASSERT_TRUE(run.hear(0.1));
  }
  ASSERT_TRUE(run.hear(5.0));
  const size_t window = 2 * 16000;
  const double farPower = meanPower(run.audio().last(window));
  const double left = meanPower(run.microphone().last(window));
  ASSERT_GT(farPower, 1e-4);
  // The echo that came in had a quarter of the far end's power.
  EXPECT_LT(10 * std::log10(left / (0.25 * farPower)), -25.0);

  // The user speaks too (a tone), then alone while the far end pauses.
  const auto voice = folder.path() / "voice.wav";
  constexpr double kVoice = 0.1;
  constexpr double kVoiceHz = 700;
  writeToneWav(voice, {kVoiceHz, kVoice, kVoice}, 60, inputRate);
  auto voicePlayer = mic.input->play(voice);
  ASSERT_TRUE(voicePlayer);
  ASSERT_TRUE(run.hear(2.0));
  // The voice keeps its level while the far end speaks too: the canceller's linear filter
  // takes only the echo out of the input.
  EXPECT_NEAR(decibels(levelOf(run.microphone(), kVoiceHz, 1.0), kVoice), 0.0, 6.0);
  zoom->signal(SIGSTOP);
  echoPlayer.reset();
  // A PulseAudio server first plays out what it holds of the stopped application, up to
  // 2 s of it: while the far end still speaks, the user's voice is double talk.
  const auto deadline = Clock::now() + kEventTimeout;
  while (meanPower(run.audio().last(8000)) > 1e-8 && Clock::now() < deadline) {
    ASSERT_TRUE(run.hear(0.1));
  }
  ASSERT_TRUE(run.hear(1.5));
  EXPECT_LT(meanPower(run.audio().last(16000)), 1e-8);
  EXPECT_NEAR(decibels(levelOf(run.microphone(), kVoiceHz, 1.0), kVoice), 0.0, 3.0);
  zoom->signal(SIGCONT);
  run.stopWithSIGTERM(cleanCleanup());
}

// A click (a pulse of 1 ms, which resampling leaves a clear peak) every second on both
// channels, from 0.5 s on.
void writeClicks(const std::filesystem::path& path, int rate, double seconds) {
  std::vector<int16_t> samples(static_cast<size_t>(seconds * rate) * 2);
  const auto width = static_cast<size_t>(rate / 1000);
  for (size_t at = rate / 2; 2 * (at + width) < samples.size(); at += static_cast<size_t>(rate)) {
    std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(2 * at),
                static_cast<std::ptrdiff_t>(2 * width), int16_t{30000});
  }
  writeStereoWav(path, samples, rate);
}

// Where each click in `samples` from `from` on peaks.
std::vector<size_t> clickPeaks(std::span<const float> samples, size_t from) {
  std::vector<size_t> peaks;
  constexpr size_t kSecond = 16000;
  for (size_t start = from; start + kSecond <= samples.size(); start += kSecond) {
    size_t best = start;
    for (size_t i = start; i < start + kSecond; ++i) {
      if (std::abs(samples[i]) > std::abs(samples[best])) best = i;
    }
    if (std::abs(samples[best]) > 0.1F) peaks.push_back(best);
  }
  return peaks;
}

// The id of `node`'s port of `direction` ("in", "out") and `channel`; -1 when it has none.
int portOf(const nlohmann::json& graph, int node, const std::string& direction,
           const std::string& channel) {
  for (const auto& object : graph) {
    if (object.value("type", "") != "PipeWire:Interface:Port") continue;
    const auto props =
        object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    if (props.value("node.id", -1) == node && props.value("port.direction", "") == direction &&
        props.value("audio.channel", "") == channel) {
      return object.value("id", -1);
    }
  }
  return -1;
}

// A click that the application plays reaches the microphone in the same instant (on
// PipeWire the application's right channel is linked into the input as well as to the
// output; on PulseAudio it plays into the sink whose monitor is the input): it arrives in
// the same sample of frame k of `A` and of `M`, within 5 ms.
TEST_P(Microphone, BothSidesKeepOneTimeline) {
  const auto clicks = folder.path() / "clicks.wav";
  writeClicks(clicks, kind == kPulseAudio ? 44100 : 48000, 60);
  auto input = kind == kPipeWire ? makePipeWireInput(runtime, "mic_clicks", "Click input")
                                 : makePulseInput(runtime, "mic_clicks", "Click input");
  ASSERT_TRUE(input && input->makeDefault());
  auto zoom = play("zoom", StereoTone{}, AppLaunch{.wav = clicks});
  if (kind == kPulseAudio) {
    // The application plays into the input's own sink, whose monitor is the input.
    const auto sinkInput = sinkInputOf(runtime, "zoom", zoom->pid());
    ASSERT_TRUE(sinkInput);
    ASSERT_EQ(pactl(runtime, {"move-sink-input", *sinkInput, "mic_clicks"}).exitStatus, 0);
  } else {
    const auto now = graph();
    const auto nodes = nodesOfProcess(now, zoom->pid());
    ASSERT_EQ(nodes.size(), 1u);
    int into = -1;
    for (const auto& object : now) {
      const auto props =
          object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
      if (props.value("node.name", "") == "mic_clicks") {
        into = portOf(now, object.value("id", -1), "in", "MONO");
      }
    }
    const int from = portOf(now, *nodes.begin(), "out", "FR");
    ASSERT_GE(from, 0);
    ASSERT_GE(into, 0);
    ASSERT_EQ(ChildProcess(
                  clientCommand({"pw-link", std::to_string(from), std::to_string(into)}, runtime))
                  .wait()
                  .exitStatus,
              0);
  }
  HelperRun run("capture", {"--bundles", "zoom", "--microphone", "--echo-cancel", "off"}, server());
  ASSERT_TRUE(run.ready());
  ASSERT_TRUE(nextReport(run));
  ASSERT_TRUE(run.hear(5.0));
  // Each click of `A` from a second in, and the loudest sample of `M` within half a second
  // of it.
  const size_t length = std::min(run.audio().size(), run.microphone().size());
  const auto heard = clickPeaks(run.audio().first(length - 8000), 16000);
  ASSERT_GE(heard.size(), 2u);
  for (const size_t click : heard) {
    const auto around = run.microphone().subspan(click - 8000, 16000);
    const auto loudest = std::max_element(
        around.begin(), around.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
    ASSERT_GT(std::abs(*loudest), 0.1F) << "no click in M near sample " << click;
    EXPECT_NEAR(static_cast<double>(click - 8000 + (loudest - around.begin())),
                static_cast<double>(click), 80)
        << "M - A: " << static_cast<double>(loudest - around.begin()) - 8000;
  }
  run.stopWithSIGTERM(cleanCleanup());
}

INSTANTIATE_TEST_SUITE_P(Servers, Microphone, kBothServers, serverTestName);

}  // namespace
}  // namespace vaskerel::testing
