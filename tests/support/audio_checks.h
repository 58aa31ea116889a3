// Checks on an AudioSystem that several suites share: finding a client, opening and
// closing captures, and waiting until a capture delivers a tone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio_objects/audio_system.h"
#include "support/pipewire_support.h"

namespace vaskerel::testing {

inline constexpr double kToneAmplitude = 0.5;
inline constexpr size_t kMeasureFrames = 24000;  // half a second at 48 kHz
// How long a real server may take to list a client or deliver audio on a loaded machine.
inline constexpr std::chrono::seconds kServerWait{20};

// The clients of `pid`, in the server's order; empty when the call fails.
std::vector<ServerProcess> processesOf(AudioSystem& audio, pid_t pid);
// The first client of `pid` once it is listed and `ready` holds for it.
std::optional<ServerProcess> waitForProcess(AudioSystem& audio, pid_t pid,
                                            std::function<bool(const ServerProcess&)> ready = {});
bool listed(AudioSystem& audio, uint64_t id);
// A client with a running playback stream.
inline constexpr auto kPlaying = [](const ServerProcess& process) { return process.output; };

// Opens a capture of `target` and starts it into `meter`; null with a test failure when
// either step fails.
std::unique_ptr<AudioCapture> startCapture(AudioSystem& audio, const CaptureTarget& target,
                                           ToneMeter& meter);
// Closes the capture and expects the server to confirm that its stream is gone.
void expectClosed(AudioCapture& capture);

// Waits until the meter holds `frames` new frames; false when they did not come.
bool hear(ToneMeter& meter, size_t frames = kMeasureFrames);
// Hears until the last `frames` carry the tone at its amplitude (within 1 dB) on each
// channel. The first buffers may still hold what played before.
bool hearTone(ToneMeter& meter, const StereoTone& tone, size_t frames = 4800);
// The level of `frequency` in the last `frames` of `channel`, in dB of kToneAmplitude.
double levelOf(const ToneMeter& meter, double frequency, size_t frames = kMeasureFrames,
               unsigned channel = 0);

}  // namespace vaskerel::testing
