// Helpers for tests against a real PipeWire server: private instances, fake meeting
// applications, generated tones, a look at the graph, and a tone meter for capture blocks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_objects/audio_system.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace vaskerel::testing {

// A sine with its peak amplitude (1.0 = full scale) on each of two channels, and a second
// sine of the same amplitudes at `second` Hz when that is not zero.
struct StereoTone {
  double frequency = 0;
  double left = 0;
  double right = 0;
  double second = 0;
};

// The program's path in $PATH (or /usr/bin); throws when there is none.
std::filesystem::path findInPath(const std::string& program);

// A 16-bit stereo WAV file of these interleaved samples.
void writeStereoWav(const std::filesystem::path& path, std::span<const int16_t> interleaved,
                    int rate);
// A 16-bit stereo WAV file with the tone's sine on both channels.
void writeToneWav(const std::filesystem::path& path, const StereoTone& tone, double seconds,
                  int rate = 48000);

// A private headless PipeWire instance started and stopped by the project's script.
class HeadlessPipeWire {
 public:
  HeadlessPipeWire(std::filesystem::path script, std::filesystem::path runtimeDir);
  ~HeadlessPipeWire();  // stops it
  HeadlessPipeWire(const HeadlessPipeWire&) = delete;
  HeadlessPipeWire& operator=(const HeadlessPipeWire&) = delete;

  bool start();
  bool stop();
  // Ends the session manager and waits until a new one runs (PipeWire's script only).
  bool restartSessionManager();
  // The server's socket, for PipeWireOptions::server.
  std::string socket() const { return (runtimeDir_ / "pipewire-0").string(); }
  const std::filesystem::path& runtimeDir() const { return runtimeDir_; }

 private:
  std::filesystem::path script_;
  std::filesystem::path runtimeDir_;
  bool running_ = false;
};

// The command that runs `argv` as a client of the server in `runtimeDir`, or of the one
// that the environment names when it is empty.
std::vector<std::string> clientCommand(std::vector<std::string> argv,
                                       const std::string& runtimeDir);

// A client that plays a tone per stream: `frequencies[0]` at once, the next one at each
// SIGUSR1 (`program` is a tone client built with the tests), with `env` ("NAME=value")
// added to its environment.
std::unique_ptr<ChildProcess> startToneClient(const std::string& program,
                                              const std::vector<double>& frequencies,
                                              const std::vector<std::string>& env = {});

// How a fake application reaches the server, and whether it runs in a pid namespace of
// its own as sandboxed applications do.
struct AppLaunch {
  enum class Api { kNative, kPulse } api = Api::kNative;
  bool ownPidNamespace = false;
  double seconds = 30;  // the tone's length
  // A file to play instead of the tone, at the rate the application's API plays it at
  // (see FakeMeetingApp).
  std::optional<std::filesystem::path> wav = {};
};

// A "meeting application": a copy of pw-cat (native) or paplay (through pipewire-pulse, or
// on a PulseAudio server) under `name` playing a stereo tone until it is stopped. Its
// process name, and so its client, carry `name`. paplay gets a 44.1 kHz file: pipewire-pulse
// plays 48 kHz files off pitch.
class FakeMeetingApp {
 public:
  FakeMeetingApp(const std::filesystem::path& folder, const std::string& name, double frequency,
                 double amplitude, const std::string& runtimeDir = {});
  FakeMeetingApp(const std::filesystem::path& folder, const std::string& name,
                 const StereoTone& tone, const std::string& runtimeDir = {},
                 const AppLaunch& launch = {});
  // The application's pid in our own pid namespace.
  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  void signal(int sig) const;
  // Ends the application and waits until it has exited.
  void quit();
  // Waits until the application has ended by itself (its tone is over).
  void wait();

 private:
  std::unique_ptr<ChildProcess> child_;  // unshare(1) when in a namespace of its own
  pid_t pid_ = -1;
  bool ownPidNamespace_ = false;
  std::string name_;
};

// The server's objects as pw-dump prints them, for the server found through the
// environment (or `runtimeDir` when given). Names that are not UTF-8 come out mended.
nlohmann::json dumpGraph(const std::string& runtimeDir = {});

// pactl with `args` on the PulseAudio (or pipewire-pulse) server in `runtimeDir`.
ProcessResult pactl(const std::string& runtimeDir, const std::vector<std::string>& args);
// The index of the application's running sink input on that server, as pactl takes it:
// one whose client names `binary` (or that carries it as its application's name) or reports
// `pid`. Absent when there is none.
std::optional<std::string> sinkInputOf(const std::string& runtimeDir, std::string_view binary,
                                       pid_t pid);

// A playback stream of the application runs on the headless PulseAudio server in
// `runtimeDir`: one whose client names `binary` or reports `pid`.
bool playsOnPulseAudio(const std::string& runtimeDir, std::string_view binary, pid_t pid);
// The record streams on that server: those that record, and corked ones, which the server
// sends nothing; absent when it cannot be asked.
struct PulseRecordStreams {
  size_t recording = 0;
  size_t corked = 0;
};
std::optional<PulseRecordStreams> recordStreamsOnPulseAudio(const std::string& runtimeDir);
// How many of the streams that `listing` shows (as `pactl list source-outputs` prints them)
// are called `name`.
size_t streamsCalled(const std::string& listing, const std::string& name);

// Keeps what capture blocks deliver, per channel, and measures tones in it.
class ToneMeter {
 public:
  // The block to start a capture with: it keeps every stereo buffer it is given, interleaved
  // or in two planes.
  CaptureCallback block();
  // Frames received so far.
  size_t frames() const;
  // Forgets what was received, so that measurements see only what comes next.
  void clear();
  // The amplitude (peak, 1.0 = full scale) of a sine at `frequency` in the last `frames`
  // frames of `channel`, with a Hann window; 0 when fewer frames arrived.
  double amplitude(double frequency, size_t frames, unsigned channel, double rate = 48000) const;

 private:
  mutable std::mutex mutex_;
  std::vector<float> left_;
  std::vector<float> right_;
};

// The amplitude (peak, 1.0 = full scale) of a sine at `frequency` in `samples`, through
// one bin of a Hann-windowed DFT; 0 for fewer than two samples.
double toneAmplitude(std::span<const float> samples, double frequency, double rate);

// What a graph dump says about our taps and the applications: the ids of the nodes that
// match, and the ports and links around a set of nodes.
// A process is known by the pid that the server took from its socket, or, for a client of
// pipewire-pulse, by the pid it reports (the real one outside a pid namespace).
std::set<int> nodesOfProcess(const nlohmann::json& graph, pid_t pid);
// The nodes of clients whose binary has this name.
std::set<int> nodesOfBinary(const nlohmann::json& graph, std::string_view binary);
std::set<int> nodesNamedWith(const nlohmann::json& graph, std::string_view prefix);
struct NodeNeighbourhood {
  size_t ports = 0;
  size_t links = 0;  // with either end on one of the nodes
};
NodeNeighbourhood neighbourhoodOf(const nlohmann::json& graph, const std::set<int>& nodes);
// The links from an output port of one of `from` into an input port of one of `to`.
size_t linksBetween(const nlohmann::json& graph, const std::set<int>& from,
                    const std::set<int>& to);
// An output stream among `nodes` is running.
bool isPlaying(const nlohmann::json& graph, const std::set<int>& nodes);

// 20·log10(a / b).
double decibels(double a, double b);

}  // namespace vaskerel::testing
