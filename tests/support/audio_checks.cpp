#include "support/audio_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "support/poll.h"

namespace vaskerel::testing {

std::vector<ServerProcess> processesOf(AudioSystem& audio, pid_t pid) {
  auto all = audio.processes();
  std::vector<ServerProcess> found;
  if (!all) return found;
  std::copy_if(all->begin(), all->end(), std::back_inserter(found),
               [&](const ServerProcess& process) { return process.pid == pid; });
  return found;
}

std::optional<ServerProcess> waitForProcess(AudioSystem& audio, pid_t pid,
                                            std::function<bool(const ServerProcess&)> ready) {
  std::optional<ServerProcess> found;
  pollUntil(
      [&] {
        const auto clients = processesOf(audio, pid);
        found.reset();
        if (!clients.empty() && (!ready || ready(clients.front()))) found = clients.front();
        return found.has_value();
      },
      kServerWait);
  return found;
}

bool listed(AudioSystem& audio, uint64_t id) {
  const auto all = audio.processes();
  return all && std::any_of(all->begin(), all->end(),
                            [&](const ServerProcess& process) { return process.id == id; });
}

std::unique_ptr<AudioCapture> startCapture(AudioSystem& audio, const CaptureTarget& target,
                                           ToneMeter& meter) {
  auto capture = audio.openCapture(target);
  EXPECT_TRUE(capture) << "open: " << (capture ? 0 : capture.error().status);
  if (!capture) return nullptr;
  EXPECT_EQ((*capture)->start(meter.block()), kAudioOK);
  return std::move(*capture);
}

void expectClosed(AudioCapture& capture) {
  const AudioCapture::Closed closed = capture.close();
  EXPECT_EQ(closed.status, kAudioOK);
  EXPECT_TRUE(closed.removed);
}

bool hear(ToneMeter& meter, size_t frames) {
  meter.clear();
  return pollUntil([&] { return meter.frames() >= frames; }, kServerWait);
}

bool hearTone(ToneMeter& meter, const StereoTone& tone, size_t frames) {
  return pollUntil(
      [&] {
        if (!hear(meter, frames)) return false;
        const double expected[] = {tone.left, tone.right};
        for (unsigned channel : {0u, 1u}) {
          if (std::abs(decibels(meter.amplitude(tone.frequency, frames, channel),
                                expected[channel])) > 1.0)
            return false;
        }
        return true;
      },
      kServerWait);
}

double levelOf(const ToneMeter& meter, double frequency, size_t frames, unsigned channel) {
  return decibels(meter.amplitude(frequency, frames, channel), kToneAmplitude);
}

}  // namespace vaskerel::testing
