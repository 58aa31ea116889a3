#include "backends/contract/servers_under_test.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "backends/pipewire/capture_stream.h"
#include "backends/pipewire/pipewire_audio_system.h"
#include "backends/pulse/pulse_audio_system.h"
#include "support/audio_checks.h"
#include "support/sim_audio_system.h"
#include "support/temp_dir.h"

namespace vaskerel::testing {
namespace {

// libpulse, ours and that of the PulseAudio applications we start, keeps a cookie under
// HOME: a home of these tests' own, so that the user's is never written.
const TempDir kHome;
[[maybe_unused]] const bool kHomeSet = ::setenv("HOME", kHome.path().c_str(), 1) == 0;
// CTest names the private PipeWire server's folder; a remote named by the user's
// environment would win over it.
[[maybe_unused]] const bool kRemoteUnset = ::unsetenv("PIPEWIRE_REMOTE") == 0;

// ---- The simulated server

IOSine sineOf(const StereoTone& tone) {
  return {{{tone.frequency, static_cast<float>(tone.left)},
           {tone.frequency, static_cast<float>(tone.right)}}};
}

class SimClient final : public ToneClient {
 public:
  SimClient(SimAudioSystem& sim, pid_t pid, std::vector<double> frequencies)
      : sim_(sim), pid_(pid), frequencies_(std::move(frequencies)) {
    const StereoTone first{frequencies_.at(0), kToneAmplitude, kToneAmplitude};
    id_ = sim_.addProcess({.pid = pid_, .output = true, .streams = {sineOf(first)}});
  }
  SimClient(SimAudioSystem& sim, pid_t pid, const StereoTone& tone) : sim_(sim), pid_(pid) {
    id_ = sim_.addProcess({.pid = pid_, .output = true, .streams = {sineOf(tone)}});
  }
  ~SimClient() override { quit(); }
  SimClient(const SimClient&) = delete;
  SimClient& operator=(const SimClient&) = delete;

  pid_t pid() const override { return pid_; }
  void quit() override {
    // A server that went away has dropped its clients already.
    if (id_ != 0 && listed(sim_, id_)) sim_.removeProcess(id_);
    id_ = 0;
  }
  void openNextStream() override {
    ASSERT_LT(opened_, frequencies_.size()) << "no tone left";
    sim_.addStream(id_, sineOf({frequencies_[opened_++], kToneAmplitude, kToneAmplitude}));
  }

 private:
  SimAudioSystem& sim_;
  const pid_t pid_;
  const std::vector<double> frequencies_;
  size_t opened_ = 1;
  uint64_t id_ = 0;
};

class SimUnderTest final : public ServerUnderTest {
 public:
  SimUnderTest() {
    // Audio at the pace and rate of a real server, 10 ms at a time.
    sim_.setIO({.framesPerCallback = 480, .content = IOClients{}, .pacing = IOPacing::kRealTime});
  }

  AudioSystem& audio() override { return sim_; }
  std::unique_ptr<AudioSystem> connect() override { return std::make_unique<SimAudioSystem>(); }
  std::unique_ptr<PlayingClient> play(const std::string&, const StereoTone& tone,
                                      const AppKind&) override {
    return std::make_unique<SimClient>(sim_, nextPid_++, tone);
  }
  std::unique_ptr<ToneClient> playTones(const std::vector<double>& frequencies) override {
    return std::make_unique<SimClient>(sim_, nextPid_++, frequencies);
  }
  size_t streamsNamed(const std::string& name) override { return sim_.streamsNamed(name); }
  bool holdsNothingNamed(const std::string& name) override { return sim_.openCaptures(name) == 0; }
  bool stop() override {
    sim_.stopServer();
    return true;
  }
  bool start() override {
    sim_.startServer();
    return true;
  }

 private:
  SimAudioSystem sim_;
  pid_t nextPid_ = 4100000;  // above the pids this machine hands out
};

// ---- The real servers

class AppClient final : public PlayingClient {
 public:
  AppClient(const std::filesystem::path& folder, const std::string& name, const StereoTone& tone,
            const std::string& runtimeDir, const AppLaunch& launch)
      : app_(folder, name, tone, runtimeDir, launch) {}
  pid_t pid() const override { return app_.pid(); }
  void quit() override { app_.quit(); }

