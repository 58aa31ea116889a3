// The PulseAudio backend's captures: their record streams, the mix that their block
// receives, and the capture calls (open, start, stop, retarget, close).
#include "backends/pulse/pulse_server.h"
#include "messaging/log.h"
#include "platform/unicode.h"

namespace vaskerel::pulse {

struct InputCallbacks {
  static void onState(pa_stream* stream, void* data) {
    auto* input = static_cast<Input*>(data);
    CaptureEntry& entry = *input->capture;
    pa_threaded_mainloop_signal(entry.loop, 0);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
      // What the server gives is what we asked for, or nothing reaches the block.
      const pa_sample_spec* got = pa_stream_get_sample_spec(stream);
      if (got != nullptr && got->format == PA_SAMPLE_FLOAT32NE && got->rate == entry.rate &&
          got->channels == kCaptureChannels) {
        input->wasReady = true;
        entry.refusals.erase(input->sinkInput);
        if (!input->confirmed) entry.server->requestConfirmation(*input);
        return;
      }
      logLine("PulseAudio: a capture stream got a format we did not ask for; it is dropped");
      entry.refusals[input->sinkInput] = kMaxRefusals;
    } else if (PA_STREAM_IS_GOOD(state)) {
      return;
    }
    // The stream is referenced while this callback runs, so it may go now.
    entry.server->inputEnded(*input);
  }

  static void onRead(pa_stream* stream, size_t /*bytes*/, void* data) {
    // On the loop thread with the loop's lock held: no allocation, no log, no other lock.
    auto* input = static_cast<Input*>(data);
    constexpr size_t kFrameBytes = kCaptureChannels * sizeof(float);
    while (pa_stream_readable_size(stream) > 0) {
      const void* samples = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) return;
      // A hole is silence of that length.
      CaptureEntry& entry = *input->capture;
      if (input->confirmed) {
        entry.mix->add(input->sinkInput, static_cast<const float*>(samples), bytes / kFrameBytes,
                       entry.block.get());
      } else {
        input->hold(static_cast<const float*>(samples), bytes / kFrameBytes);
      }
      pa_stream_drop(stream);
    }
  }

  // A stream of a closing capture: wakes the close once the server removed it.
  static void onRemovalState(pa_stream* /*stream*/, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
};

bool Server::addInput(CaptureEntry& entry, uint32_t sinkInput, const char* device,
                      uint32_t client) {
  pa_context* context = connection_->context;
  const pa_sample_spec sampleFormat{.format = PA_SAMPLE_FLOAT32NE,
                                    .rate = entry.rate,
                                    .channels = static_cast<uint8_t>(kCaptureChannels)};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, entry.name.c_str());
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  pa_stream* stream =
      pa_stream_new_with_proplist(context, entry.name.c_str(), &sampleFormat, &map, props);
  pa_proplist_free(props);
  if (stream == nullptr) {
    logLine(std::string("PulseAudio: cannot make a capture stream: ") +
            pa_strerror(pa_context_errno(context)));
    return false;
  }
  // The server picks the monitor of the sink that the sink input plays on.
  if (sinkInput != PA_INVALID_INDEX && pa_stream_set_monitor_stream(stream, sinkInput) < 0) {
    pa_stream_unref(stream);
    return false;
  }
  auto input = std::make_unique<Input>();
  input->capture = &entry;
  input->stream = stream;
  input->sinkInput = sinkInput;
  input->client = client;
  // A monitor holds what is played, whoever plays it; a sink input's stream waits until the
  // server shows whose the sink input it is attached to is.
  input->confirmed = sinkInput == PA_INVALID_INDEX;
  if (!input->confirmed) input->held.assign(entry.rate / kHoldDivisor * kCaptureChannels, 0.0f);
  pa_stream_set_state_callback(stream, &InputCallbacks::onState, input.get());
  pa_stream_set_read_callback(stream, &InputCallbacks::onRead, input.get());
  const pa_buffer_attr attr{.maxlength = kMaxQueuedBytes,
                            .tlength = static_cast<uint32_t>(-1),
                            .prebuf = static_cast<uint32_t>(-1),
                            .minreq = static_cast<uint32_t>(-1),
                            .fragsize = kFragmentBytes};
  if (pa_stream_connect_record(stream, device, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    logLine("PulseAudio: cannot record " +
            (device != nullptr ? std::string(device) : "sink input " + std::to_string(sinkInput)) +
            ": " + pa_strerror(pa_context_errno(context)));
    releaseStream(stream);
    return false;
  }
  entry.inputs.emplace(sinkInput, std::move(input));
  entry.mix->join(sinkInput);
  return true;
}

void Server::dropInput(CaptureEntry& entry, uint32_t sinkInput) {
  const auto found = entry.inputs.find(sinkInput);
  if (found == entry.inputs.end()) return;
  releaseStream(found->second->stream);
  entry.inputs.erase(found);
  entry.mix->leave(sinkInput, entry.block.get());
}

