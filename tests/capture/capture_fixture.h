// A Capturer on the simulated audio system, its frames read back from a socket pair,
// its wall clock in the test's hands, and its timers slowed down so that the test
// decides when the watch runs. A capturer that the test builds by hand (no start())
// pumps only when the test calls pump().
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>

#include "capture/capturer.h"
#include "support/frames.h"
#include "support/printers.h"
#include "support/sim_audio_system.h"
#include "support/socket_pair.h"
#include "support/stderr_capture.h"
#include "support/tone.h"

namespace vaskerel::testing {

// How often `what` stands in `text`.
inline size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// The simulated audio system, whose failed openCapture says what happened in `detail`, as a
// real server's does.
class OpenFailureDetail final : public AudioSystem {
 public:
  OpenFailureDetail(SimAudioSystem& sim, std::string detail)
      : sim_(sim), detail_(std::move(detail)) {}
  AudioExpected<std::vector<ServerProcess>> processes() override { return sim_.processes(); }
  AudioExpected<std::unique_ptr<AudioCapture>> openCapture(const CaptureTarget& target) override {
    auto opened = sim_.openCapture(target);
    if (!opened) return AudioError{opened.error().status, detail_};
    return opened;
  }
  AudioExpected<std::unique_ptr<AudioMicrophone>> openMicrophone(
      const std::string& name, std::function<void()> changed) override {
    return sim_.openMicrophone(name, std::move(changed));
  }
  void setProcessNotice(std::function<void()> notice) override {
    sim_.setProcessNotice(std::move(notice));
  }
  Access access() override { return sim_.access(); }
  size_t captureClientLimit() const override { return sim_.captureClientLimit(); }

 private:
  SimAudioSystem& sim_;
  const std::string detail_;
};

class CaptureFixture : public ::testing::Test {
 protected:
  static constexpr auto kNever = std::chrono::hours(1);
  // The simulated server runs faster than real time when a test drives it: no pacing.
  static constexpr Capturer::Timing kNoTimers = {kNever, kNever, kNever, kNever, std::nullopt};

  void SetUp() override {
    // Room for a few seconds of audio, so that no test waits on the socket.
    const int size = 4 << 20;
    ::setsockopt(pair_.helper(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(pair_.parent(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sender_ = FrameSender::make(pair_.helper(), main_);
  }
  void TearDown() override {
    sim_.releaseAll();
    // A task that is still running holds the capturer and calls the simulation: it must
    // end before the fixture destroys that.
    const std::weak_ptr<Capturer> weak = capturer_;
    capturer_.reset();
    EXPECT_TRUE(runMainUntil([&] { return weak.expired(); }));
    sender_.reset();
  }

  // The capturer under test; with kNoTimers, no timer of its own fires.
  Capturer& make(std::optional<std::string> bundles = "us.zoom.xos",
                 Capturer::Timing timing = kNoTimers) {
    AudioSystem& audio = detailed_ ? static_cast<AudioSystem&>(*detailed_) : sim_;
    capturer_ = std::make_shared<Capturer>(
        sender_, Matcher(std::move(bundles)),
        [this](const HelperError& error) { fatalErrors_.push_back(error); },
        Capturer::Environment{audio, main_, sim_.processInfo(), [this] { return clock_.load(); },
                              timing, microphone_, matchedOnly_});
    return *capturer_;
  }
  // From the next make() on, a failed openCapture says `detail`.
  void openFailuresSay(std::string detail) { detailed_.emplace(sim_, std::move(detail)); }

  // Runs `work` on the capturer's work queue and waits for it to finish.
  template <typename Work>
  auto onWorkQueue(Work work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    capturer_->workQueue().async([&task] { task(); });
    EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return result.get();
  }

  std::optional<HelperError> build(const std::vector<uint64_t>& clients,
                                   const std::vector<int32_t>& pids,
                                   std::optional<std::string> restart = std::nullopt) {
    return onWorkQueue([&] { return capturer_->build(clients, pids, restart); });
  }
  void pump() {
    onWorkQueue([&] { capturer_->pump(); });
  }
  void watch() {
    onWorkQueue([&] { capturer_->watchProcesses(); });
  }

  // What the sender has written so far.
  std::vector<Frame> sentFrames() {
    EXPECT_TRUE(sender_->flush(20));
    return readWaitingFrames(pair_.parent());
  }
  std::vector<Event> sentEvents() {
    std::vector<Event> events;
    for (const auto& frame : sentFrames()) {
      if (frame.isJSON()) events.push_back(frame.json());
    }
    return events;
  }

  // Runs the main queue until `done` holds or ten seconds pass.
  template <typename Condition>
  bool runMainUntil(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      main_.context().run_one_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  std::vector<size_t> audioFrameSizes() {
    std::vector<size_t> sizes;
    for (const auto& frame : sentFrames()) {
      if (frame.isAudio()) sizes.push_back(frame.payload.size());
    }
    return sizes;
  }

  void advanceClock(double seconds) { clock_ = clock_.load() + seconds; }

  size_t callsOf(Operation operation) const {
    size_t count = 0;
    for (const auto& call : sim_.calls())
      count += call.operation == operation;
    return count;
  }

  StderrCapture log_;
  SimAudioSystem sim_;
  std::optional<OpenFailureDetail> detailed_;
  platform::MainQueue main_;
  std::atomic<double> clock_{1'700'000'000.0};
  SocketPair pair_;
  std::shared_ptr<FrameSender> sender_;
  std::shared_ptr<Capturer> capturer_;
  std::vector<HelperError> fatalErrors_;  // main queue
  MicrophoneChoice microphone_;           // for the next make()
  bool matchedOnly_ = false;              // for the next make()
};

// With one client that matches and plays (pid 42), and a capturer made for it.
class OneClientFixture : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    zoom_ = sim_.addProcess({.pid = 42, .appId = "us.zoom.xos", .output = true});
    make();
  }
  void buildZoom() { ASSERT_EQ(build({zoom_}, {42}), std::nullopt); }
  uint64_t zoom_ = 0;
};

}  // namespace vaskerel::testing
