#include "backends/pipewire/capture_stream.h"

#include <spa/param/audio/dsp-utils.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "backends/pipewire/libpipewire.h"
#include "backends/pipewire/pipewire_values.h"
#include "messaging/log.h"

namespace vaskerel::pipewire {
StreamLink::StreamLink(CaptureStream& stream, const Graph& graph, pw_proxy* proxy,
                       const GraphPort& output, uint32_t inputPort)
    : stream_(stream),
      graph_(graph),
      proxy_(proxy),
      outputPort_(output.id),
      outputSerial_(output.serial),
      outputNode_(output.nodeId),
      inputPort_(inputPort) {
  static const pw_proxy_events events = {.version = PW_VERSION_PROXY_EVENTS,
                                         .destroy = nullptr,
                                         .bound = nullptr,
                                         .removed = &StreamLink::onRemoved,
                                         .done = nullptr,
                                         .error = &StreamLink::onError};
  static const pw_link_events linkEvents = {.version = PW_VERSION_LINK_EVENTS,
                                            .info = &StreamLink::onInfo};
  stream_.hold();
  pw.proxy_add_listener(proxy_, &listener_, &events, this);
  pw.proxy_add_object_listener(proxy_, &linkListener_, &linkEvents, this);
}

StreamLink::~StreamLink() {
  if (state_ == State::kPending) {
    abandon();
  } else if (proxy_ != nullptr) {
    spa_hook_remove(&linkListener_);
    spa_hook_remove(&listener_);
    pw.proxy_destroy(proxy_);
  }
}

void StreamLink::abandon() {
  spa_hook_remove(&linkListener_);
  spa_hook_remove(&listener_);
  pw.proxy_destroy(proxy_);
  proxy_ = nullptr;
  state_ = State::kAbandoned;
  stream_.releaseAfterSync();
}

bool StreamLink::broken(const Graph& graph) const {
  if (state_ != State::kConfirmed) return false;
  if (removed_ || linkState_ == PW_LINK_STATE_ERROR || linkState_ == PW_LINK_STATE_UNLINKED) {
    return true;
  }
  const GraphNode* node = graph.node(outputNode_);
  return linkState_ == PW_LINK_STATE_PAUSED && node != nullptr &&
         node->state == PW_NODE_STATE_RUNNING;
}

void StreamLink::onRemoved(void* data) {
  auto* link = static_cast<StreamLink*>(data);
  link->removed_ = true;
  link->stream_.linkChanged();
}

void StreamLink::onInfo(void* data, const pw_link_info* info) {
  auto* link = static_cast<StreamLink*>(data);
  if (info == nullptr) return;
  if ((info->change_mask & PW_LINK_CHANGE_MASK_STATE) != 0) {
    link->linkState_ = info->state;
    if (link->state_ == State::kConfirmed) link->stream_.linkChanged();
  }
  if (link->state_ != State::kPending) return;
  // The server describes the link as it made it, after every change of the ports that
  // came before; the mirror has seen those changes too, so the port under the id now is
  // the one that was linked.
  const GraphPort* port = link->graph_.port(info->output_port_id);
  if (info->output_port_id == link->outputPort_ && port != nullptr &&
      port->serial == link->outputSerial_) {
    link->state_ = State::kConfirmed;
    link->stream_.release();
    link->stream_.linkChanged();
    return;
  }
  logLine("capture " + link->stream_.name() + ": port " + std::to_string(link->outputPort_) +
          " belonged to another client when the server linked it; the link is removed and "
          "nothing that came through it is kept");
  link->abandon();
}

void StreamLink::onError(void* data, int /*seq*/, int res, const char* message) {
  // The link stays ours, so that the pair is not tried again; the other links still feed us.
  auto* link = static_cast<StreamLink*>(data);
  logLine("capture " + link->stream_.name() + ": the server refused a link from port " +
          std::to_string(link->outputPort_) + ": " + (message ? message : errnoText(-res)));
  if (link->state_ == State::kPending) link->abandon();
}

CaptureStream::CaptureStream(Key /*key*/, pw_thread_loop* loop, Config config)
    : loop_(loop), config_(std::move(config)) {}

CaptureStreamPtr CaptureStream::create(pw_core* core, pw_thread_loop* loop, const Config& config) {
  static const pw_stream_events events = {.version = PW_VERSION_STREAM_EVENTS,
                                          .destroy = nullptr,
                                          .state_changed = &CaptureStream::onStateChanged,
                                          .control_info = &CaptureStream::onControlInfo,
                                          .io_changed = nullptr,
                                          .param_changed = &CaptureStream::onParamChanged,
                                          .add_buffer = nullptr,
                                          .remove_buffer = nullptr,
                                          .process = &CaptureStream::onProcess,
                                          .drained = nullptr,
                                          .command = nullptr,
                                          .trigger_done = nullptr};
  // A process capture is linked by us only; a global one by the session manager, to the
  // default sink's monitor, and again whenever the default sink changes or comes back.
  pw_properties* props = pw.properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME,
      config.nodeName.c_str(), PW_KEY_NODE_DESCRIPTION, config.description.c_str(),
      PW_KEY_NODE_AUTOCONNECT, config.global ? "true" : "false", nullptr);
  if (props == nullptr) return nullptr;
  // Nothing of ours belongs in the user's saved stream settings, and nothing saved there
  // may change what we hear.
  pw.properties_set(props, "state.restore-props", "false");
  pw.properties_set(props, "state.restore-target", "false");
  CaptureStreamPtr made(std::make_unique<CaptureStream>(Key{}, loop, config).release());
  if (!config.global) return made->connectFilter(core, props) ? std::move(made) : nullptr;
  pw.properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  pw_stream* stream = pw.stream_new(core, config.nodeName.c_str(), props);
  if (stream == nullptr) return nullptr;
  made->listenToCore(core);
  made->stream_ = stream;
  made->rt_.stream.store(stream, std::memory_order_release);
  pw.stream_add_listener(stream, &made->streamListener_, &events, made.get());