void Server::dropInputs(CaptureEntry& entry) {
  while (!entry.inputs.empty())
    dropInput(entry, entry.inputs.begin()->first);
}

void Server::inputEnded(Input& input) {
  // Failed or ended on the server's side: a sink input that moves to another sink ends the
  // streams attached to it, and one that goes away ends them for good.
  CaptureEntry& entry = *input.capture;
  const uint32_t sinkInput = input.sinkInput;
  const uint32_t client = input.client;
  const bool ran = input.wasReady;
  if (!ran && ++entry.refusals[sinkInput] == kMaxRefusals) {
    logLine("PulseAudio: the server refuses to record sink input " + std::to_string(sinkInput) +
            "; it is left alone");
  }
  dropInput(entry, sinkInput);
  if (const auto refused = entry.refusals.find(sinkInput);
      refused != entry.refusals.end() && refused->second >= kMaxRefusals) {
    return;
  }
  if (sinkInput == PA_INVALID_INDEX) {
    followDefaultSink();
  } else if (ran && alive(entry) && entry.clients.contains(client) &&
             addInput(entry, sinkInput, nullptr, client)) {
    // Most likely moved to another sink, which renders it at once: attached again without
    // waiting for the server's word on whose it is, which comes before any of its audio
    // passes. A sink input that went away fails the new stream.
  } else {
    followSinkInput(sinkInput);
  }
}

AudioExpected<backends::OpenedCapture> Server::openCapture(const CaptureTarget& target) {
  uint64_t id = 0;
  uint32_t rate = 0;
  std::string detail;
  const AudioStatus status = whenConnected(
      [&](const LoopLock& lock) { return makeCapture(lock, target, id, rate, detail); });
  if (status != kAudioOK) return errorFor(status, std::move(detail));
  return backends::OpenedCapture{
      .id = id, .requested = {.rate = static_cast<double>(rate), .channels = kCaptureChannels}};
}

AudioStatus Server::makeCapture(const LoopLock& lock, const CaptureTarget& target, uint64_t& id,
                                uint32_t& rate, std::string& detail) {
  const uint64_t generation = connection_->generation;
  std::map<uint32_t, int32_t> clients;
  if (const AudioStatus status = resolveClients(lock, target.processes, clients)) return status;
  // At the default sink's rate: the server then only converts samples there.
  DefaultSink sink;
  if (const AudioStatus status = readDefaultSink(lock, sink, detail)) return status;

  id = nextCapture_++;
  CaptureEntry& entry = captures_[id];
  entry.id = id;
  entry.generation = generation;
  entry.global = target.processes.empty();
  entry.name = target.name.empty() ? kCaptureDescription : platform::validUTF8(target.name);
  entry.rate = rate = sink.rate;
  entry.clients = std::move(clients);
  entry.server = this;
  entry.loop = loop_;
  entry.mix =
      std::make_unique<StreamMix>(kCaptureChannels, kMixFrames, sink.rate / kMaxSkewDivisor);
  // A capture that is not made leaves nothing behind.
  const auto discard = [&](AudioStatus status, std::string why) {
    if (const auto made = captures_.find(id); made != captures_.end()) {
      dropInputs(made->second);
      captures_.erase(made);
    }
    detail = std::move(why);
    return status;
  };
  const std::string refused = "PulseAudio: the server refused to record " + sink.monitor;
  if (entry.global) {
    if (!addInput(entry, PA_INVALID_INDEX, sink.monitor.c_str())) {
      return discard(kAudioFailed, "PulseAudio: cannot record " + sink.monitor);
    }
  } else {
    holdSinkLatencies();
    awaitShortSinks(lock);
    if (!current(generation)) return discard(kAudioNotRunning, "");
    if (const AudioStatus status = addPlaying(lock, id, captures_.at(id).clients)) {
      return discard(status, status == kAudioNotReady
                                 ? "PulseAudio: the server did not list its sink inputs within 2 s"
                                 : "");
    }
  }
  settleInputs(lock, id);
  if (!current(generation)) return discard(kAudioNotRunning, "");
  CaptureEntry& made = captures_.at(id);
  if (made.global && made.inputs.empty()) {
    logLine(refused);
    return discard(kAudioFailed, refused);
  }
  return kAudioOK;
}

AudioStatus Server::addPlaying(const LoopLock& lock, uint64_t id,
                               const std::map<uint32_t, int32_t>& clients) {
  const uint64_t generation = connection_->generation;
  // The sink inputs the processes play on now; those they open later follow by notice.
  std::vector<OwnedSinkInput> playing;
  const bool listed = listSinkInputs(lock, clients, playing);
  if (!current(generation)) return kAudioNotRunning;
  if (!listed) return kAudioNotReady;
  const auto it = captures_.find(id);
  if (it == captures_.end()) return kAudioIllegal;
  // Who the clients are was read under this same lock a moment ago; a sink input that
  // went since fails its stream and is skipped.
  for (const auto& [sinkInput, client] : playing) {
    if (!it->second.inputs.contains(sinkInput)) addInput(it->second, sinkInput, nullptr, client);
  }
  return kAudioOK;
}

