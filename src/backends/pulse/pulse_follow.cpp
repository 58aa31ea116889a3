// How the PulseAudio backend follows the server while captures run: streams attached to the
// sink inputs that captured clients open or move, the checks of whose a sink input is before
// its audio passes, and global captures that follow the default sink.
//
// Nothing here waits on the loop thread: the replies come as callbacks. Dropping the
// connection cancels what is still pending, and the server outlives its connections.
#include <cstring>

#include "backends/pulse/pulse_server.h"
#include "messaging/log.h"

namespace vaskerel::pulse {

struct FollowCallbacks {
  // A sink input that appeared or moved: gone already when the server has no info.
  static void onSinkInputToFollow(pa_context* context, const pa_sink_input_info* info, int eol,
                                  void* data) {
    auto* self = static_cast<Server*>(data);
    if (eol != 0 || info == nullptr || info->client == PA_INVALID_INDEX) return;
    if (self->owns(context)) self->sinkInputToFollow(*info);
  }
  static void onClientToAttach(pa_context* context, const pa_client_info* info, int eol,
                               void* data) {
    auto* self = static_cast<Server*>(data);
    if (eol != 0 || info == nullptr) return;
    if (self->owns(context)) self->attachWaiting(*info);
  }
  // Gone: its streams end, or have ended.
  static void onSinkInputToConfirm(pa_context* context, const pa_sink_input_info* info, int eol,
                                   void* data) {
    auto* self = static_cast<Server*>(data);
    if (eol != 0 || info == nullptr) return;
    if (self->owns(context)) self->confirmSinkInput(*info);
  }
  static void onClientToConfirm(pa_context* context, const pa_client_info* info, int eol,
                                void* data) {
    auto* self = static_cast<Server*>(data);
    if (eol != 0 || info == nullptr) return;
    if (self->owns(context)) self->confirmClient(*info);
  }
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* data) {
    if (info == nullptr || info->default_sink_name == nullptr) return;
    pa_operation* sink =
        pa_context_get_sink_info_by_name(context, info->default_sink_name, &onDefaultSink, data);
    if (sink != nullptr) pa_operation_unref(sink);
  }
  static void onDefaultSink(pa_context* context, const pa_sink_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr || info->monitor_source_name == nullptr) return;
    auto* self = static_cast<Server*>(data);
    if (self->owns(context)) self->armGlobalCaptures(info->monitor_source_name);
  }
};

void Server::followSinkInput(uint32_t sinkInput) {
  if (!connected()) return;
  const uint64_t generation = connection_->generation;
  if (std::none_of(captures_.begin(), captures_.end(), [&](const auto& entry) {
        return !entry.second.global && entry.second.generation == generation;
      })) {
    return;
  }
  pa_operation* operation = pa_context_get_sink_input_info(
      connection_->context, sinkInput, &FollowCallbacks::onSinkInputToFollow, this);
  if (operation != nullptr) pa_operation_unref(operation);
}

void Server::sinkInputToFollow(const pa_sink_input_info& info) {
  const uint32_t client = info.client;
  const bool wanted = std::any_of(captures_.begin(), captures_.end(), [&](const auto& entry) {
    return alive(entry.second) && entry.second.clients.contains(client) &&
           !entry.second.inputs.contains(info.index);
  });
  if (!wanted) return;
  // Whose it is gets checked now, at the moment of attaching. A lookup that finds the
  // sink input already taken by an earlier one does nothing.
  pendingAttach_[client].insert(info.index);
  pa_operation* lookup = pa_context_get_client_info(connection_->context, client,
                                                    &FollowCallbacks::onClientToAttach, this);
  if (lookup != nullptr) {
    pa_operation_unref(lookup);
  } else {
    pendingAttach_.erase(client);
  }
}

void Server::attachWaiting(const pa_client_info& client) {
  const auto waiting = pendingAttach_.find(client.index);
  if (waiting == pendingAttach_.end()) return;
  const std::set<uint32_t> sinkInputs = std::move(waiting->second);
  pendingAttach_.erase(waiting);
  const auto pid = clientPid(client);
  for (auto& [id, entry] : captures_) {
    if (!alive(entry)) continue;
    const auto owner = entry.clients.find(client.index);
    if (owner == entry.clients.end()) continue;
    if (!pid || *pid != owner->second) {
      logLine("PulseAudio: client " + std::to_string(client.index) +
              " is no longer the process we capture; its streams are left alone");
      continue;
    }
    for (const uint32_t sinkInput : sinkInputs) {
      if (!entry.inputs.contains(sinkInput)) addInput(entry, sinkInput, nullptr, client.index);
    }
  }
}