  uint8_t buffer[512];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof(buffer));
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32P;
  info.rate = static_cast<uint32_t>(config.rate);
  info.channels = kCaptureChannels;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  // Inactive until a start: an idle capture costs the graph nothing.
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                            PW_STREAM_FLAG_INACTIVE | PW_STREAM_FLAG_AUTOCONNECT);
  if (pw.stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
    return nullptr;
  }
  return made;
}

void CaptureStream::listenToCore(pw_core* core) {
  static const pw_core_events coreEvents = {.version = PW_VERSION_CORE_EVENTS,
                                            .info = nullptr,
                                            .done = &CaptureStream::onCoreDone,
                                            .ping = nullptr,
                                            .error = nullptr,
                                            .remove_id = nullptr,
                                            .bound_id = nullptr,
                                            .add_mem = nullptr,
                                            .remove_mem = nullptr};
  core_ = core;
  pw_core_add_listener(core, &coreListener_, &coreEvents, this);
}

bool CaptureStream::connectFilter(pw_core* core, pw_properties* props) {
  static const pw_filter_events events = {.version = PW_VERSION_FILTER_EVENTS,
                                          .destroy = nullptr,
                                          .state_changed = &CaptureStream::onFilterStateChanged,
                                          .io_changed = nullptr,
                                          .param_changed = &CaptureStream::onFilterParamChanged,
                                          .add_buffer = nullptr,
                                          .remove_buffer = nullptr,
                                          .process = &CaptureStream::onFilterProcess,
                                          .drained = nullptr,
                                          .command = nullptr};
  // A stream's class, so that the session manager and mixers take it for one. Scheduled
  // only through its links, as a stream: a filter asks for a driver of its own by default,
  // and one without links then runs in another group than the rest, in cycles of another
  // clock, which the mix would take for cycles of their own.
  pw.properties_set(props, PW_KEY_MEDIA_CLASS, "Stream/Input/Audio");
  pw.properties_set(props, PW_KEY_NODE_WANT_DRIVER, "false");
  pw_filter* filter = pw.filter_new(core, config_.nodeName.c_str(), props);
  if (filter == nullptr) return false;
  listenToCore(core);
  linkCheck_ = pw_loop_add_timer(pw.thread_loop_get_loop(loop_), &CaptureStream::onLinkCheck, this);
  filter_ = filter;
  pw.filter_add_listener(filter, &filterListener_, &events, this);
  constexpr const char* kChannels[kCaptureChannels] = {"FL", "FR"};
  for (uint32_t channel = 0; channel < kCaptureChannels; ++channel) {
    const std::string name = std::string("input_") + kChannels[channel];
    pw_properties* portProps =
        pw.properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                          name.c_str(), PW_KEY_AUDIO_CHANNEL, kChannels[channel], nullptr);
    if (portProps == nullptr) return false;
    ports_[channel] =
        pw.filter_add_port(filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS,
                           sizeof(uint32_t), portProps, nullptr, 0);
    if (ports_[channel] == nullptr) return false;
    *static_cast<uint32_t*>(ports_[channel]) = channel;
  }
  rt_.formatOk.store(true, std::memory_order_release);
  // Inactive until a start, as a stream.
  return pw.filter_connect(
             filter,
             static_cast<pw_filter_flags>(PW_FILTER_FLAG_RT_PROCESS | PW_FILTER_FLAG_INACTIVE),
             nullptr, 0) >= 0;
}

