// The simulated server's default input: what its recordings report, and what the test
// plays into them. The test's thread stands for the server's real-time thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "audio_objects/audio_system.h"

namespace vaskerel::testing {

class SimInput {
 public:
  static constexpr double kRate = 16000;

  SimInput();
  ~SimInput();

  // A recording of the input; `changed` is called whenever setInput() changes what it
  // reports.
  std::unique_ptr<AudioMicrophone> open(const std::string& name, std::function<void()> changed);

  // Another input (or none); calls every open recording's `changed`.
  void setInput(std::optional<InputInfo> input);
  // Calls the started recording's block once with `samples`; false when none is started.
  bool deliver(std::span<const float> samples);

  size_t openRecordings() const;
  bool started() const;
  std::string lastName() const;

 private:
  class Recording;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vaskerel::testing
