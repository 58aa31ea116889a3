#include "e2e/helper_run.h"

#include <signal.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "support/frames.h"
#include "support/poll.h"

namespace vaskerel::testing {
namespace {

constexpr double kAudioRate = 16000;
constexpr size_t kAudioFrameBytes = 3200;

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
}

}  // namespace

std::string serverName(ServerKind kind) {
  return kind == kPipeWire ? "PipeWire" : "PulseAudio";
}

std::ostream& operator<<(std::ostream& out, ServerKind kind) {
  return out << serverName(kind);
}

std::string serverTestName(const ::testing::TestParamInfo<ServerKind>& info) {
  return serverName(info.param);
}

std::vector<std::string> AudioServer::programEnvironment() const {
  if (kind == kPulseAudio) return {"PULSE_SERVER=unix:" + runtime + "/pulse/native"};
  return {"PIPEWIRE_RUNTIME_DIR=" + runtime, "XDG_RUNTIME_DIR=" + runtime};
}

namespace {

std::vector<std::string> runEnvironment(const AudioServer& server,
                                        const std::vector<std::string>& environment) {
  std::vector<std::string> all = server.programEnvironment();
  all.insert(all.end(), environment.begin(), environment.end());
  return all;
}

}  // namespace

HelperRun::HelperRun(const std::string& mode, const std::vector<std::string>& options,
                     const AudioServer& server, const std::vector<std::string>& environment)
    : kind_(server.kind), process_(mode, options, runEnvironment(server, environment)) {
  const auto first = process_.socket() >= 0 ? nextEvent() : std::nullopt;
  ready_ = first && first->value("event", "") == "ready";
}

bool HelperRun::readOne(std::chrono::milliseconds timeout) {
  auto frame = readFrame(process_.socket(), timeout);
  if (!frame) return false;
  if (frame->isJSON()) {
    Event event = frame->json();
    if (event.value("event", "") == "stopped") stopped_ = true;
    eventPositions_.push_back(audio_.size());
    waiting_.push_back(std::move(event));
    return true;
  }
  const size_t size = frame->payload.size();
  const bool microphone = frame->type == 'M';
  // A short frame is only allowed as the last one before "stopped", and the microphone's
  // frame pairs with the audio frame before it.
  const bool pairs = lastAudioType_ == 'A' && lastAudioSize_ == size;
  if (stopped_ || (lastAudioShort_ && !(microphone && pairs)) || size == 0 ||
      size > kAudioFrameBytes || size % 2 != 0 || (microphone && !pairs) ||
      (!microphone && !microphone_.empty() && lastAudioType_ != 'M')) {
    ++malformedAudioFrames_;
  }
  lastAudioShort_ = size != kAudioFrameBytes;
  lastAudioType_ = frame->type;
  lastAudioSize_ = size;
  auto& samples = microphone ? microphone_ : audio_;
  for (size_t i = 0; i + 1 < size; i += 2) {
    int16_t sample;
    std::memcpy(&sample, frame->payload.data() + i, 2);  // little-endian, as the host
    samples.push_back(static_cast<float>(sample) / 32768.0f);
  }
  return true;
}

std::optional<Event> HelperRun::nextEvent(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (waiting_.empty()) {
    const auto left = leftUntil(deadline);
    if (left.count() <= 0 || !readOne(left)) return std::nullopt;
  }
  Event event = std::move(waiting_.front());
  waiting_.pop_front();
  return event;
}

bool HelperRun::hear(double seconds, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const size_t wanted = audio_.size() + static_cast<size_t>(seconds * kAudioRate);
  while (audio_.size() < wanted) {
    const auto left = leftUntil(deadline);
    if (left.count() <= 0 || !readOne(left)) return false;
  }
  return true;
}

bool HelperRun::hearFor(std::chrono::milliseconds window) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    const auto left = leftUntil(deadline);
    if (left.count() <= 0) return true;
    if (readOne(left)) continue;
    // A read also fails just short of the deadline; only an orderly end has no byte to peek.
    char byte = 0;
    return ::recv(process_.socket(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
  }
}

bool HelperRun::listen() {
  // Until the stream delivers, the frames carry silence.
  const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
  if (!hear(0.5)) return false;
  while (std::all_of(audio_.end() - 1600, audio_.end(), [](float s) { return s == 0.0F; })) {
    if (std::chrono::steady_clock::now() >= deadline || !hear(0.1)) return false;
  }
  return hear(1.0);
}

