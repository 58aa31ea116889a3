// A virtual microphone on PipeWire: a null-audio-sink adapter of class Audio/Source/Virtual,
// fed by a pw-cat that nothing links but us. WirePlumber 0.4.13 never routes a playback
// stream into a source, and its wpctl set-default refuses a virtual node, so the default
// input is set in the "default" metadata as wpctl would.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/pipewire_support.h"
#include "support/poll.h"
#include "support/virtual_input.h"

namespace vaskerel::testing {
namespace {

constexpr auto kDeadline = std::chrono::seconds(10);
constexpr double kInputRate = 48000;

ProcessResult run(const std::string& runtimeDir, std::vector<std::string> argv) {
  ChildProcess child(clientCommand(std::move(argv), runtimeDir));
  return child.wait(kDeadline);
}

const nlohmann::json& propsOf(const nlohmann::json& object) {
  static const nlohmann::json kNone = nlohmann::json::object();
  const auto info = object.find("info");
  if (info == object.end() || !info->is_object()) return kNone;
  const auto props = info->find("props");
  return props == info->end() || !props->is_object() ? kNone : *props;
}

bool isType(const nlohmann::json& object, const char* type) {
  return object.value("type", "") == std::string("PipeWire:Interface:") + type;
}

// The id of the node called `name`; -1 when there is none.
int nodeNamed(const nlohmann::json& graph, const std::string& name) {
  for (const auto& object : graph) {
    if (isType(object, "Node") && propsOf(object).value("node.name", "") == name) {
      return object.value("id", -1);
    }
  }
  return -1;
}

// The node's ports in one direction ("in", "out") that are not monitors, by id.
std::vector<int> portsOf(const nlohmann::json& graph, int node, const std::string& direction) {
  std::vector<int> ports;
  for (const auto& object : graph) {
    const auto& props = propsOf(object);
    if (isType(object, "Port") && props.value("node.id", -1) == node &&
        props.value("port.direction", "") == direction &&
        props.value("port.monitor", false) == false) {
      ports.push_back(object.value("id", -1));
    }
  }
  return ports;
}

class PipeWireInput final : public VirtualInput {
 public:
  PipeWireInput(std::string runtimeDir, std::string name, std::string description, int node)
      : runtimeDir_(std::move(runtimeDir)),
        name_(std::move(name)),
        description_(std::move(description)),
        node_(node) {}

  const std::string& name() const override { return name_; }
  const std::string& description() const override { return description_; }
  double rate() const override { return kInputRate; }

  bool makeDefault() override {
    const std::string value = "{ \"name\": \"" + name_ + "\" }";
    if (run(runtimeDir_, {"pw-metadata", "-n", "default", "0", "default.configured.audio.source",
                          value, "Spa:String:JSON"})
            .exitStatus != 0) {
      return false;
    }
    // The session manager makes the configured input the default one.
    return pollUntil(
        [&] {
          const auto shown =
              run(runtimeDir_, {"pw-metadata", "-n", "default", "0", "default.audio.source"});
          return shown.out.find("\"name\":\"" + name_ + "\"") != std::string::npos;
        },
        kDeadline);
  }

  std::unique_ptr<ChildProcess> play(const std::filesystem::path& wav) override {
    const std::string feeder = name_ + ".feeder" + std::to_string(++players_);
    auto player = std::make_unique<ChildProcess>(
        clientCommand({"pw-cat", "--playback", "-P",
                       "{ node.name=" + feeder + " node.autoconnect=false }", wav.string()},
                      runtimeDir_));
    // Its first channel only, into our one input port.
    int from = -1;
    int into = -1;
    const bool found = pollUntil(
        [&] {
          const auto graph = dumpGraph(runtimeDir_);
          const auto outputs = portsOf(graph, nodeNamed(graph, feeder), "out");
          const auto inputs = portsOf(graph, node_, "in");
          if (outputs.empty() || inputs.empty()) return false;
          from = outputs.front();
          into = inputs.front();
          return true;
        },
        kDeadline);
    if (!found) return nullptr;
    if (run(runtimeDir_, {"pw-link", std::to_string(from), std::to_string(into)}).exitStatus != 0) {
      return nullptr;
    }
    return player;
  }

  bool setMuted(bool muted) override {
    return run(runtimeDir_, {"wpctl", "set-mute", std::to_string(node_), muted ? "1" : "0"})
               .exitStatus == 0;
  }

  bool remove() override {
    if (run(runtimeDir_, {"pw-cli", "destroy", std::to_string(node_)}).exitStatus != 0) {
      return false;
    }
    return pollUntil([&] { return nodeNamed(dumpGraph(runtimeDir_), name_) < 0; }, kDeadline);
  }

 private:
  std::string runtimeDir_;
  std::string name_;
  std::string description_;
  int node_;
  int players_ = 0;
};

}  // namespace

std::unique_ptr<VirtualInput> makePipeWireInput(const std::filesystem::path& runtimeDir,
                                                const std::string& name,
                                                const std::string& description) {
  const std::string dir = runtimeDir.string();
  const std::string props = "{ factory.name=support.null-audio-sink node.name=" + name +
                            " node.description=\"" + description +
                            "\" media.class=Audio/Source/Virtual object.linger=true"
                            " audio.position=[MONO] audio.rate=48000 }";
  if (run(dir, {"pw-cli", "create-node", "adapter", props}).exitStatus != 0) return nullptr;
  int node = -1;
  if (!pollUntil([&] { return (node = nodeNamed(dumpGraph(dir), name)) >= 0; }, kDeadline)) {
    return nullptr;
  }
  return std::make_unique<PipeWireInput>(dir, name, description, node);
}

}  // namespace vaskerel::testing
