#include "backends/pipewire/microphone_stream.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "backends/pipewire/libpipewire.h"
#include "messaging/log.h"

namespace vaskerel::pipewire {
namespace {

constexpr const char* kApplicationName = "vaskerel-audio";

}  // namespace

MicrophoneStream::MicrophoneStream(Key /*key*/, pw_thread_loop* loop, std::string mediaName,
                                   uint32_t rate)
    : loop_(loop), mediaName_(std::move(mediaName)), rate_(rate) {}

MicrophoneStreamPtr MicrophoneStream::create(pw_core* core, pw_thread_loop* loop,
                                             const std::string& mediaName, uint32_t rate) {
  static const pw_stream_events events = {.version = PW_VERSION_STREAM_EVENTS,
                                          .destroy = nullptr,
                                          .state_changed = &MicrophoneStream::onStateChanged,
                                          .control_info = nullptr,
                                          .io_changed = nullptr,
                                          .param_changed = &MicrophoneStream::onParamChanged,
                                          .add_buffer = nullptr,
                                          .remove_buffer = nullptr,
                                          .process = &MicrophoneStream::onProcess,
                                          .drained = nullptr,
                                          .command = nullptr,
                                          .trigger_done = nullptr};
  // No target and no small node.latency: the session manager links it to the default
  // input, and the graph keeps its quantum.
  pw_properties* props =
      pw.properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                        PW_KEY_MEDIA_CLASS, "Stream/Input/Audio", PW_KEY_NODE_NAME,
                        kMicrophoneNodeName, PW_KEY_APP_NAME, kApplicationName, PW_KEY_MEDIA_NAME,
                        mediaName.c_str(), PW_KEY_NODE_AUTOCONNECT, "true", nullptr);
  if (props == nullptr) return nullptr;
  // A target saved for the stream would keep it from following the default input.
  pw.properties_set(props, "state.restore-target", "false");
  pw.properties_set(props, "state.restore-props", "false");
  pw_stream* stream = pw.stream_new(core, kMicrophoneNodeName, props);
  if (stream == nullptr) return nullptr;

  MicrophoneStreamPtr made(
      std::make_unique<MicrophoneStream>(Key{}, loop, mediaName, rate).release());
  made->stream_ = stream;
  made->rt_.stream.store(stream, std::memory_order_release);
  pw.stream_add_listener(stream, &made->streamListener_, &events, made.get());

  uint8_t buffer[512];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof(buffer));
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = rate;
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  // Inactive until a start: a recording that is not started costs the graph nothing.
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE);
  if (pw.stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
    return nullptr;
  }
  return made;
}

MicrophoneStream::~MicrophoneStream() {
  spa_hook_remove(&streamListener_);
  pw.stream_destroy(stream_);
}

bool MicrophoneStream::ready() const {
  if (failed()) return true;
  return (state_ == PW_STREAM_STATE_PAUSED || state_ == PW_STREAM_STATE_STREAMING) &&
         nodeId() != SPA_ID_INVALID;
}

uint32_t MicrophoneStream::nodeId() const {
  return pw.stream_get_node_id(stream_);
}

void MicrophoneStream::setLinkedToInputs(bool inputs) {
  rt_.inputsOnly.store(inputs, std::memory_order_release);
}

void MicrophoneStream::abandon() {
  logLine("microphone " + name() +
          ": the block did not return in time; its stream and block stay allocated until "
          "the process exits");
}

void MicrophoneStream::start(std::shared_ptr<const CaptureCallback> block) {
  gate_.start(std::move(block));
  pw.stream_set_active(stream_, true);
}

bool MicrophoneStream::stop() {
  if (!gate_.stop()) return false;
  pw.stream_set_active(stream_, false);
  return true;
}

void MicrophoneStream::onProcess(void* data) {
  auto* self = static_cast<MicrophoneStream*>(data);
  RtState& rt = self->rt_;
  pw_stream* stream = rt.stream.load(std::memory_order_acquire);
  pw_buffer* buffer = pw.stream_dequeue_buffer(stream);
  if (buffer == nullptr) return;
  {
    const StreamGate::Passage passage(self->gate_);
    const CaptureCallback* block = passage.block();
    const spa_buffer* spa = buffer->buffer;
    if (block != nullptr && rt.formatOk.load(std::memory_order_acquire) &&
        rt.inputsOnly.load(std::memory_order_acquire) && spa->n_datas >= 1) {
      uint32_t bytes = 0;
      const float* const planes[] = {planeSamples(spa->datas[0], bytes)};
      if (bytes >= sizeof(float)) (*block)(CaptureChunk{planes, bytes / sizeof(float), 1});
    }
  }
  pw.stream_queue_buffer(stream, buffer);
}

void MicrophoneStream::onStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state,
                                      const char* error) {
  auto* self = static_cast<MicrophoneStream*>(data);
  self->state_ = state;
  if (state == PW_STREAM_STATE_ERROR) {
    logLine("microphone " + self->mediaName_ + ": stream error: " + (error ? error : "unknown"));
  }
  pw.thread_loop_signal(self->loop_, false);
}

void MicrophoneStream::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<MicrophoneStream*>(data);
  if (id != SPA_PARAM_Format) return;
  spa_audio_info_raw info{};
  uint32_t mediaType = 0;
  uint32_t mediaSubtype = 0;
  const bool ok = param != nullptr && spa_format_parse(param, &mediaType, &mediaSubtype) >= 0 &&
                  mediaType == SPA_MEDIA_TYPE_audio && mediaSubtype == SPA_MEDIA_SUBTYPE_raw &&
                  spa_format_audio_raw_parse(param, &info) >= 0 &&
                  info.format == SPA_AUDIO_FORMAT_F32 && info.channels == 1 &&
                  info.rate == self->rate_;
  if (param != nullptr && !ok) {
    logLine("microphone " + self->mediaName_ + ": the stream got another format than mono F32 at " +
            std::to_string(self->rate_) + " Hz; its audio is left out");
  }
  self->rt_.formatOk.store(ok, std::memory_order_release);
  pw.thread_loop_signal(self->loop_, false);
}

}  // namespace vaskerel::pipewire
