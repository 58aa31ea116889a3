#include "support/pipewire_support.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <numbers>
#include <stdexcept>

#include "platform/unicode.h"
#include "support/poll.h"

namespace vaskerel::testing {
namespace fs = std::filesystem;

void writeStereoWav(const fs::path& path, std::span<const int16_t> interleaved, int rate) {
  const auto dataBytes = static_cast<uint32_t>(interleaved.size() * sizeof(int16_t));
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // integer PCM
  u16(2);
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate) * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(dataBytes);
  out.write(reinterpret_cast<const char*>(interleaved.data()),
            static_cast<std::streamsize>(dataBytes));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeToneWav(const fs::path& path, const StereoTone& tone, double seconds, int rate) {
  const auto frames = static_cast<uint32_t>(seconds * rate);
  std::vector<int16_t> samples(static_cast<size_t>(frames) * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    double value = std::sin(2 * std::numbers::pi * tone.frequency * i / rate);
    if (tone.second != 0) value += std::sin(2 * std::numbers::pi * tone.second * i / rate);
    samples[2 * i] = static_cast<int16_t>(std::lround(tone.left * value * 32767));
    samples[2 * i + 1] = static_cast<int16_t>(std::lround(tone.right * value * 32767));
  }
  writeStereoWav(path, samples, rate);
}

HeadlessPipeWire::HeadlessPipeWire(fs::path script, fs::path runtimeDir)
    : script_(std::move(script)), runtimeDir_(std::move(runtimeDir)) {}

HeadlessPipeWire::~HeadlessPipeWire() {
  if (running_) stop();
}

bool HeadlessPipeWire::start() {
  ChildProcess script({script_.string(), "start", runtimeDir_.string()});
  const ProcessResult result = script.wait(std::chrono::seconds(40));
  running_ = result.exitStatus == 0;
  if (!running_) {
    // The instance's folder goes with the test: show why it did not come up.
    std::ifstream log(runtimeDir_ / "headless.log");
    std::cerr << result.err << log.rdbuf() << std::endl;
  }
  return running_;
}

bool HeadlessPipeWire::stop() {
  ChildProcess script({script_.string(), "stop", runtimeDir_.string()});
  running_ = false;
  return script.wait(std::chrono::seconds(30)).exitStatus == 0;
}

bool HeadlessPipeWire::restartSessionManager() {
  ChildProcess script({script_.string(), "restart-session-manager", runtimeDir_.string()});
  return script.wait(std::chrono::seconds(70)).exitStatus == 0;
}

fs::path findInPath(const std::string& program) {
  const char* path = ::getenv("PATH");
  std::string_view rest = path == nullptr ? "/usr/bin" : path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  throw std::runtime_error(program + " not found; scripts/setup installs it");
}

std::vector<std::string> clientCommand(std::vector<std::string> argv,
                                       const std::string& runtimeDir) {
  if (runtimeDir.empty()) return argv;
  // env(1) replaces the variables; a duplicate added after the inherited one would not.
  // PulseAudio clients get the instance's pipewire-pulse and a home of its own for their
  // cookie and settings.
  std::vector<std::string> command{findInPath("env").string(),
                                   "-u",
                                   "PIPEWIRE_REMOTE",
                                   "-u",
                                   "XDG_CONFIG_HOME",
                                   "-u",
                                   "PULSE_COOKIE",
                                   "PIPEWIRE_RUNTIME_DIR=" + runtimeDir,
                                   "XDG_RUNTIME_DIR=" + runtimeDir,
                                   "PULSE_SERVER=unix:" + runtimeDir + "/pulse/native",
                                   "HOME=" + runtimeDir + "/home"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

std::unique_ptr<ChildProcess> startToneClient(const std::string& program,
                                              const std::vector<double>& frequencies,
                                              const std::vector<std::string>& env) {
  std::vector<std::string> argv{program};
  for (const double frequency : frequencies)
    argv.push_back(std::to_string(frequency));
  return std::make_unique<ChildProcess>(argv, env);
}

FakeMeetingApp::FakeMeetingApp(const fs::path& folder, const std::string& name, double frequency,
                               double amplitude, const std::string& runtimeDir)
    : FakeMeetingApp(folder, name, StereoTone{frequency, amplitude, amplitude}, runtimeDir) {}

FakeMeetingApp::FakeMeetingApp(const fs::path& folder, const std::string& name,
                               const StereoTone& tone, const std::string& runtimeDir,
                               const AppLaunch& launch)
    : ownPidNamespace_(launch.ownPidNamespace), name_(name) {
  const bool pulse = launch.api == AppLaunch::Api::kPulse;
  const fs::path program = folder / name;
  // paplay names its stream after the file, and libpulse takes UTF-8 names only.
  const fs::path wav = folder / (platform::validUTF8(name) + ".wav");
  fs::copy_file(findInPath(pulse ? "paplay" : "pw-cat"), program,
                fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all);
  if (!launch.wav) writeToneWav(wav, tone, launch.seconds, pulse ? 44100 : 48000);
  std::vector<std::string> argv{program.string()};
  if (!pulse) argv.emplace_back("--playback");
  argv.push_back(launch.wav ? launch.wav->string() : wav.string());
  if (ownPidNamespace_) {
    // The application is pid 1 of a namespace of its own; it dies with unshare.
    argv.insert(argv.begin(), {findInPath("unshare").string(), "--pid", "--fork", "--kill-child"});
  }
  child_ = std::make_unique<ChildProcess>(clientCommand(argv, runtimeDir));
  pid_ = child_->pid();
  if (ownPidNamespace_) {
    // The forked child of unshare, as our namespace knows it.
    const std::string children =
        "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
    pid_t forked = -1;
    pollUntil([&] {
      std::ifstream in(children);
      return static_cast<bool>(in >> forked);
    });
    pid_ = forked;
  }
}

void FakeMeetingApp::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

void FakeMeetingApp::quit() {
  // The init of a pid namespace ignores signals that it has no handler for.
  signal(ownPidNamespace_ ? SIGKILL : SIGTERM);
  child_->wait(std::chrono::seconds(10));
}

void FakeMeetingApp::wait() {
  child_->wait(std::chrono::seconds(20));
}

nlohmann::json dumpGraph(const std::string& runtimeDir) {
  // A graph never is empty (the core is in it); a dump taken while other clients change
  // the graph can come out empty or cut short, so it is taken again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ChildProcess dump(clientCommand({findInPath("pw-dump").string()}, runtimeDir));
    const ProcessResult result = dump.wait(std::chrono::seconds(10));
    // pw-dump passes a client's bytes on as they are; the parser takes UTF-8 only.
    auto graph = nlohmann::json::parse(platform::validUTF8(result.out), nullptr, false);
    if (graph.is_array() && !graph.empty()) return graph;
  }
  return nlohmann::json::array();
}

namespace {

// What `pactl list what` prints about the server in `runtimeDir`; not an array when it
// cannot tell.
nlohmann::json pulseList(const std::string& runtimeDir, const std::string& what) {
  ChildProcess list(
      clientCommand({findInPath("pactl").string(), "-f", "json", "list", what}, runtimeDir));
  const ProcessResult result = list.wait(std::chrono::seconds(10));
  if (result.exitStatus != 0) return nullptr;
  return nlohmann::json::parse(platform::validUTF8(result.out), nullptr, false);
}

}  // namespace

std::optional<PulseRecordStreams> recordStreamsOnPulseAudio(const std::string& runtimeDir) {
  const auto outputs = pulseList(runtimeDir, "source-outputs");
  if (!outputs.is_array()) return std::nullopt;
  PulseRecordStreams streams;
  for (const nlohmann::json& output : outputs) {
    const bool corked = output.is_object() && output.value("corked", false);
    ++(corked ? streams.corked : streams.recording);
  }
  return streams;
}

ProcessResult pactl(const std::string& runtimeDir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{findInPath("pactl").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(clientCommand(argv, runtimeDir));
  return child.wait(std::chrono::seconds(10));
}

std::optional<std::string> sinkInputOf(const std::string& runtimeDir, std::string_view binary,
                                       pid_t pid) {
  const auto inputs = pulseList(runtimeDir, "sink-inputs");
  if (!inputs.is_array()) return std::nullopt;
  for (const nlohmann::json& input : inputs) {
    if (!input.is_object() || input.value("corked", true)) continue;
    const auto props = input.find("properties");
    if (props == input.end() || !props->is_object()) continue;
    // A native PipeWire stream that pipewire-pulse shows carries its program's name only.
    if (props->value("application.process.binary", "") == binary ||
        props->value("application.name", "") == binary ||
        props->value("application.process.id", "") == std::to_string(pid)) {
      return std::to_string(input.value("index", -1));
    }
  }
  return std::nullopt;
}

bool playsOnPulseAudio(const std::string& runtimeDir, std::string_view binary, pid_t pid) {
  return sinkInputOf(runtimeDir, binary, pid).has_value();
}

CaptureCallback ToneMeter::block() {
  return [this](const CaptureChunk& chunk) {
    std::lock_guard lock(mutex_);
    if (chunk.planes.size() == 2) {
      left_.insert(left_.end(), chunk.planes[0], chunk.planes[0] + chunk.frames);
      right_.insert(right_.end(), chunk.planes[1], chunk.planes[1] + chunk.frames);
      return;
    }
    const float* samples = chunk.planes[0];
    for (size_t i = 0; i < chunk.frames; ++i) {
      left_.push_back(samples[2 * i]);
      right_.push_back(samples[2 * i + 1]);
    }
  };
}

size_t ToneMeter::frames() const {
  std::lock_guard lock(mutex_);
  return left_.size();
}

void ToneMeter::clear() {
  std::lock_guard lock(mutex_);
  left_.clear();
  right_.clear();
}

double ToneMeter::amplitude(double frequency, size_t frames, unsigned channel, double rate) const {
  std::lock_guard lock(mutex_);
  const std::vector<float>& samples = channel == 0 ? left_ : right_;
  if (samples.size() < frames || frames == 0) return 0;
  return toneAmplitude(std::span(samples).last(frames), frequency, rate);
}

double toneAmplitude(std::span<const float> samples, double frequency, double rate) {
  const size_t frames = samples.size();
  if (frames < 2) return 0;
  // One bin of a windowed DFT at exactly `frequency`.
  double re = 0;
  double im = 0;
  double windowSum = 0;
  for (size_t i = 0; i < frames; ++i) {
    const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (frames - 1));
    const double phase = 2 * std::numbers::pi * frequency * i / rate;
    re += window * samples[i] * std::cos(phase);
    im -= window * samples[i] * std::sin(phase);
    windowSum += window;
  }
  return 2 * std::hypot(re, im) / windowSum;
}

namespace {

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json none = nlohmann::json::object();
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : none;
}

const nlohmann::json& infoOf(const nlohmann::json& object) {
  return member(object, "info");
}

const nlohmann::json& propsOf(const nlohmann::json& object) {
  return member(infoOf(object), "props");
}

bool hasType(const nlohmann::json& object, std::string_view type) {
  return object.value("type", "") == "PipeWire:Interface:" + std::string(type);
}

}  // namespace

namespace {

std::set<int> nodesOfClients(const nlohmann::json& graph, const std::set<int>& clients) {
  std::set<int> nodes;
  for (const auto& object : graph) {
    if (hasType(object, "Node") && clients.contains(propsOf(object).value("client.id", -1))) {
      nodes.insert(object.value("id", -1));
    }
  }
  return nodes;
}

// PipeWire writes a pid as a number or as a string, depending on who set it.
int pidValue(const nlohmann::json& props, const char* key) {
  const auto it = props.find(key);
  if (it == props.end()) return -1;
  if (it->is_number_integer()) return it->get<int>();
  if (it->is_string()) return std::atoi(it->get<std::string>().c_str());
  return -1;
}

}  // namespace

std::set<int> nodesOfProcess(const nlohmann::json& graph, pid_t pid) {
  std::set<int> clients;
  for (const auto& object : graph) {
    if (!hasType(object, "Client")) continue;
    const auto& props = propsOf(object);
    const bool pulse = props.value("client.api", "") == "pipewire-pulse";
    if (pidValue(props, pulse ? "application.process.id" : "pipewire.sec.pid") == pid) {
      clients.insert(object.value("id", -1));
    }
  }
  return nodesOfClients(graph, clients);
}

std::set<int> nodesOfBinary(const nlohmann::json& graph, std::string_view binary) {
  std::set<int> clients;
  for (const auto& object : graph) {
    if (hasType(object, "Client") &&
        propsOf(object).value("application.process.binary", "") == binary) {
      clients.insert(object.value("id", -1));
    }
  }
  return nodesOfClients(graph, clients);
}

std::set<int> nodesNamedWith(const nlohmann::json& graph, std::string_view prefix) {
  std::set<int> nodes;
  for (const auto& object : graph) {
    if (hasType(object, "Node") && propsOf(object).value("node.name", "").starts_with(prefix)) {
      nodes.insert(object.value("id", -1));
    }
  }
  return nodes;
}

NodeNeighbourhood neighbourhoodOf(const nlohmann::json& graph, const std::set<int>& nodes) {
  NodeNeighbourhood found;
  for (const auto& object : graph) {
    if (hasType(object, "Port") && nodes.contains(propsOf(object).value("node.id", -1))) {
      ++found.ports;
    }
    if (hasType(object, "Link") && (nodes.contains(infoOf(object).value("input-node-id", -1)) ||
                                    nodes.contains(infoOf(object).value("output-node-id", -1)))) {
      ++found.links;
    }
  }
  return found;
}

size_t linksBetween(const nlohmann::json& graph, const std::set<int>& from,
                    const std::set<int>& to) {
  return static_cast<size_t>(std::count_if(graph.begin(), graph.end(), [&](const auto& object) {
    return hasType(object, "Link") && from.contains(infoOf(object).value("output-node-id", -1)) &&
           to.contains(infoOf(object).value("input-node-id", -1));
  }));
}

bool isPlaying(const nlohmann::json& graph, const std::set<int>& nodes) {
  return std::any_of(graph.begin(), graph.end(), [&](const nlohmann::json& object) {
    return hasType(object, "Node") && nodes.contains(object.value("id", -1)) &&
           propsOf(object).value("media.class", "") == "Stream/Output/Audio" &&
           infoOf(object).value("state", "") == "running";
  });
}

size_t streamsCalled(const std::string& listing, const std::string& name) {
  const std::string line = "media.name = \"" + name + "\"";
  size_t count = 0;
  for (size_t at = listing.find(line); at != std::string::npos; at = listing.find(line, at + 1))
    ++count;
  return count;
}

double decibels(double a, double b) {
  return 20 * std::log10(a / b);
}

}  // namespace vaskerel::testing
