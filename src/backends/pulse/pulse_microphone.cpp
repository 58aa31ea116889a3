// The PulseAudio backend's recordings of the default input.
//
// A recording has at most one record stream: on the default source while that is an input.
// At every event of the server or of a source we ask for the server info and then for the
// default source's info; the reply to the latest lookup decides the input (decideInput),
// and each recording moves its stream there, or removes it while there is none.
//
// Streams are made with PA_STREAM_DONT_MOVE: when its source goes away (a headset is
// unplugged), the server ends the stream instead of moving it to a fallback source, which
// is the default sink's monitor when no other input is left. That monitor carries what the
// applications play and is never recorded; a monitor of another sink that the user made
// the default is an input like any other.
#include "backends/pulse/pulse_server.h"
#include "messaging/log.h"
#include "platform/unicode.h"

namespace vaskerel::pulse {
namespace {

constexpr const char* kMicrophoneDescription = "Microphone";
// Mono float at 16 kHz whatever the source's own format: the server converts.
constexpr pa_sample_spec kMicrophoneFormat{
    .format = PA_SAMPLE_FLOAT32NE, .rate = 16000, .channels = 1};
// About 20 ms per read, and at most about a second held on both sides.
constexpr pa_usec_t kMicrophoneFragment = 20000;
constexpr pa_usec_t kMicrophoneQueue = 1000000;
// A hole in the stream reaches the block as silence, this much at a time.
constexpr size_t kSilenceFrames = 320;
constexpr float kSilence[kSilenceFrames] = {};

void deliver(const CaptureCallback& block, const float* samples, size_t frames) {
  const float* planes[1] = {samples};
  block(CaptureChunk{.planes = planes, .frames = frames, .channels = 1});
}

// The source as an input, or none when it is the monitor of the default sink.
std::optional<DefaultInput> inputOf(const pa_source_info& source, const std::string& defaultSink) {
  if (source.name == nullptr) return std::nullopt;
  if (source.monitor_of_sink != PA_INVALID_INDEX &&
      (source.monitor_of_sink_name == nullptr || defaultSink == source.monitor_of_sink_name)) {
    return std::nullopt;
  }
  const char* shown = source.description != nullptr && *source.description != '\0'
                          ? source.description
                          : source.name;
  return DefaultInput{.index = source.index,
                      .source = source.name,
                      .info = {.name = platform::validUTF8(shown),
                               .rate = source.sample_spec.rate,
                               .channels = source.sample_spec.channels,
                               .muted = source.mute != 0}};
}

}  // namespace

struct MicrophoneCallbacks {
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* data) {
    auto* self = static_cast<Server*>(data);
    if (info == nullptr || !self->owns(context)) return;
    const auto named = [](const char* name) { return std::string(name != nullptr ? name : ""); };
    self->defaultSinkName_ = named(info->default_sink_name);
    self->defaultSourceName_ = named(info->default_source_name);
    pa_operation* lookup =
        self->defaultSourceName_.empty()
            ? nullptr
            : pa_context_get_source_info_by_name(context, self->defaultSourceName_.c_str(),
                                                 &onDefaultSource, self);
    if (lookup != nullptr) {
      ++self->pendingSourceLookups_;
      pa_operation_unref(lookup);
    } else if (self->pendingSourceLookups_ == 0) {
      // No source: none. A lookup still pending decides so, finding its source not the default.
      self->decideInput(std::nullopt);
    }
  }

  static void onDefaultSource(pa_context* context, const pa_source_info* info, int eol,
                              void* data) {
    auto* self = static_cast<Server*>(data);
    if (!self->owns(context)) return;
    if (eol == 0 && info != nullptr) {
      self->lookedUp_ = inputOf(*info, self->defaultSinkName_);
      return;
    }
    // The lookup ended, or failed (the source is gone already); a later one decides.
    std::optional<DefaultInput> found = std::move(self->lookedUp_);
    self->lookedUp_.reset();
    if (--self->pendingSourceLookups_ > 0) return;
    if (found && found->source != self->defaultSourceName_) found.reset();
    self->decideInput(std::move(found));
  }

