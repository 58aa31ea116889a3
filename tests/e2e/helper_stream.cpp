#include "e2e/helper_stream.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "support/frames.h"
#include "support/pipewire_support.h"

namespace vaskerel::testing {
namespace {

constexpr double kAudioRate = 16000;
constexpr size_t kAudioFrameBytes = 3200;

}  // namespace

bool HelperStream::readOne(std::chrono::milliseconds timeout) {
  auto frame = readFrame(fd_, timeout);
  if (!frame) return false;
  if (frame->isJSON()) {
    Event event = frame->json();
    if (event.value("event", "") == "stopped") stopped_ = true;
    waiting_.push_back(std::move(event));
    return true;
  }
  const size_t size = frame->payload.size();
  // A short frame is only allowed as the last one before "stopped".
  if (stopped_ || lastAudioShort_ || size == 0 || size > kAudioFrameBytes || size % 2 != 0) {
    ++malformed_;
  }
  lastAudioShort_ = size != kAudioFrameBytes;
  for (size_t i = 0; i + 1 < size; i += 2) {
    int16_t sample;
    std::memcpy(&sample, frame->payload.data() + i, 2);  // little-endian, as the host
    audio_.push_back(static_cast<float>(sample) / 32768.0f);
  }
  return true;
}

std::optional<Event> HelperStream::nextEvent(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (waiting_.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readOne(left)) return std::nullopt;
  }
  Event event = std::move(waiting_.front());
  waiting_.pop_front();
  return event;
}

bool HelperStream::hear(double seconds, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const size_t wanted = audio_.size() + static_cast<size_t>(seconds * kAudioRate);
  while (audio_.size() < wanted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readOne(left)) return false;
  }
  return true;
}

bool HelperStream::listen() {
  return hear(0.5) && hear(1.0);
}

bool HelperStream::hearTone(double frequency, double amplitude, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !hear(0.5, left)) return false;
    if (std::abs(decibels(level(frequency, 0.5), amplitude)) < 1.0) return true;
  }
}

double HelperStream::level(double frequency, double seconds) const {
  const auto count = std::min(audio_.size(), static_cast<size_t>(seconds * kAudioRate));
  return toneAmplitude(std::span(audio_).last(count), frequency, kAudioRate);
}

void stopWithSIGTERM(HelperProcess& helper, HelperStream& stream,
                     const std::optional<Event>& cleanup) {
  helper.child().signal(SIGTERM);
  Event stopped{{"event", "stopped"}, {"reason", "SIGTERM"}};
  if (cleanup) stopped["cleanup"] = *cleanup;
  EXPECT_EQ(stream.nextEvent(), stopped);
  EXPECT_EQ(stream.nextEvent(std::chrono::seconds(5)), std::nullopt) << "a frame after stopped";
  EXPECT_EQ(helper.child().wait().exitStatus, 0);
  EXPECT_EQ(stream.malformedAudioFrames(), 0u);
}

std::vector<std::string> serverEnvironment(const std::string& runtimeDir) {
  return {"PIPEWIRE_RUNTIME_DIR=" + runtimeDir, "XDG_RUNTIME_DIR=" + runtimeDir};
}

bool waitUntilPlaying(pid_t pid, const std::string& runtimeDir) {
  return pollUntil([&] { return isPlaying(dumpGraph(runtimeDir), pid); }, kEventTimeout);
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

}  // namespace vaskerel::testing
