#include "app/audio_choice.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "backends/pipewire/pipewire_audio_system.h"
#include "backends/pulse/pulse_audio_system.h"
#include "messaging/log.h"

namespace vaskerel {
namespace {

class ChosenAudioSystem final : public AudioSystem {
 public:
  explicit ChosenAudioSystem(std::vector<AudioBackend> backends) {
    candidates_.reserve(backends.size());
    for (auto& backend : backends)
      candidates_.push_back({std::move(backend), nullptr});
  }

  AudioExpected<std::vector<ServerProcess>> processes() override {
    return choose<AudioExpected<std::vector<ServerProcess>>>(
        [](AudioSystem& audio) { return audio.processes(); },
        [](const auto& answer) { return answer || answer.error().status != kAudioNotRunning; },
        nothingAnswered);
  }

  AudioExpected<std::unique_ptr<AudioCapture>> openCapture(const CaptureTarget& target) override {
    if (AudioSystem* chosen = chosen_.load(std::memory_order_acquire)) {
      return named(chosen->openCapture(target), chosenName_);
    }
    // Process ids come only from processes(), which makes the choice: before it, an id
    // names nobody on any server, and must not pick one that never responded.
    if (!target.processes.empty()) return AudioError{kAudioNoSuchProcess};
    return choose<AudioExpected<std::unique_ptr<AudioCapture>>>(
        [&](AudioSystem& audio) { return audio.openCapture(target); },
        [](const auto& answer) { return answer || answer.error().status != kAudioNotRunning; },
        nothingAnswered);
  }

  AudioExpected<std::unique_ptr<AudioMicrophone>> openMicrophone(
      const std::string& name, std::function<void()> changed) override {
    return choose<AudioExpected<std::unique_ptr<AudioMicrophone>>>(
        [&](AudioSystem& audio) { return audio.openMicrophone(name, changed); },
        [](const auto& answer) { return answer || answer.error().status != kAudioNotRunning; },
        nothingAnswered);
  }

  void setProcessNotice(std::function<void()> notice) override {
    std::lock_guard guard(mutex_);
    if (AudioSystem* chosen = chosen_.load(std::memory_order_acquire)) {
      chosen->setProcessNotice(std::move(notice));
    } else {
      notice_ = std::move(notice);
    }
  }

  // Clients come only from processes(), which makes the choice.
  size_t captureClientLimit() const override {
    const AudioSystem* chosen = chosen_.load(std::memory_order_acquire);
    return chosen ? chosen->captureClientLimit() : AudioSystem::captureClientLimit();
  }

  Access access() override {
    return choose<Access>([](AudioSystem& audio) { return audio.access(); },
                          [](Access answer) { return answer != Access::kUnreachable; },
                          [](const std::string&) { return Access::kUnreachable; });
  }

 private:
  struct Candidate {
    AudioBackend backend;
    std::unique_ptr<AudioSystem> audio;  // made on its first try
  };

  // While no server responds: which were tried, and what each said.
  static AudioError nothingAnswered(const std::string& tried) {
    return AudioError{kAudioNotRunning, tried};
  }

  // Forwards `call` to the chosen backend, or tries each in order until one `answered`.
  // `noServer` makes the reply while none does, from "tried PipeWire (…) and …".
  template <typename Result, typename Call, typename Answered, typename NoServer>
  Result choose(Call call, Answered answered, NoServer noServer) {
    if (AudioSystem* chosen = chosen_.load(std::memory_order_acquire)) {
      return named(call(*chosen), chosenName_);
    }
    std::lock_guard guard(mutex_);
    if (AudioSystem* chosen = chosen_.load(std::memory_order_acquire)) {
      return named(call(*chosen), chosenName_);
    }
    std::string tried;
    const auto tell = [&tried](const std::string& name, const std::string& what) {
      tried += (tried.empty() ? "tried " : " and ") + name + " (" + what + ")";
    };
    for (auto& candidate : candidates_) {
      if (!candidate.audio) candidate.audio = candidate.backend.make();
      if (!candidate.audio) {
        tell(candidate.backend.name, "not available");
        continue;
      }
      AudioSystem& audio = *candidate.audio;
      // Before the call, so that a client that comes while it lists is not missed.
      if (notice_) audio.setProcessNotice(notice_);
      Result answer = call(audio);
      if (answered(answer)) {
        settle(candidate);
        return named(std::move(answer), chosenName_);
      }
      if (notice_) audio.setProcessNotice({});
      if constexpr (requires { answer.error().detail; }) {
        tell(candidate.backend.name,
             answer.error().detail.empty() ? std::string("no reply") : answer.error().detail);
      }
    }
    return noServer(tried);
  }

  // A failure's detail names the server it comes from: "PipeWire: …".
  template <typename Result>
  static Result named(Result answer, const std::string& name) {
    if constexpr (requires { answer.error().detail; }) {
      if (!answer) {
        std::string& detail = answer.error().detail;
        if (!detail.empty() && detail.rfind(name + ": ", 0) != 0) detail = name + ": " + detail;
      }
    }
    return answer;
  }

  // Keeps `winner` and lets the others go: they never opened anything.
  void settle(Candidate& winner) {
    logLine("audio server: " + winner.backend.name);
    chosenName_ = winner.backend.name;
    chosenAudio_ = std::move(winner.audio);
    candidates_.clear();
    notice_ = {};
    chosen_.store(chosenAudio_.get(), std::memory_order_release);
  }

  std::mutex mutex_;  // guards the choice; held while backends are tried
  std::vector<Candidate> candidates_;
  std::function<void()> notice_;  // until the choice
  std::unique_ptr<AudioSystem> chosenAudio_;
  std::string chosenName_;  // set before chosen_, and never again
  std::atomic<AudioSystem*> chosen_ = nullptr;
};

}  // namespace

std::unique_ptr<AudioSystem> makeChosenAudioSystem(std::vector<AudioBackend> backends) {
  return std::make_unique<ChosenAudioSystem>(std::move(backends));
}

std::vector<AudioBackend> systemAudioBackends() {
  return {{"PipeWire", [] { return makePipeWireAudioSystem(); }},
          {"PulseAudio", [] { return makePulseAudioSystem(); }}};
}

}  // namespace vaskerel
