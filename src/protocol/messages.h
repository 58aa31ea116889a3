// The texts of the messages that the parent shows people: what failed, in the words of
// this machine's audio server. Stages and statuses say the same to programs.
#pragma once

#include <string>

#include "audio_objects/audio_system.h"

namespace vaskerel::protocol {

// What a status means, in words: "the audio server refused".
std::string statusWords(AudioStatus status);

// The error's detail, or the words of its status when it has none.
std::string describe(const AudioError& error);

// Listing the server's clients failed: "no audio server answers: tried PipeWire (…) and
// PulseAudio (…)" while none runs, else "cannot list the audio server's clients: …".
std::string listFailedMessage(const AudioError& error);

// Opening a capture stream failed: "cannot open a capture stream: …".
std::string openFailedMessage(const AudioError& error);
// "cannot record the microphone: PulseAudio: …"
std::string microphoneFailedMessage(const AudioError& error);

// The capture stream delivers samples that the capture does not take: "unsupported capture
// stream format: 16-bit integer samples, 2 channels in planes, at 48000.0 Hz; …".
std::string unsupportedFormatMessage(const CaptureFormat& format);

// Starting the opened stream failed.
std::string startFailedMessage(AudioStatus status);

// No resampler from `rate` to 16 kHz: "cannot resample 44100.0 Hz to 16000 Hz: {why}".
std::string resamplerFailedMessage(double rate, const std::string& why);

// The "hint" of "silent": what silences an application that plays on Linux.
inline constexpr const char* kSilentHint =
    "is the application muted or at zero volume in a mixer (pavucontrol, the desktop's "
    "sound settings), or the audio server's output suspended?";

}  // namespace vaskerel::protocol