void Server::requestConfirmation(const Input& input) {
  // A reply that comes while the stream still runs is about the sink input it is attached
  // to: the server would have ended the stream before it replied about a newer one.
  pa_operation* operation = pa_context_get_sink_input_info(
      connection_->context, input.sinkInput, &FollowCallbacks::onSinkInputToConfirm, this);
  if (operation != nullptr) pa_operation_unref(operation);
}

void Server::confirmSinkInput(const pa_sink_input_info& info) {
  bool ask = false;
  for (auto& [id, entry] : captures_) {
    if (!alive(entry)) continue;
    const auto found = entry.inputs.find(info.index);
    if (found == entry.inputs.end()) continue;
    Input& input = *found->second;
    if (input.confirmed || !input.wasReady || input.ownerSeen) continue;
    if (info.client != input.client || !entry.clients.contains(info.client)) {
      logLine("PulseAudio: sink input " + std::to_string(info.index) +
              " is no longer a stream of client " + std::to_string(input.client) +
              "; its stream is removed unheard");
      dropInput(entry, info.index);
      continue;
    }
    input.ownerSeen = true;
    ask = true;
  }
  if (!ask) return;
  pa_operation* operation = pa_context_get_client_info(connection_->context, info.client,
                                                       &FollowCallbacks::onClientToConfirm, this);
  if (operation != nullptr) pa_operation_unref(operation);
}

void Server::confirmClient(const pa_client_info& client) {
  const auto pid = clientPid(client);
  for (auto& [id, entry] : captures_) {
    if (!alive(entry)) continue;
    const auto owner = entry.clients.find(client.index);
    if (owner == entry.clients.end()) continue;
    std::vector<uint32_t> strangers;
    for (auto& [sinkInput, input] : entry.inputs) {
      if (input->client != client.index || input->confirmed || !input->ownerSeen) continue;
      if (!pid || *pid != owner->second) {
        strangers.push_back(sinkInput);
        continue;
      }
      input->confirmed = true;
      if (input->heldFrames > 0) {
        entry.mix->add(sinkInput, input->held.data(), input->heldFrames, entry.block.get());
      }
      input->heldFrames = 0;
      std::vector<float>().swap(input->held);
    }
    for (const uint32_t sinkInput : strangers) {
      logLine("PulseAudio: client " + std::to_string(client.index) +
              " is no longer the process we capture; its stream is removed unheard");
      dropInput(entry, sinkInput);
    }
  }
}

void Server::followDefaultSink() {
  if (!connected()) return;
  const uint64_t generation = connection_->generation;
  if (std::none_of(captures_.begin(), captures_.end(), [&](const auto& entry) {
        return entry.second.global && entry.second.generation == generation;
      })) {
    return;
  }
  pa_operation* server =
      pa_context_get_server_info(connection_->context, &FollowCallbacks::onServerInfo, this);
  if (server != nullptr) pa_operation_unref(server);
}

void Server::armGlobalCaptures(const char* monitor) {
  pa_context* context = connection_->context;
  for (auto& [id, entry] : captures_) {
    if (!entry.global || !alive(entry)) continue;
    const auto input = entry.inputs.find(PA_INVALID_INDEX);
    if (input == entry.inputs.end()) {
      logLine("PulseAudio: global capture " + std::to_string(id) + " records " + monitor);
      addInput(entry, PA_INVALID_INDEX, monitor);
      continue;
    }
    pa_stream* stream = input->second->stream;
    if (pa_stream_get_state(stream) != PA_STREAM_READY) continue;
    const char* device = pa_stream_get_device_name(stream);
    if (device != nullptr && std::strcmp(device, monitor) == 0) continue;
    logLine("PulseAudio: global capture " + std::to_string(id) + " follows the default sink to " +
            monitor);
    pa_operation* move = pa_context_move_source_output_by_name(context, pa_stream_get_index(stream),
                                                               monitor, nullptr, nullptr);
    if (move != nullptr) pa_operation_unref(move);
  }
}

}  // namespace vaskerel::pulse