void Server::settleInputs(const LoopLock& lock, uint64_t id) {
  // The entry may go while we wait (the server went away): look it up each time.
  waitUntil(lock, kRoundTripDeadline, [&] {
    const auto it = captures_.find(id);
    if (!connected() || it == captures_.end()) return true;
    return std::none_of(it->second.inputs.begin(), it->second.inputs.end(), [](const auto& input) {
      return pa_stream_get_state(input.second->stream) == PA_STREAM_CREATING;
    });
  });
}

AudioStatus Server::startCapture(uint64_t id, CaptureCallback block) {
  // The read callbacks find the block in the entry.
  return startBlock(captures_, id, std::move(block), [](CaptureEntry& /*entry*/) {});
}

AudioStatus Server::stopCapture(uint64_t id) {
  return stopAndRelease(captures_, id);
}

AudioStatus Server::retargetCapture(uint64_t id, const std::vector<uint64_t>& processes) {
  return whenConnected([&](const LoopLock& lock) {
    if (const AudioStatus status = checkRetarget(captures_, id, processes)) return status;
    const uint64_t generation = connection_->generation;
    std::map<uint32_t, int32_t> clients;
    if (const AudioStatus status = resolveClients(lock, processes, clients)) return status;
    // The clients that join get their streams before those of the clients that leave go;
    // the streams of a client in both sets stay as they are.
    std::map<uint32_t, int32_t> joining;
    // A close from another thread may take the entry while we wait for the server.
    if (!captures_.contains(id)) return kAudioIllegal;
    {
      CaptureEntry& entry = captures_.at(id);
      for (const auto& [client, pid] : clients) {
        const auto known = entry.clients.find(client);
        if (known == entry.clients.end() || known->second != pid) joining.emplace(client, pid);
      }
      entry.clients.insert(joining.begin(), joining.end());
    }
    if (!joining.empty()) {
      if (const AudioStatus status = addPlaying(lock, id, joining)) return status;
      settleInputs(lock, id);
      if (!current(generation)) return kAudioNotRunning;
      if (!captures_.contains(id)) return kAudioIllegal;
    }
    CaptureEntry& entry = captures_.at(id);
    entry.clients = std::move(clients);
    std::vector<uint32_t> leaving;
    for (const auto& [sinkInput, input] : entry.inputs) {
      if (!entry.clients.contains(input->client)) leaving.push_back(sinkInput);
    }
    for (const uint32_t sinkInput : leaving)
      dropInput(entry, sinkInput);
    return kAudioOK;
  });
}

bool Server::removeInputs(const LoopLock& lock, CaptureEntry& entry) {
  const uint64_t generation = entry.generation;
  // The server confirms each removal: a stream turns terminated once it replied.
  std::vector<pa_stream*> streams;
  bool asked = true;
  for (auto& [sinkInput, input] : entry.inputs) {
    pa_stream* stream = input->stream;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, &InputCallbacks::onRemovalState, loop_);
    pa_stream_ref(stream);
    streams.push_back(stream);
    asked = pa_stream_disconnect(stream) == 0 && asked;
  }
  // Nothing of it is followed any more while we wait.
  entry.clients.clear();
  entry.global = false;
  const auto all = [&](auto predicate) {
    return std::all_of(streams.begin(), streams.end(), predicate);
  };
  const bool gone = asked && waitUntil(lock, kRoundTripDeadline, [&] {
                      return !current(generation) || all([](pa_stream* stream) {
                        return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
                      });
                    });
  const bool removed = gone && current(generation) && all([](pa_stream* stream) {
                         return pa_stream_get_state(stream) == PA_STREAM_TERMINATED;
                       });
  for (pa_stream* stream : streams)
    pa_stream_unref(stream);
  return removed;
}

AudioCapture::Closed Server::closeCapture(uint64_t id) {
  std::shared_ptr<const CaptureCallback> released;
  AudioCapture::Closed closed{kAudioNotRunning, false};
  releasing([&](const LoopLock& lock) {
    const auto it = captures_.find(id);
    if (it == captures_.end()) return;
    released = std::move(it->second.block);
    const bool wasAlive = alive(it->second);
    const bool removed = wasAlive && removeInputs(lock, it->second);
    // Waiting ran the loop: look the capture up again.
    if (const auto again = captures_.find(id); again != captures_.end()) {
      dropInputs(again->second);
      captures_.erase(again);
    }
    if (!wasAlive) return;
    if (!capturesProcesses()) dropHolders();
    if (removed) {
      closed = {kAudioOK, true};
    } else if (connected()) {
      closed.status = kAudioNotReady;
    }
  });
  released.reset();
  return closed;
}

}  // namespace vaskerel::pulse