  static void onState(pa_stream* stream, void* data) {
    auto* entry = static_cast<MicrophoneEntry*>(data);
    Server& server = *entry->server;
    pa_threaded_mainloop_signal(server.loop_, 0);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
      const pa_sample_spec* got = pa_stream_get_sample_spec(stream);
      if (got != nullptr && got->format == kMicrophoneFormat.format &&
          got->rate == kMicrophoneFormat.rate && got->channels == kMicrophoneFormat.channels) {
        entry->wasReady = true;
        return;
      }
      logLine("PulseAudio: the microphone stream got a format we did not ask for; it is dropped");
      entry->wasReady = false;
    } else if (PA_STREAM_IS_GOOD(state)) {
      return;
    }
    // The stream is referenced while this callback runs, so it may go now.
    server.microphoneEnded(*entry);
  }

  static void onRead(pa_stream* stream, size_t /*bytes*/, void* data) {
    // On the loop thread with the loop's lock held: no allocation, no log, no other lock.
    const auto* entry = static_cast<const MicrophoneEntry*>(data);
    while (pa_stream_readable_size(stream) > 0) {
      const void* samples = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) return;
      if (entry->block && samples != nullptr) {
        deliver(*entry->block, static_cast<const float*>(samples), bytes / sizeof(float));
      } else if (entry->block) {
        // A hole is silence of that length.
        for (size_t left = bytes / sizeof(float); left > 0;) {
          const size_t frames = std::min(left, kSilenceFrames);
          deliver(*entry->block, kSilence, frames);
          left -= frames;
        }
      }
      pa_stream_drop(stream);
    }
  }
};

void Server::followDefaultSource() {
  if (!connected() || std::none_of(microphones_.begin(), microphones_.end(),
                                   [&](const auto& entry) { return alive(entry.second); })) {
    return;
  }
  pa_operation* info =
      pa_context_get_server_info(connection_->context, &MicrophoneCallbacks::onServerInfo, this);
  if (info != nullptr) pa_operation_unref(info);
}

void Server::decideInput(std::optional<DefaultInput> input) {
  ++inputDecisions_;
  const auto indexOf = [](const std::optional<DefaultInput>& of) {
    return of ? of->index : PA_INVALID_INDEX;
  };
  if (indexOf(input) != indexOf(defaultInput_)) {
    logLine(input ? "PulseAudio: the microphone records " + input->source
                  : std::string("PulseAudio: there is no microphone to record"));
  }
  defaultInput_ = std::move(input);
  for (auto& [id, entry] : microphones_) {
    if (alive(entry)) syncMicrophone(entry);
  }
  pa_threaded_mainloop_signal(loop_, 0);
}

void Server::syncMicrophone(MicrophoneEntry& entry) {
  const uint32_t wanted = defaultInput_ ? defaultInput_->index : PA_INVALID_INDEX;
  if (entry.stream != nullptr && entry.source != wanted) dropMicrophoneStream(entry);
  if (entry.stream == nullptr && defaultInput_ && entry.refused != wanted) {
    addMicrophoneStream(entry, *defaultInput_);
  }
  reportInput(entry);
}

bool Server::addMicrophoneStream(MicrophoneEntry& entry, const DefaultInput& input) {
  pa_context* context = connection_->context;
  pa_channel_map map;
  pa_channel_map_init_mono(&map);
  // The application's name stays the context's, which the desktop's indicator shows. No
  // media role: module-role-cork would pause the music for a "phone" stream.
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, entry.name.c_str());
  pa_stream* stream =
      pa_stream_new_with_proplist(context, entry.name.c_str(), &kMicrophoneFormat, &map, props);
  pa_proplist_free(props);
  if (stream == nullptr) {
    logLine(std::string("PulseAudio: cannot make a microphone stream: ") +
            pa_strerror(pa_context_errno(context)));
    entry.refused = input.index;
    return false;
  }
  pa_stream_set_state_callback(stream, &MicrophoneCallbacks::onState, &entry);
  pa_stream_set_read_callback(stream, &MicrophoneCallbacks::onRead, &entry);
  const pa_buffer_attr attr{
      .maxlength = static_cast<uint32_t>(pa_usec_to_bytes(kMicrophoneQueue, &kMicrophoneFormat)),
      .tlength = static_cast<uint32_t>(-1),
      .prebuf = static_cast<uint32_t>(-1),
      .minreq = static_cast<uint32_t>(-1),
      .fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kMicrophoneFragment, &kMicrophoneFormat))};
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream, input.source.c_str(), &attr, flags) < 0) {
    logLine("PulseAudio: cannot record " + input.source + ": " +
            pa_strerror(pa_context_errno(context)));
    releaseStream(stream);
    entry.refused = input.index;
    return false;
  }
  entry.stream = stream;
  entry.source = input.index;
  entry.wasReady = false;
  return true;
}

