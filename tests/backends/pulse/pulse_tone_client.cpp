// A PulseAudio client that plays sines at half of full scale, stereo, 48 kHz: a stream for
// the first frequency at start, and a stream for the next one at each SIGUSR1. It shows a
// meeting application that opens another stream while it is being captured. SIGUSR2 makes a
// second client of the process.
//   pulse_tone_client FREQUENCY...
#include <pulse/pulseaudio.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;
constexpr float kAmplitude = 0.5f;

struct Tone {
  pa_stream* stream = nullptr;
  double frequency = 0;
  double phase = 0;
};

struct Client {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_context* second = nullptr;  // after SIGUSR2
  std::vector<double> frequencies;
  std::vector<std::unique_ptr<Tone>> tones;
};

void onWrite(pa_stream* stream, size_t requested, void* data) {
  auto* tone = static_cast<Tone*>(data);
  // One buffer may hold less than what is asked for: the stream only plays once its
  // prebuffer is full, so all of it must be written.
  while (requested > 0) {
    void* buffer = nullptr;
    size_t bytes = requested;
    if (pa_stream_begin_write(stream, &buffer, &bytes) < 0 || buffer == nullptr) return;
    auto* samples = static_cast<float*>(buffer);
    const size_t frames = bytes / (2 * sizeof(float));
    if (frames == 0) return;
    for (size_t i = 0; i < frames; ++i) {
      const auto value = static_cast<float>(kAmplitude * std::sin(tone->phase));
      tone->phase += 2 * std::numbers::pi * tone->frequency / kRate;
      if (tone->phase > 2 * std::numbers::pi) tone->phase -= 2 * std::numbers::pi;
      samples[2 * i] = samples[2 * i + 1] = value;
    }
    const size_t written = frames * 2 * sizeof(float);
    if (pa_stream_write(stream, buffer, written, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    requested -= std::min(requested, written);
  }
}

void playNext(Client& client) {
  if (client.tones.size() >= client.frequencies.size()) return;
  auto tone = std::make_unique<Tone>();
  tone->frequency = client.frequencies[client.tones.size()];
  const pa_sample_spec sampleFormat{.format = PA_SAMPLE_FLOAT32NE, .rate = kRate, .channels = 2};
  const std::string name = "tone " + std::to_string(tone->frequency);
  tone->stream = pa_stream_new(client.context, name.c_str(), &sampleFormat, nullptr);
  if (tone->stream == nullptr) std::exit(1);
  pa_stream_set_write_callback(tone->stream, &onWrite, tone.get());
  if (pa_stream_connect_playback(tone->stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr,
                                 nullptr) < 0) {
    std::exit(1);
  }
  client.tones.push_back(std::move(tone));
}

}  // namespace

int main(int argc, char** argv) {
  Client client;
  for (int i = 1; i < argc; ++i)
    client.frequencies.push_back(std::atof(argv[i]));
  if (client.frequencies.empty()) return 64;
  client.loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(client.loop);
  pa_signal_init(api);
  pa_signal_new(
      SIGUSR1,
      [](pa_mainloop_api*, pa_signal_event*, int, void* data) {
        playNext(*static_cast<Client*>(data));
      },
      &client);
  // A second client of this process, as a program that reconnects before it lets the
  // first connection go.
  pa_signal_new(
      SIGUSR2,
      [](pa_mainloop_api* api, pa_signal_event*, int, void* data) {
        auto* client = static_cast<Client*>(data);
        if (client->second != nullptr) return;
        client->second = pa_context_new(api, "pulse tone client");
        pa_context_connect(client->second, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
      },
      &client);
  for (const int quit : {SIGTERM, SIGINT}) {
    pa_signal_new(
        quit, [](pa_mainloop_api* api, pa_signal_event*, int, void*) { api->quit(api, 0); },
        nullptr);
  }
  client.context = pa_context_new(api, "pulse tone client");
  pa_context_set_state_callback(
      client.context,
      [](pa_context* context, void* data) {
        auto* client = static_cast<Client*>(data);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) playNext(*client);
        if (!PA_CONTEXT_IS_GOOD(state)) pa_mainloop_quit(client->loop, 1);
      },
      &client);
  if (pa_context_connect(client.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  int result = 0;
  pa_mainloop_run(client.loop, &result);
  for (auto& tone : client.tones) {
    pa_stream_disconnect(tone->stream);
    pa_stream_unref(tone->stream);
  }
  pa_context_disconnect(client.context);
  pa_context_unref(client.context);
  if (client.second != nullptr) {
    pa_context_disconnect(client.second);
    pa_context_unref(client.second);
  }
  pa_signal_done();
  pa_mainloop_free(client.loop);
  return result;
}
