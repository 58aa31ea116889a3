#include "protocol/messages.h"

#include "messaging/log.h"

namespace vaskerel::protocol {

std::string statusWords(AudioStatus status) {
  switch (status) {
    case kAudioOK:
      return "no error";
    case kAudioNotRunning:
      return "no audio server answers";
    case kAudioFailed:
      return "the audio server refused";
    case kAudioNotReady:
      return "the audio server did not answer in time";
    case kAudioNoSuchProcess:
      return "the client is gone";
    case kAudioIllegal:
      return "not possible in this state";
    case kAudioFull:
      return "the audio server has as many clients as it takes and refused this one";
    default:
      return "status " + statusText(status);
  }
}

std::string describe(const AudioError& error) {
  return error.detail.empty() ? statusWords(error.status) : error.detail;
}

std::string listFailedMessage(const AudioError& error) {
  if (error.status == kAudioNotRunning) {
    return error.detail.empty() ? statusWords(error.status)
                                : statusWords(error.status) + ": " + error.detail;
  }
  return "cannot list the audio server's clients: " + describe(error);
}

std::string openFailedMessage(const AudioError& error) {
  return "cannot open a capture stream: " + describe(error);
}

std::string microphoneFailedMessage(const AudioError& error) {
  return "cannot record the microphone: " + describe(error);
}

std::string unsupportedFormatMessage(const CaptureFormat& format) {
  return "unsupported capture stream format: " + std::to_string(format.bitsPerSample) + "-bit " +
         (format.isFloat ? "float" : "integer") + " samples, " + std::to_string(format.channels) +
         " channels" + (format.interleaved ? "" : " in planes") + ", at " + rateText(format.rate) +
         " Hz; the capture takes 32-bit float samples of one channel or more";
}

std::string startFailedMessage(AudioStatus status) {
  return "cannot start the capture stream: " + statusWords(status);
}

std::string resamplerFailedMessage(double rate, const std::string& why) {
  return "cannot resample " + rateText(rate) + " Hz to 16000 Hz: " + why;
}

}  // namespace vaskerel::protocol