CaptureStream::~CaptureStream() {
  // Our links go first, so that nothing of ours is left pointing at a vanished node.
  stopWatchingLinks();
  links_.clear();
  if (core_ != nullptr) spa_hook_remove(&coreListener_);
  if (stream_ != nullptr) {
    spa_hook_remove(&streamListener_);
    pw.stream_destroy(stream_);
  }
  if (filter_ != nullptr) {
    spa_hook_remove(&filterListener_);
    pw.filter_destroy(filter_);
  }
}

uint32_t CaptureStream::nodeId() const {
  return stream_ != nullptr ? pw.stream_get_node_id(stream_) : pw.filter_get_node_id(filter_);
}

bool CaptureStream::ready(const Graph& graph) const {
  if (state_ != PW_STREAM_STATE_PAUSED && state_ != PW_STREAM_STATE_STREAMING) return false;
  const uint32_t node = nodeId();
  if (node == SPA_ID_INVALID) return false;
  if (config_.global) return true;
  unsigned inputs = 0;
  for (const auto& [id, port] : graph.ports()) {
    if (port.nodeId == node && !port.output) inputs |= inputsForChannel(port.channel);
  }
  return inputs == kBothInputs;
}

void CaptureStream::linkFrom(const Graph& graph, const GraphPort& output) {
  // Without a serial, a link could not be told from one to the next port under the id.
  if (output.serial == 0) return;
  graph_ = &graph;
  const uint32_t node = nodeId();
  const unsigned wanted = inputsForChannel(output.channel);
  for (const auto& [id, input] : graph.ports()) {
    if (input.nodeId != node || input.output || (inputsForChannel(input.channel) & wanted) == 0) {
      continue;
    }
    const std::pair ports{output.id, input.id};
    if (links_.contains(ports)) continue;
    const std::string outputNode = std::to_string(output.nodeId);
    const std::string outputPort = std::to_string(output.id);
    const std::string inputNode = std::to_string(node);
    const std::string inputPort = std::to_string(input.id);
    pw_properties* props = pw.properties_new(
        PW_KEY_LINK_OUTPUT_NODE, outputNode.c_str(), PW_KEY_LINK_OUTPUT_PORT, outputPort.c_str(),
        PW_KEY_LINK_INPUT_NODE, inputNode.c_str(), PW_KEY_LINK_INPUT_PORT, inputPort.c_str(),
        PW_KEY_OBJECT_LINGER, "false", nullptr);
    auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
        core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw.properties_free(props);
    if (proxy == nullptr) {
      logLine("capture " + config_.nodeName + ": cannot link port " + outputPort);
      continue;
    }
    links_[ports] = std::make_unique<StreamLink>(*this, graph, proxy, output, input.id);
  }
}

void CaptureStream::forgetPort(uint32_t portId) {
  std::erase_if(links_, [&](const auto& entry) { return entry.second->uses(portId); });
}

void CaptureStream::hold() {
  rt_.holds.fetch_add(1, std::memory_order_acq_rel);
}

void CaptureStream::release() {
  rt_.holds.fetch_sub(1, std::memory_order_acq_rel);
}