void Server::dropMicrophoneStream(MicrophoneEntry& entry) {
  if (entry.stream == nullptr) return;
  releaseStream(entry.stream);
  entry.stream = nullptr;
  entry.source = PA_INVALID_INDEX;
}

void Server::microphoneEnded(MicrophoneEntry& entry) {
  // Ended by the server: its source went away (the stream is not moved), or the server
  // refused it, which it would do again on the same source.
  const bool ran = entry.wasReady;
  if (!ran) {
    logLine("PulseAudio: the server refuses to record source " + std::to_string(entry.source) +
            " for the microphone");
    entry.refused = entry.source;
  }
  dropMicrophoneStream(entry);
  reportInput(entry);
  // The replies show the input that replaces it, if any.
  if (ran) followDefaultSource();
}

void Server::reportInput(MicrophoneEntry& entry) {
  std::optional<InputInfo> now;
  if (entry.stream != nullptr && defaultInput_ && defaultInput_->index == entry.source) {
    now = defaultInput_->info;
  }
  if (now == entry.input) return;
  entry.input = std::move(now);
  if (entry.changed) entry.changed();
}

void Server::rearmMicrophones(uint64_t generation) {
  if (microphones_.empty()) return;
  // Indices start again on a new server.
  for (auto& [id, entry] : microphones_) {
    entry.generation = generation;
    entry.refused = PA_INVALID_INDEX;
  }
  followDefaultSource();
}

void Server::dropMicrophoneStreams() {
  defaultInput_.reset();
  lookedUp_.reset();
  pendingSourceLookups_ = 0;  // dropping the connection cancels them
  defaultSourceName_.clear();
  defaultSinkName_.clear();
  for (auto& [id, entry] : microphones_) {
    dropMicrophoneStream(entry);
    reportInput(entry);
  }
}

AudioExpected<backends::OpenedMicrophone> Server::openMicrophone(const std::string& name,
                                                                 std::function<void()> changed) {
  uint64_t id = 0;
  const AudioStatus status = whenConnected([&](const LoopLock& lock) {
    const uint64_t generation = connection_->generation;
    id = nextMicrophone_++;
    MicrophoneEntry& entry = microphones_[id];
    entry.id = id;
    entry.generation = generation;
    entry.name = name.empty() ? kMicrophoneDescription : platform::validUTF8(name);
    entry.server = this;
    const uint64_t decided = inputDecisions_;
    followDefaultSource();
    const bool known = waitUntil(lock, kRoundTripDeadline, [&] {
      return !current(generation) || inputDecisions_ != decided;
    });
    // The stream that the decision made, if any, leaves the creating state next.
    waitUntil(lock, kRoundTripDeadline, [&] {
      return !current(generation) || entry.stream == nullptr ||
             pa_stream_get_state(entry.stream) != PA_STREAM_CREATING;
    });
    if (!current(generation) || !known) {
      dropMicrophoneStream(entry);
      microphones_.erase(id);
      return current(generation) ? kAudioNotReady : kAudioNotRunning;
    }
    entry.changed = std::move(changed);
    return kAudioOK;
  });
  if (status != kAudioOK) {
    return errorFor(status,
                    status == kAudioNotReady
                        ? "PulseAudio: the server did not name its default source within 2 s"
                        : "");
  }
  return backends::OpenedMicrophone{.id = id, .rate = kMicrophoneFormat.rate};
}

AudioStatus Server::startMicrophone(uint64_t id, CaptureCallback block) {
  // The read callback finds the block in the entry.
  return startBlock(microphones_, id, std::move(block), [](MicrophoneEntry& /*entry*/) {});
}

AudioStatus Server::stopMicrophone(uint64_t id) {
  return stopAndRelease(microphones_, id);
}

std::optional<InputInfo> Server::microphoneInput(uint64_t id) {
  std::optional<InputInfo> input;
  releasing([&](const LoopLock& /*lock*/) {
    const auto it = microphones_.find(id);
    if (it != microphones_.end() && alive(it->second)) input = it->second.input;
  });
  return input;
}

void Server::closeMicrophone(uint64_t id) {
  std::shared_ptr<const CaptureCallback> released;
  std::function<void()> changed;
  releasing([&](const LoopLock& /*lock*/) {
    const auto it = microphones_.find(id);
    if (it == microphones_.end()) return;
    released = std::move(it->second.block);
    changed = std::move(it->second.changed);
    dropMicrophoneStream(it->second);
    microphones_.erase(it);
  });
  // What they hold is released outside the loop's lock.
  released.reset();
  changed = nullptr;
}

}  // namespace vaskerel::pulse