 private:
  FakeMeetingApp app_;
};

class ChildToneClient final : public ToneClient {
 public:
  explicit ChildToneClient(std::unique_ptr<ChildProcess> child) : child_(std::move(child)) {}
  ~ChildToneClient() override { quit(); }
  ChildToneClient(const ChildToneClient&) = delete;
  ChildToneClient& operator=(const ChildToneClient&) = delete;

  pid_t pid() const override { return child_->pid(); }
  void quit() override {
    if (quitted_) return;
    quitted_ = true;
    child_->signal(SIGTERM);
    child_->wait(std::chrono::seconds(10));
  }
  void openNextStream() override { child_->signal(SIGUSR1); }

 private:
  std::unique_ptr<ChildProcess> child_;
  bool quitted_ = false;
};

// A PipeWire or PulseAudio server: the one CTest runs (`instance` empty) or a private one.
class RealServer : public ServerUnderTest {
 public:
  AudioSystem& audio() override { return *audio_; }
  std::unique_ptr<PlayingClient> play(const std::string& name, const StereoTone& tone,
                                      const AppKind& kind) override {
    return std::make_unique<AppClient>(folder_.path(), name, tone, clientDir_, kind.launch);
  }
  bool stop() override { return instance_ && instance_->stop(); }
  bool start() override { return instance_ && instance_->start(); }
  // Starts the private instance and connects to it; false when it did not start.
  bool begin() {
    if (instance_ && !instance_->start()) return false;
    audio_ = connect();
    return true;
  }

 protected:
  // `clientDir`: the runtime folder for our applications; empty for the environment's.
  RealServer(const char* script, std::string clientDir, bool own)
      : clientDir_(std::move(clientDir)) {
    if (own) {
      instance_.emplace(script, runtime_.path());
      clientDir_ = runtime_.path().string();
    }
  }
  const std::string& clientDir() const { return clientDir_; }

 private:
  TempDir runtime_;
  TempDir folder_;  // the applications' copies of their programs
  std::string clientDir_;
  std::optional<HeadlessPipeWire> instance_;  // the runner serves both scripts
  std::unique_ptr<AudioSystem> audio_;
};

template <typename Server>
std::unique_ptr<ServerUnderTest> begun(std::unique_ptr<Server> server) {
  if (!server->begin()) return nullptr;
  return server;
}

class PipeWireUnderTest final : public RealServer {
 public:
  explicit PipeWireUnderTest(bool own) : RealServer(VASKEREL_PIPEWIRE_HEADLESS, {}, own) {}

  std::unique_ptr<AudioSystem> connect() override {
    if (clientDir().empty()) return makePipeWireAudioSystem();
    return makePipeWireAudioSystem({.server = clientDir() + "/pipewire-0"});
  }
  std::unique_ptr<ToneClient> playTones(const std::vector<double>& frequencies) override {
    std::vector<std::string> env;
    if (!clientDir().empty()) env.push_back("PIPEWIRE_RUNTIME_DIR=" + clientDir());
    return std::make_unique<ChildToneClient>(
        startToneClient(VASKEREL_TONE_CLIENT, frequencies, env));
  }
  size_t streamsNamed(const std::string& name) override {
    const auto graph = dumpGraph(clientDir());
    size_t count = 0;
    for (const int node : nodesDescribed(graph, name))
      count += neighbourhoodOf(graph, {node}).links > 0 ? 1 : 0;
    return count;
  }
  bool holdsNothingNamed(const std::string& name) override {
    const auto graph = dumpGraph(clientDir());
    const auto around = neighbourhoodOf(graph, nodesDescribed(graph, name));
    return nodesDescribed(graph, name).empty() && around.ports + around.links == 0;
  }

 private:
  // Our capture nodes that mixers show as `name`.
  static std::set<int> nodesDescribed(const nlohmann::json& graph, const std::string& name) {
    std::set<int> nodes;
    for (const auto& object : graph) {
      const auto props =
          object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
      if (props.value("node.name", "") == pipewire::kCaptureNodeName &&
          props.value("node.description", "") == name) {
        nodes.insert(object.value("id", 0));
      }
    }
    return nodes;
  }
};

class PulseUnderTest final : public RealServer {
 public:
  explicit PulseUnderTest(bool own)
      : RealServer(VASKEREL_PULSE_HEADLESS, VASKEREL_PULSE_RUNTIME_DIR, own) {}