void CaptureStream::releaseAfterSync() {
  if (closing_) return;
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  // Without a sync the hold stays: a stream that stays silent is safe.
  if (seq >= 0) releaseSyncs_.insert(seq);
}

void CaptureStream::onCoreDone(void* data, uint32_t id, int seq) {
  auto* self = static_cast<CaptureStream*>(data);
  if (id != PW_ID_CORE || self->releaseSyncs_.erase(seq) == 0) return;
  self->release();
  pw.thread_loop_signal(self->loop_, false);
}

void CaptureStream::stopWatchingLinks() {
  closing_ = true;
  if (linkCheck_ != nullptr) pw_loop_destroy_source(pw.thread_loop_get_loop(loop_), linkCheck_);
  linkCheck_ = nullptr;
}

void CaptureStream::linkChanged() {
  if (closing_ || linkCheck_ == nullptr) return;
  // Half a second after the last change.
  timespec settle{.tv_sec = 0, .tv_nsec = 500'000'000};
  pw_loop_update_timer(pw.thread_loop_get_loop(loop_), linkCheck_, &settle, nullptr, false);
}

void CaptureStream::onLinkCheck(void* data, uint64_t /*expirations*/) {
  static_cast<CaptureStream*>(data)->renewBrokenLinks();
}

void CaptureStream::renewBrokenLinks() {
  // Links carry audio only while our stream runs.
  if (graph_ == nullptr || !gate_.running() || state_ != PW_STREAM_STATE_STREAMING) return;
  std::vector<std::pair<uint32_t, uint64_t>> outputs;
  std::erase_if(links_, [&](const auto& entry) {
    if (!entry.second->broken(*graph_)) return false;
    outputs.emplace_back(entry.second->outputPort(), entry.second->outputSerial());
    return true;
  });
  for (const auto& [id, serial] : outputs) {
    // Only the same port: one that went has taken its links along, and its id may be a
    // stranger's now.
    const GraphPort* port = graph_->port(id);
    if (port == nullptr || port->serial != serial) continue;
    logLine("capture " + config_.nodeName + ": the link from port " + std::to_string(id) +
            " stopped carrying audio; it is made again");
    linkFrom(*graph_, *port);
  }
}

void CaptureStream::abandon() {
  logLine("capture " + name() +
          ": the block did not return in time; its stream and block stay allocated until "
          "the process exits");
  // It outlives the connection whose mirror it looks at: nothing of it may look again.
  stopWatchingLinks();
}

void CaptureStream::start(std::shared_ptr<const CaptureCallback> block) {
  gate_.start(std::move(block));
  if (stream_ != nullptr) {
    pw.stream_set_active(stream_, true);
  } else {
    pw.filter_set_active(filter_, true);
  }
}

bool CaptureStream::stop() {
  if (!gate_.stop()) return false;
  if (stream_ != nullptr) {
    pw.stream_set_active(stream_, false);
  } else {
    pw.filter_set_active(filter_, false);
  }
  return true;
}

void CaptureStream::onProcess(void* data) {
  auto* self = static_cast<CaptureStream*>(data);
  pw_stream* stream = self->rt_.stream.load(std::memory_order_acquire);
  pw_buffer* buffer = pw.stream_dequeue_buffer(stream);
  if (buffer == nullptr) return;
  self->deliver(*buffer->buffer, stream);
  pw.stream_queue_buffer(stream, buffer);
}

const CaptureCallback* CaptureStream::blockFor(const StreamGate::Passage& passage) const {
  // A link that is not yet known to come from the port we meant holds every chunk back.
  const CaptureCallback* block = passage.block();
  if (block == nullptr || !rt_.formatOk.load(std::memory_order_acquire) ||
      rt_.holds.load(std::memory_order_acquire) != 0) {
    return nullptr;
  }
  return block;
}

