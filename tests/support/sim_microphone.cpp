#include "support/sim_microphone.h"

#include <utility>
#include <vector>

namespace vaskerel::testing {

struct SimInput::State {
  mutable std::mutex mutex;
  std::optional<InputInfo> input = InputInfo{"Simulated Microphone", 48000, 2, false};
  std::vector<std::function<void()>> changed;  // one per open recording, empty once closed
  size_t open = 0;
  std::string lastName;
  CaptureCallback block;  // of the started recording
  std::mutex blockMutex;  // held while the block runs
};

class SimInput::Recording final : public AudioMicrophone {
 public:
  Recording(std::shared_ptr<State> state, size_t slot) : state_(std::move(state)), slot_(slot) {}
  ~Recording() override {
    (void)stop();
    std::lock_guard guard(state_->mutex);
    state_->changed[slot_] = nullptr;
    --state_->open;
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  double rate() const override { return kRate; }
  AudioStatus start(CaptureCallback block) override {
    std::lock_guard running(state_->blockMutex);
    if (state_->block) return kAudioIllegal;
    state_->block = std::move(block);
    started_ = true;
    return kAudioOK;
  }
  AudioStatus stop() override {
    if (!started_) return kAudioOK;
    CaptureCallback released;
    {
      std::lock_guard running(state_->blockMutex);
      released = std::move(state_->block);
      state_->block = nullptr;
    }
    started_ = false;
    return kAudioOK;
  }
  std::optional<InputInfo> input() override {
    std::lock_guard guard(state_->mutex);
    return state_->input;
  }

 private:
  const std::shared_ptr<State> state_;
  const size_t slot_;
  bool started_ = false;
};

SimInput::SimInput() : state_(std::make_shared<State>()) {}
SimInput::~SimInput() = default;

std::unique_ptr<AudioMicrophone> SimInput::open(const std::string& name,
                                                std::function<void()> changed) {
  std::lock_guard guard(state_->mutex);
  state_->changed.push_back(std::move(changed));
  ++state_->open;
  state_->lastName = name;
  return std::make_unique<Recording>(state_, state_->changed.size() - 1);
}

void SimInput::setInput(std::optional<InputInfo> input) {
  std::vector<std::function<void()>> notices;
  {
    std::lock_guard guard(state_->mutex);
    state_->input = std::move(input);
    notices = state_->changed;
  }
  for (const auto& notice : notices) {
    if (notice) notice();
  }
}

bool SimInput::deliver(std::span<const float> samples) {
  std::lock_guard running(state_->blockMutex);
  if (!state_->block) return false;
  const float* plane = samples.data();
  state_->block(CaptureChunk{std::span(&plane, 1), samples.size(), 1});
  return true;
}

size_t SimInput::openRecordings() const {
  std::lock_guard guard(state_->mutex);
  return state_->open;
}

bool SimInput::started() const {
  std::lock_guard running(state_->blockMutex);
  return state_->block != nullptr;
}

std::string SimInput::lastName() const {
  std::lock_guard guard(state_->mutex);
  return state_->lastName;
}

}  // namespace vaskerel::testing