  std::unique_ptr<AudioSystem> connect() override {
    return makePulseAudioSystem({.server = socket()});
  }
  std::unique_ptr<ToneClient> playTones(const std::vector<double>& frequencies) override {
    return std::make_unique<ChildToneClient>(
        startToneClient(VASKEREL_PULSE_TONE_CLIENT, frequencies, {"PULSE_SERVER=" + socket()}));
  }
  size_t streamsNamed(const std::string& name) override {
    const auto result = pactl(clientDir(), {"list", "source-outputs"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return streamsCalled(result.out, name);
  }
  bool holdsNothingNamed(const std::string& name) override { return streamsNamed(name) == 0; }

 private:
  std::string socket() const { return "unix:" + clientDir() + "/pulse/native"; }
};

class SimKind final : public ServerKind {
 public:
  CaptureFormat format() const override { return SimAudioSystem::floatFormat(48000, 2); }
  std::vector<AppKind> applications() const override { return {{"", {}}}; }
  std::vector<uint64_t> foreignIds(uint64_t) const override { return {}; }
  std::unique_ptr<ServerUnderTest> shared() const override {
    return std::make_unique<SimUnderTest>();
  }
  std::unique_ptr<ServerUnderTest> ownInstance() const override { return shared(); }
  std::unique_ptr<AudioSystem> nowhere() const override {
    auto sim = std::make_unique<SimAudioSystem>();
    sim->stopServer();
    return sim;
  }
};

class PipeWireKind final : public ServerKind {
 public:
  CaptureFormat format() const override {
    return {.rate = 48000, .channels = 2, .interleaved = false};
  }
  std::vector<AppKind> applications() const override {
    using Api = AppLaunch::Api;
    return {{"native", {Api::kNative, false}},
            {"nsnative", {Api::kNative, true}},
            {"pulse", {Api::kPulse, false}},
            {"nspulse", {Api::kPulse, true}}};
  }
  std::vector<uint64_t> foreignIds(uint64_t known) const override {
    return {known & 0xFFFFFFFFFFu};  // the bare serial, without the connection's generation
  }
  std::unique_ptr<ServerUnderTest> shared() const override {
    // Never the user's instance: CTest names the private one.
    if (::getenv("PIPEWIRE_RUNTIME_DIR") == nullptr) return nullptr;
    return begun(std::make_unique<PipeWireUnderTest>(false));
  }
  std::unique_ptr<ServerUnderTest> ownInstance() const override {
    return begun(std::make_unique<PipeWireUnderTest>(true));
  }
  std::unique_ptr<AudioSystem> nowhere() const override {
    const TempDir empty;  // no server's socket in it
    return makePipeWireAudioSystem({.server = (empty.path() / "pipewire-0").string()});
  }
};

class PulseKind final : public ServerKind {
 public:
  CaptureFormat format() const override { return {.rate = 48000, .channels = 2}; }
  std::vector<AppKind> applications() const override {
    using Api = AppLaunch::Api;
    return {{"pulse", {Api::kPulse, false}}, {"nspulse", {Api::kPulse, true}}};
  }
  std::vector<uint64_t> foreignIds(uint64_t known) const override {
    return {known + (uint64_t{1} << 32)};  // the same index from another connection
  }
  std::unique_ptr<ServerUnderTest> shared() const override {
    return begun(std::make_unique<PulseUnderTest>(false));
  }
  std::unique_ptr<ServerUnderTest> ownInstance() const override {
    return begun(std::make_unique<PulseUnderTest>(true));
  }
  std::unique_ptr<AudioSystem> nowhere() const override {
    const TempDir empty;  // no server's socket in it
    return makePulseAudioSystem({.server = "unix:" + (empty.path() / "native").string()});
  }
};

}  // namespace

const ServerKind& SimServer::kind() {
  static const SimKind kind;
  return kind;
}
const ServerKind& PipeWireServer::kind() {
  static const PipeWireKind kind;
  return kind;
}
const ServerKind& PulseServer::kind() {
  static const PulseKind kind;
  return kind;
}

}  // namespace vaskerel::testing
