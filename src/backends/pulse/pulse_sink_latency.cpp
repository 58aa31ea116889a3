// The corked record streams that keep each sink's latency low while processes are captured:
// a sink input that moves to another sink is rendered there before our stream on it is
// attached again, and at a low latency little of it is lost. pipewire-pulse keeps our
// streams attached through a move and needs none.
//
// A sink that no client asked for a latency renders long blocks (up to 2 s) ahead. When
// the hold takes effect at the end of such a block, the server's first short renders pass
// the sink's whole mix, once, to streams attached to single sink inputs meanwhile: a few
// milliseconds of every application on the sink. So sink inputs get their streams only
// once every sink renders short blocks.
#include "backends/pulse/pulse_server.h"

namespace vaskerel::pulse {

struct ShortCheck {
  Server* server = nullptr;
  bool allShort = true;
};

struct HolderCallbacks {
  static void onSink(pa_context* context, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<Server*>(data);
    if (eol != 0 || info == nullptr || !self->owns(context)) return;
    if (self->capturesProcesses() && !self->holders_.contains(info->index)) self->addHolder(*info);
  }
  // Ended on the server's side: forgotten.
  static void onState(pa_stream* stream, void* data) {
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
    auto* self = static_cast<Server*>(data);
    const auto found = std::find_if(self->holders_.begin(), self->holders_.end(),
                                    [&](const auto& holder) { return holder.second == stream; });
    if (found != self->holders_.end()) self->dropHolder(found->first);
  }
  // One sink of a check that every sink renders short blocks under a ready hold.
  static void onSinkToCheck(pa_context* context, const pa_sink_info* info, int eol, void* data) {
    auto* check = static_cast<ShortCheck*>(data);
    Server& self = *check->server;
    if (eol != 0 || info == nullptr || !self.owns(context)) return;
    // A suspended sink starts again at the held latency; one of fixed latency never
    // renders long blocks on request.
    if (info->state == PA_SINK_SUSPENDED || (info->flags & PA_SINK_DYNAMIC_LATENCY) == 0) return;
    const auto holder = self.holders_.find(info->index);
    if (holder == self.holders_.end() || pa_stream_get_state(holder->second) != PA_STREAM_READY ||
        info->latency > kShortSinkLatency) {
      check->allShort = false;
    }
  }
  // Corked, it is sent nothing; should anything come, it is thrown away unread.
  static void onRead(pa_stream* stream, size_t /*bytes*/, void* /*data*/) {
    const void* samples = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &samples, &bytes) == 0 &&
           bytes > 0) {
      pa_stream_drop(stream);
    }
  }
};

bool Server::capturesProcesses() const {
  return std::any_of(captures_.begin(), captures_.end(), [&](const auto& entry) {
    return !entry.second.global && alive(entry.second);
  });
}

void Server::holdSinkLatencies() {
  if (!connected() || connection_->onPipeWire || !capturesProcesses()) return;
  pa_operation* operation =
      pa_context_get_sink_info_list(connection_->context, &HolderCallbacks::onSink, this);
  if (operation != nullptr) pa_operation_unref(operation);
}

void Server::awaitShortSinks(const LoopLock& lock) {
  if (!connected() || connection_->onPipeWire) return;
  const uint64_t generation = connection_->generation;
  const auto deadline = Clock::now() + kShortSinkDeadline;
  // Two readings in a row, a poll apart: a block that was about to end at the first has
  // ended by the second.
  int shortReadings = 0;
  while (Clock::now() < deadline) {
    ShortCheck check{this};
    const bool read =
        finish(lock, pa_context_get_sink_info_list(connection_->context,
                                                   &HolderCallbacks::onSinkToCheck, &check));
    if (!current(generation) || !read) return;
    shortReadings = check.allShort ? shortReadings + 1 : 0;
    if (shortReadings == 2) return;
    waitUntil(lock, kShortSinkPoll, [] { return false; });
  }
  logLine(
      "PulseAudio: a sink still renders long blocks after 2.5 s; its sink inputs are recorded "
      "anyway");
}

void Server::addHolder(const pa_sink_info& sink) {
  if (sink.monitor_source_name == nullptr) return;
  pa_context* context = connection_->context;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Capture latency");
  // In the sink's own format, so that the server converts nothing for it.
  pa_stream* stream = pa_stream_new_with_proplist(context, "Capture latency", &sink.sample_spec,
                                                  &sink.channel_map, props);
  pa_proplist_free(props);
  if (stream == nullptr) return;
  pa_stream_set_state_callback(stream, &HolderCallbacks::onState, this);
  pa_stream_set_read_callback(stream, &HolderCallbacks::onRead, nullptr);
  const auto fragment =
      static_cast<uint32_t>(pa_usec_to_bytes(kHeldSinkLatency, &sink.sample_spec));
  const pa_buffer_attr attr{.maxlength = static_cast<uint32_t>(-1),
                            .tlength = static_cast<uint32_t>(-1),
                            .prebuf = static_cast<uint32_t>(-1),
                            .minreq = static_cast<uint32_t>(-1),
                            .fragsize = fragment};
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                     PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
  if (pa_stream_connect_record(stream, sink.monitor_source_name, &attr, flags) < 0) {
    releaseStream(stream);
    return;
  }
  holders_.emplace(sink.index, stream);
}

void Server::dropHolder(uint32_t sink) {
  const auto found = holders_.find(sink);
  if (found == holders_.end()) return;
  pa_stream* stream = found->second;
  holders_.erase(found);
  releaseStream(stream);
}

void Server::dropHolders() {
  while (!holders_.empty())
    dropHolder(holders_.begin()->first);
}

}  // namespace vaskerel::pulse
