// The texts people read in "error" events: what failed, in this machine's words, never a
// function of another platform.
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vaskerel::protocol {
namespace {

TEST(Messages, AFailedListingSaysWhatTheServersSaid) {
  const struct {
    AudioError error;
    std::string message;
  } cases[] = {
      {{kAudioNotRunning, "tried PipeWire (XDG_RUNTIME_DIR is not set) and PulseAudio (x)"},
       "no audio server answers: tried PipeWire (XDG_RUNTIME_DIR is not set) and PulseAudio (x)"},
      {{kAudioNotRunning}, "no audio server answers"},
      {{kAudioFailed}, "cannot list the audio server's clients: the audio server refused"},
      {{kAudioFull},
       "cannot list the audio server's clients: the audio server has as many clients as it "
       "takes and refused this one"},
      {{kAudioNotReady, "PulseAudio: no reply in 2 s"},
       "cannot list the audio server's clients: PulseAudio: no reply in 2 s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listFailedMessage(c.error), c.message);
}

TEST(Messages, EveryStatusHasWordsOfItsOwn) {
  const AudioStatus statuses[] = {kAudioNotRunning,    kAudioFailed,  kAudioNotReady,
                                  kAudioNoSuchProcess, kAudioIllegal, kAudioFull};
  std::set<std::string> seen;
  for (const AudioStatus status : statuses) {
    const std::string words = statusWords(status);
    EXPECT_EQ(words.find("status "), std::string::npos) << words;
    EXPECT_TRUE(seen.insert(words).second) << words;
  }
  EXPECT_EQ(statusWords(1234), "status 1234");
  EXPECT_EQ(statusWords(fourCharCode("abcd")), "status 'abcd' (1633837924)");
}

TEST(Messages, CaptureFailuresNameTheStepAndKeepTheDetail) {
  EXPECT_EQ(openFailedMessage({kAudioNotReady, "PipeWire: no session manager linked the stream"}),
            "cannot open a capture stream: PipeWire: no session manager linked the stream");
  EXPECT_EQ(openFailedMessage({kAudioNotRunning}),
            "cannot open a capture stream: no audio server answers");
  EXPECT_EQ(startFailedMessage(kAudioNotRunning),
            "cannot start the capture stream: no audio server answers");
  EXPECT_EQ(resamplerFailedMessage(44100.5, "invalid rate"),
            "cannot resample 44100.5 Hz to 16000 Hz: invalid rate");
}

}  // namespace
}  // namespace vaskerel::protocol
