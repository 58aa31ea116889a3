// A virtual microphone in a private test server: an input that the test creates, makes
// the server's default input, plays into, mutes and removes (as a headset is unplugged).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/subprocess.h"

namespace vaskerel::testing {

class VirtualInput {
 public:
  virtual ~VirtualInput() = default;

  // The input's name in the server, and the description that mixers show.
  virtual const std::string& name() const = 0;
  virtual const std::string& description() const = 0;
  // Makes it the server's default input.
  virtual bool makeDefault() = 0;
  // Plays the WAV file into it (a file at the input's rate, see rate()); the player
  // runs until the file ends or the child is stopped. Null when it cannot start.
  virtual std::unique_ptr<ChildProcess> play(const std::filesystem::path& wav) = 0;
  virtual bool setMuted(bool muted) = 0;
  // Removes it from the server.
  virtual bool remove() = 0;
  virtual double rate() const = 0;
};

// Each creates the input in the server of `runtimeDir`, or returns null when it cannot.
std::unique_ptr<VirtualInput> makePipeWireInput(const std::filesystem::path& runtimeDir,
                                                const std::string& name,
                                                const std::string& description);
std::unique_ptr<VirtualInput> makePulseInput(const std::filesystem::path& runtimeDir,
                                             const std::string& name,
                                             const std::string& description);

}  // namespace vaskerel::testing