bool HelperRun::hearTone(double frequency, double amplitude, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = leftUntil(deadline);
    if (left.count() <= 0 || !hear(0.5, left)) return false;
    if (std::abs(decibels(level(frequency, 0.5), amplitude)) < 1.0) return true;
  }
}

double HelperRun::level(double frequency, double seconds) const {
  const auto count = std::min(audio_.size(), static_cast<size_t>(seconds * kAudioRate));
  return toneAmplitude(std::span(audio_).last(count), frequency, kAudioRate);
}

double HelperRun::loudestSince(double frequency, size_t from) const {
  const auto margin = static_cast<size_t>(0.5 * kAudioRate);
  const auto shortest = static_cast<size_t>(0.25 * kAudioRate);
  std::vector<size_t> seams;
  for (const size_t at : eventPositions_) {
    if (at + margin > from) seams.push_back(at);
  }
  double loudest = 0;
  size_t begin = from;
  const auto measure = [&](size_t end) {
    if (end > begin && end - begin >= shortest) {
      const auto stretch = std::span(audio_).subspan(begin, end - begin);
      loudest = std::max(loudest, toneAmplitude(stretch, frequency, kAudioRate));
    }
  };
  for (const size_t seam : seams) {
    measure(std::min(seam > margin ? seam - margin : 0, audio_.size()));
    begin = std::max(begin, seam + margin);
  }
  measure(audio_.size());
  return loudest;
}

void HelperRun::stopWithSIGTERM(const std::optional<Event>& cleanup) {
  child().signal(SIGTERM);
  Event stopped{{"event", "stopped"}, {"reason", "SIGTERM"}};
  if (cleanup) stopped["cleanup"] = *cleanup;
  EXPECT_EQ(nextEvent(), stopped);
  EXPECT_EQ(nextEvent(std::chrono::seconds(5)), std::nullopt) << "an event after stopped";
  const ProcessResult exit = child().wait();
  EXPECT_EQ(exit.exitStatus, 0);
  EXPECT_EQ(malformedAudioFrames_, 0u);
  EXPECT_NE(exit.err.find("audio server: " + serverName(kind_) + "\n"), std::string::npos)
      << exit.err;
}

std::unique_ptr<FakeMeetingApp> AudioServerTest::play(const std::string& name,
                                                      const StereoTone& tone, AppLaunch launch) {
  if (kind == kPulseAudio) launch.api = AppLaunch::Api::kPulse;
  auto app = std::make_unique<FakeMeetingApp>(folder.path(), name, tone, runtime, launch);
  EXPECT_TRUE(pollUntil(
      [&] {
        if (kind == kPulseAudio) return playsOnPulseAudio(runtime, name, app->pid());
        // By its binary in a pid namespace of its own, by its pid when the server mends
        // its name.
        const auto now = graph();
        return isPlaying(now, nodesOfBinary(now, name)) ||
               isPlaying(now, nodesOfProcess(now, app->pid()));
      },
      kEventTimeout))
      << name << " does not play";
  return app;
}

void SharedServerTest::SetUp() {
  if (kind == kPulseAudio) {
    runtime = VASKEREL_PULSE_RUNTIME_DIR;
    return;
  }
  const char* dir = ::getenv("PIPEWIRE_RUNTIME_DIR");
  ASSERT_NE(dir, nullptr) << "run through ctest";
  runtime = dir;
}

Event startedEvent(const std::string& source, const std::vector<pid_t>& pids,
                   const std::optional<std::string>& restart) {
  Event started{{"event", "started"},  {"source", source},     {"processes", pids},
                {"input_rate", 48000}, {"output_rate", 16000}, {"tap_channels", 2}};
  if (source == "global") {
    started["message"] =
        "no process matched --bundles; tapping all system audio except this helper";
  }
  if (restart) started["restart"] = *restart;
  return started;
}

Event cleanCleanup() {
  return Event{{"ioproc_destroy_status", 0},
               {"aggregate_destroy_status", 0},
               {"aggregate_removed", true},
               {"tap_destroy_status", 0},
               {"tap_removed", true}};
}

Event processesEvent(Event active) {
  return Event{{"event", "processes"}, {"active", std::move(active)}};
}

Event playingEntry(pid_t pid, const std::string& name) {
  return Event{{"bundle", ""}, {"input", false}, {"name", name}, {"output", true}, {"pid", pid}};
}

}  // namespace vaskerel::testing
