// A PipeWire client that plays sines at half of full scale, stereo, 48 kHz: a stream for
// the first frequency at start, and a stream for the next one at each SIGUSR1. It shows a
// meeting application that opens another stream while it is being tapped.
//   pipewire_tone_client FREQUENCY...
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr float kAmplitude = 0.5f;

struct Tone {
  pw_stream* stream = nullptr;
  spa_hook listener{};
  double frequency = 0;
  double phase = 0;
};

struct Client {
  pw_main_loop* loop = nullptr;
  pw_core* core = nullptr;  // one core: every stream belongs to the same client
  std::vector<double> frequencies;
  std::vector<std::unique_ptr<Tone>> tones;
};

void onProcess(void* data) {
  auto* tone = static_cast<Tone*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(tone->stream);
  if (buffer == nullptr) return;
  spa_data& plane = buffer->buffer->datas[0];
  auto* samples = static_cast<float*>(plane.data);
  if (samples != nullptr) {
    uint32_t frames = plane.maxsize / (2 * sizeof(float));
    if (buffer->requested != 0 && buffer->requested < frames)
      frames = static_cast<uint32_t>(buffer->requested);
    for (uint32_t i = 0; i < frames; ++i) {
      const auto value = static_cast<float>(kAmplitude * std::sin(tone->phase));
      tone->phase += 2 * std::numbers::pi * tone->frequency / kRate;
      if (tone->phase > 2 * std::numbers::pi) tone->phase -= 2 * std::numbers::pi;
      samples[2 * i] = samples[2 * i + 1] = value;
    }
    plane.chunk->offset = 0;
    plane.chunk->stride = 2 * sizeof(float);
    plane.chunk->size = frames * 2 * sizeof(float);
  }
  pw_stream_queue_buffer(tone->stream, buffer);
}

void openTone(Client& client) {
  static const pw_stream_events events = {.version = PW_VERSION_STREAM_EVENTS,
                                          .destroy = nullptr,
                                          .state_changed = nullptr,
                                          .control_info = nullptr,
                                          .io_changed = nullptr,
                                          .param_changed = nullptr,
                                          .add_buffer = nullptr,
                                          .remove_buffer = nullptr,
                                          .process = &onProcess,
                                          .drained = nullptr,
                                          .command = nullptr,
                                          .trigger_done = nullptr};
  if (client.tones.size() >= client.frequencies.size()) return;
  auto tone = std::make_unique<Tone>();
  tone->frequency = client.frequencies[client.tones.size()];
  const std::string name = "tone " + std::to_string(static_cast<int>(tone->frequency));
  tone->stream =
      pw_stream_new(client.core, name.c_str(),
                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                      PW_KEY_MEDIA_ROLE, "Communication", nullptr));
  if (tone->stream == nullptr) return;
  pw_stream_add_listener(tone->stream, &tone->listener, &events, tone.get());
  uint8_t buffer[512];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof(buffer));
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = kRate;
  info.channels = 2;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  pw_stream_connect(
      tone->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_RT_PROCESS),
      params, 1);
  client.tones.push_back(std::move(tone));
}

void onOpen(void* data, int /*signal*/) {
  openTone(*static_cast<Client*>(data));
}
void onQuit(void* data, int /*signal*/) {
  pw_main_loop_quit(static_cast<Client*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
  pw_init(&argc, &argv);
  Client client;
  for (int i = 1; i < argc; ++i)
    client.frequencies.push_back(std::atof(argv[i]));
  client.loop = pw_main_loop_new(nullptr);
  if (client.loop == nullptr || client.frequencies.empty()) return 2;
  pw_loop* loop = pw_main_loop_get_loop(client.loop);
  // Signals first: the threads that the context starts inherit their blocking.
  pw_loop_add_signal(loop, SIGUSR1, &onOpen, &client);
  pw_loop_add_signal(loop, SIGTERM, &onQuit, &client);
  pw_loop_add_signal(loop, SIGINT, &onQuit, &client);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  client.core = context == nullptr ? nullptr : pw_context_connect(context, nullptr, 0);
  if (client.core == nullptr) return 1;
  openTone(client);
  pw_main_loop_run(client.loop);
  for (auto& tone : client.tones)
    pw_stream_destroy(tone->stream);
  pw_core_disconnect(client.core);
  pw_context_destroy(context);
  pw_main_loop_destroy(client.loop);
  return 0;
}