void CaptureStream::deliver(const spa_buffer& spa, pw_stream* stream) {
  const StreamGate::Passage passage(gate_);
  const CaptureCallback* block = blockFor(passage);
  if (block == nullptr || spa.n_datas != kCaptureChannels) return;
  // The frames that every plane holds.
  const float* planes[kCaptureChannels] = {};
  uint32_t bytes = UINT32_MAX;
  for (uint32_t n = 0; n < kCaptureChannels && bytes > 0; ++n) {
    uint32_t planeBytes = 0;
    planes[n] = planeSamples(spa.datas[n], planeBytes);
    bytes = std::min(bytes, planeBytes);
  }
  if (bytes < sizeof(float)) return;
  const CaptureChunk chunk{planes, bytes / sizeof(float), kCaptureChannels};
  if (CycleMix* mix = config_.mix.get()) {
    // When the driver started the cycle names it for every stream of ours alike (the
    // ticks count from each stream's own start).
    pw_time time{};
    pw.stream_get_time_n(stream, &time, sizeof(time));
    mix->add(config_.mixInput, static_cast<uint64_t>(time.now), chunk, *block);
  } else {
    (*block)(chunk);
  }
}

void CaptureStream::onFilterProcess(void* data, spa_io_position* position) {
  auto* self = static_cast<CaptureStream*>(data);
  // Every buffer that came in goes back, whether its audio is passed on or not.
  pw_buffer* buffers[kCaptureChannels] = {};
  const float* planes[kCaptureChannels] = {};
  uint32_t bytes = UINT32_MAX;
  bool any = false;
  for (uint32_t n = 0; n < kCaptureChannels; ++n) {
    buffers[n] = pw.filter_dequeue_buffer(self->ports_[n]);
    if (buffers[n] == nullptr || buffers[n]->buffer->n_datas < 1) continue;
    uint32_t planeBytes = 0;
    planes[n] = planeSamples(buffers[n]->buffer->datas[0], planeBytes);
    if (planes[n] == nullptr) continue;
    bytes = std::min(bytes, planeBytes);
    any = true;
  }
  if (any && position != nullptr) {
    // A cycle carries its duration's frames, whatever a chunk says: the buffer of a link
    // whose peer did not run in the cycle comes with the size of the whole buffer.
    const uint64_t cycleBytes = position->clock.duration * sizeof(float);
    self->deliver(planes, static_cast<uint32_t>(std::min<uint64_t>(bytes, cycleBytes)),
                  position->clock.nsec, position->clock.rate.denom);
  }
  for (uint32_t n = 0; n < kCaptureChannels; ++n) {
    if (buffers[n] != nullptr) pw.filter_queue_buffer(self->ports_[n], buffers[n]);
  }
}

void CaptureStream::deliver(const float* const* planes, uint32_t bytes, uint64_t cycle,
                            uint32_t rate) {
  // What a port without links contributes, for the longest cycle of the graph. Never
  // written: its pages stay the system's zero page.
  static float kSilence[8192];
  const StreamGate::Passage passage(gate_);
  const CaptureCallback* block = blockFor(passage);
  // At another rate than the capture's (the graph switched rates), the audio is left out:
  // a filter's ports have the graph's format and nothing to convert it.
  if (block == nullptr || rate != static_cast<uint32_t>(config_.rate) || bytes < sizeof(float)) {
    return;
  }
  const float* chunkPlanes[kCaptureChannels] = {};
  const size_t frames = std::min<size_t>(bytes / sizeof(float), std::size(kSilence));
  for (uint32_t n = 0; n < kCaptureChannels; ++n)
    chunkPlanes[n] = planes[n] != nullptr ? planes[n] : kSilence;
  const CaptureChunk chunk{chunkPlanes, frames, kCaptureChannels};
  if (CycleMix* mix = config_.mix.get()) {
    mix->add(config_.mixInput, cycle, chunk, *block);
  } else {
    (*block)(chunk);
  }
}

void CaptureStream::onStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state,
                                   const char* error) {
  static_cast<CaptureStream*>(data)->stateChanged(state, error);
}

void CaptureStream::onFilterStateChanged(void* data, pw_filter_state /*old*/, pw_filter_state state,
                                         const char* error) {
  // A filter's states are a stream's, by the same numbers.
  static_cast<CaptureStream*>(data)->stateChanged(static_cast<pw_stream_state>(state), error);
}

void CaptureStream::stateChanged(pw_stream_state state, const char* error) {
  state_ = state;
  if (state == PW_STREAM_STATE_ERROR) {
    logLine("capture " + config_.nodeName + ": stream error: " + (error ? error : "unknown"));
  }
  pw.thread_loop_signal(loop_, false);
}

