// A virtual microphone on a private PulseAudio server: a null sink whose monitor is the
// input. What is played into the sink comes out of its monitor; unloading the module removes
// both, as unplugging a headset removes its source.
#include <nlohmann/json.hpp>

#include "platform/unicode.h"
#include "support/pipewire_support.h"
#include "support/virtual_input.h"

namespace vaskerel::testing {
namespace {

constexpr double kPulseInputRate = 48000;

class PulseInput final : public VirtualInput {
 public:
  PulseInput(std::string runtimeDir, std::string sink, std::string module, std::string shown)
      : runtimeDir_(std::move(runtimeDir)),
        sink_(std::move(sink)),
        source_(sink_ + ".monitor"),
        module_(std::move(module)),
        shown_(std::move(shown)) {}
  ~PulseInput() override { remove(); }
  PulseInput(const PulseInput&) = delete;
  PulseInput& operator=(const PulseInput&) = delete;

  const std::string& name() const override { return source_; }
  const std::string& description() const override { return shown_; }
  bool makeDefault() override { return run({"set-default-source", source_}); }
  std::unique_ptr<ChildProcess> play(const std::filesystem::path& wav) override {
    if (removed_) return nullptr;
    return std::make_unique<ChildProcess>(
        clientCommand({"paplay", "--device=" + sink_, wav.string()}, runtimeDir_));
  }
  bool setMuted(bool muted) override {
    return run({"set-source-mute", source_, muted ? "1" : "0"});
  }
  bool remove() override {
    if (removed_) return true;
    removed_ = run({"unload-module", module_});
    return removed_;
  }
  double rate() const override { return kPulseInputRate; }

 private:
  bool run(const std::vector<std::string>& args) const {
    return pactl(runtimeDir_, args).exitStatus == 0;
  }

  std::string runtimeDir_;
  std::string sink_;
  std::string source_;
  std::string module_;
  std::string shown_;
  bool removed_ = false;
};

// The description that the server shows for `source`, empty when it lists no such source.
std::string describedAs(const std::string& runtimeDir, const std::string& source) {
  const ProcessResult listed = pactl(runtimeDir, {"-f", "json", "list", "sources"});
  if (listed.exitStatus != 0) return {};
  const auto sources = nlohmann::json::parse(platform::validUTF8(listed.out), nullptr, false);
  if (!sources.is_array()) return {};
  for (const nlohmann::json& entry : sources) {
    if (entry.is_object() && entry.value("name", "") == source) {
      return entry.value("description", "");
    }
  }
  return {};
}

}  // namespace

std::unique_ptr<VirtualInput> makePulseInput(const std::filesystem::path& runtimeDir,
                                             const std::string& name,
                                             const std::string& description) {
  const std::string dir = runtimeDir.string();
  // A description with spaces in it: quoted once for the module's arguments and once for
  // the property list inside them.
  const ProcessResult loaded = pactl(
      dir, {"load-module", "module-null-sink", "sink_name=" + name, "rate=48000", "channels=1",
            "channel_map=mono", "sink_properties=\"device.description='" + description + "'\""});
  if (loaded.exitStatus != 0) return nullptr;
  std::string module = loaded.out;
  while (!module.empty() && (module.back() == '\n' || module.back() == ' '))
    module.pop_back();
  // The server names the monitor after the sink ("Monitor of ..."): what mixers show.
  std::string shown = describedAs(dir, name + ".monitor");
  if (shown.empty()) {
    pactl(dir, {"unload-module", module});
    return nullptr;
  }
  return std::make_unique<PulseInput>(dir, name, std::move(module), std::move(shown));
}

}  // namespace vaskerel::testing