void CaptureStream::onFilterParamChanged(void* data, void* port, uint32_t id,
                                         const spa_pod* param) {
  auto* self = static_cast<CaptureStream*>(data);
  if (port == nullptr || id != SPA_PARAM_Format) return;
  const uint32_t channel = *static_cast<const uint32_t*>(port);
  if (channel >= kCaptureChannels) return;
  spa_audio_info_dsp info{};
  uint32_t mediaType = 0;
  uint32_t mediaSubtype = 0;
  const bool ok =
      param == nullptr ||
      (spa_format_parse(param, &mediaType, &mediaSubtype) >= 0 &&
       mediaType == SPA_MEDIA_TYPE_audio && mediaSubtype == SPA_MEDIA_SUBTYPE_dsp &&
       spa_format_audio_dsp_parse(param, &info) >= 0 && info.format == SPA_AUDIO_FORMAT_DSP_F32);
  if (!ok) {
    logLine("capture " + self->config_.nodeName +
            ": a port got another format than 32-bit float mono; the stream's audio is left out");
  }
  // A port without a format (its links went) keeps no chunk back.
  self->portFormats_[channel] = ok;
  const bool all = std::all_of(std::begin(self->portFormats_), std::end(self->portFormats_),
                               [](bool portOk) { return portOk; });
  // What the capture's format says: the graph's planes at its rate.
  if (all && param != nullptr) {
    self->format_ =
        Format{SPA_AUDIO_FORMAT_F32P, static_cast<uint32_t>(self->config_.rate), kCaptureChannels};
  }
  self->rt_.formatOk.store(all, std::memory_order_release);
  pw.thread_loop_signal(self->loop_, false);
}

void CaptureStream::onControlInfo(void* data, uint32_t id, const pw_stream_control* control) {
  // The session manager restores a volume or mute that it once saved for a stream of this
  // name (WirePlumber 0.4 ignores "state.restore-props" set by the stream), and a user may
  // turn our stream down: either would change what the parent hears, so both are undone.
  auto* self = static_cast<CaptureStream*>(data);
  if (control == nullptr || control->n_values == 0) return;
  const float* values = control->values;
  const auto all = [&](float wanted) {
    return std::all_of(values, values + control->n_values, [&](float v) { return v == wanted; });
  };
  switch (id) {
    case SPA_PROP_volume:
    case SPA_PROP_channelVolumes: {
      if (all(1.0f)) return;
      float unity[SPA_AUDIO_MAX_CHANNELS];
      const uint32_t count = std::min<uint32_t>(control->n_values, SPA_AUDIO_MAX_CHANNELS);
      std::fill_n(unity, count, 1.0f);
      pw.stream_set_control(self->stream_, id, count, unity, 0);
      return;
    }
    case SPA_PROP_mute:
      if (all(0.0f)) return;
      {
        float off = 0.0f;
        pw.stream_set_control(self->stream_, id, 1, &off, 0);
      }
      return;
    default:
      return;
  }
}

void CaptureStream::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<CaptureStream*>(data);
  if (id != SPA_PARAM_Format) return;
  self->format_.reset();
  spa_audio_info_raw info{};
  uint32_t mediaType = 0;
  uint32_t mediaSubtype = 0;
  if (param != nullptr && spa_format_parse(param, &mediaType, &mediaSubtype) >= 0 &&
      mediaType == SPA_MEDIA_TYPE_audio && mediaSubtype == SPA_MEDIA_SUBTYPE_raw &&
      spa_format_audio_raw_parse(param, &info) >= 0) {
    self->format_ = Format{info.format, info.rate, info.channels};
  }
  const bool ok = self->format_ && self->format_->spaFormat == SPA_AUDIO_FORMAT_F32P &&
                  self->format_->channels == kCaptureChannels &&
                  self->format_->rate == static_cast<uint32_t>(self->config_.rate);
  if (param != nullptr && !ok) {
    logLine("capture " + self->config_.nodeName +
            ": the stream got another format than planar F32 stereo at " +
            rateText(self->config_.rate) + " Hz; its audio is left out");
  }
  self->rt_.formatOk.store(ok, std::memory_order_release);
  pw.thread_loop_signal(self->loop_, false);
}

}  // namespace vaskerel::pipewire
