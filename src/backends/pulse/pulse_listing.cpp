// What the PulseAudio backend reads from the server's lists: its clients and who they are,
// the sink inputs they play on, and the default sink.
#include <unistd.h>

#include <cstring>

#include "backends/common/process_id.h"
#include "backends/pulse/pulse_server.h"
#include "messaging/log.h"
#include "platform/unicode.h"

namespace vaskerel::pulse {

// What processes() collects from three lists of the server.
struct Listing {
  struct Client {
    uint32_t index = 0;
    int32_t pid = 0;
    std::string appId;
  };
  std::vector<Client> clients;
  std::set<uint32_t> playing;    // clients with a running playback stream
  std::set<uint32_t> recording;  // clients with a running capture stream
  Server* server = nullptr;
  bool refused = false;  // the server replied to a listing with an error
};

// One lookup of a client's pid.
struct PidLookup {
  Server* server;
  std::optional<int32_t> pid;
};

// The sink inputs of a set of clients.
struct Playing {
  const std::map<uint32_t, int32_t>* clients;
  std::vector<Server::OwnedSinkInput>* sinkInputs;
};

// The callbacks of the listings above, one entry of a list at a time.
struct ListingCallbacks {
  static void onClient(pa_context* /*context*/, const pa_client_info* info, int eol, void* data) {
    auto* listing = static_cast<Listing*>(data);
    if (eol < 0) listing->refused = true;
    if (eol != 0 || info == nullptr) return;
    const auto pid = listing->server->clientPid(*info);
    if (!pid) return;
    const char* appId = pa_proplist_gets(info->proplist, "application.flatpak.id");
    if (appId == nullptr) appId = pa_proplist_gets(info->proplist, "pipewire.access.portal.app_id");
    listing->clients.push_back({info->index, *pid, appId != nullptr ? appId : ""});
  }
  static void onPlayback(pa_context* /*context*/, const pa_sink_input_info* info, int eol,
                         void* data) {
    auto* listing = static_cast<Listing*>(data);
    if (eol < 0) listing->refused = true;
    if (eol != 0 || info == nullptr || info->corked != 0) return;
    if (info->client != PA_INVALID_INDEX) listing->playing.insert(info->client);
  }
  static void onRecording(pa_context* /*context*/, const pa_source_output_info* info, int eol,
                          void* data) {
    auto* listing = static_cast<Listing*>(data);
    if (eol < 0) listing->refused = true;
    if (eol != 0 || info == nullptr || info->corked != 0) return;
    if (info->client != PA_INVALID_INDEX) listing->recording.insert(info->client);
  }
  static void onClientPid(pa_context* /*context*/, const pa_client_info* info, int eol,
                          void* data) {
    if (eol != 0 || info == nullptr) return;
    auto* lookup = static_cast<PidLookup*>(data);
    lookup->pid = lookup->server->clientPid(*info);
  }
  static void onPlaying(pa_context* /*context*/, const pa_sink_input_info* info, int eol,
                        void* data) {
    if (eol != 0 || info == nullptr) return;
    auto* playing = static_cast<Playing*>(data);
    if (playing->clients->contains(info->client))
      playing->sinkInputs->push_back({info->index, info->client});
  }
  static void onServerInfo(pa_context* /*context*/, const pa_server_info* info, void* data) {
    if (info == nullptr) return;
    auto* sink = static_cast<Server::DefaultSink*>(data);
    if (info->default_sink_name != nullptr) sink->name = info->default_sink_name;
    sink->onPipeWire =
        info->server_name != nullptr && std::strstr(info->server_name, "PipeWire") != nullptr;
  }
  static void onDefaultSink(pa_context* /*context*/, const pa_sink_info* info, int eol,
                            void* data) {
    if (eol != 0 || info == nullptr) return;
    auto* sink = static_cast<Server::DefaultSink*>(data);
    if (info->monitor_source_name != nullptr) sink->monitor = info->monitor_source_name;
    sink->rate = info->sample_spec.rate;
  }
};

std::optional<int32_t> Server::clientPid(const pa_client_info& client) {
  // The pid is only the client's word: take it once /proc shows that process running the
  // binary it names. That never names us.
  const auto reported =
      platform::parsePid(pa_proplist_gets(client.proplist, PA_PROP_APPLICATION_PROCESS_ID));
  const char* binary = pa_proplist_gets(client.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  if (!reported || binary == nullptr) return std::nullopt;
  return platform::resolveReportedPid(processTable_, *reported, binary, ::getpid());
}

AudioExpected<std::vector<ServerProcess>> Server::processes() {
  Listing listing;
  listing.server = this;
  std::vector<ServerProcess> list;
  const AudioStatus status = whenConnected([&](const LoopLock& lock) {
    pa_context* context = connection_->context;
    const uint64_t generation = connection_->generation;
    pa_operation* clients =
        pa_context_get_client_info_list(context, &ListingCallbacks::onClient, &listing);
    pa_operation* playback =
        pa_context_get_sink_input_info_list(context, &ListingCallbacks::onPlayback, &listing);
    pa_operation* recording =
        pa_context_get_source_output_info_list(context, &ListingCallbacks::onRecording, &listing);
    // Each is finished, or cancelled, before the listing goes.
    const bool complete = finish(lock, clients) & finish(lock, playback) & finish(lock, recording);
    if (!current(generation)) return kAudioNotRunning;
    if (!complete) return kAudioNotReady;
    if (listing.refused) {
      logLine(std::string("PulseAudio: the server refused to list its clients: ") +
              pa_strerror(pa_context_errno(context)));
      return kAudioFailed;
    }
    const uint32_t own = pa_context_get_index(context);
    for (const Listing::Client& client : listing.clients) {
      const auto id = backends::processId({generation, client.index});
      if (!id) continue;
      list.push_back({.id = *id,
                      .pid = client.pid,
                      .appId = platform::validUTF8(client.appId),
                      // Our own capture streams are not the application capturing.
                      .input = client.index != own && listing.recording.contains(client.index),
                      .output = listing.playing.contains(client.index)});
    }
    return kAudioOK;
  });
  if (status != kAudioOK) return errorFor(status);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return list;
}

AudioStatus Server::resolveClients(const LoopLock& lock, const std::vector<uint64_t>& processes,
                                   std::map<uint32_t, int32_t>& clients) {
  pa_context* context = connection_->context;
  const uint64_t generation = connection_->generation;
  for (const uint64_t process : processes) {
    // An id from an earlier connection names nobody, since a restarted server counts its
    // clients anew; a key beyond a client index names nobody either.
    const auto key = backends::processKey(process);
    if (!key || key->connection != generation || key->client >= PA_INVALID_INDEX) {
      return kAudioNoSuchProcess;
    }
    const auto index = static_cast<uint32_t>(key->client);
    PidLookup lookup{this, std::nullopt};
    const bool replied = finish(
        lock, pa_context_get_client_info(context, index, &ListingCallbacks::onClientPid, &lookup));
    if (!current(generation)) return kAudioNotRunning;
    if (!replied || !lookup.pid) return kAudioNoSuchProcess;
    clients[index] = *lookup.pid;
  }
  return kAudioOK;
}

bool Server::listSinkInputs(const LoopLock& lock, const std::map<uint32_t, int32_t>& clients,
                            std::vector<OwnedSinkInput>& sinkInputs) {
  Playing playing{&clients, &sinkInputs};
  return finish(lock, pa_context_get_sink_input_info_list(connection_->context,
                                                          &ListingCallbacks::onPlaying, &playing));
}

AudioStatus Server::readDefaultSink(const LoopLock& lock, DefaultSink& sink, std::string& detail) {
  pa_context* context = connection_->context;
  const uint64_t generation = connection_->generation;
  const bool named =
      finish(lock, pa_context_get_server_info(context, &ListingCallbacks::onServerInfo, &sink));
  if (!current(generation)) return kAudioNotRunning;
  if (!named) {
    detail = "PulseAudio: the server did not say which sink is the default within 2 s";
    return kAudioNotReady;
  }
  connection_->onPipeWire = sink.onPipeWire;
  if (sink.name.empty()) {
    logLine("PulseAudio: the server has no default sink");
    detail = "PulseAudio: the server has no default sink";
    return kAudioFailed;
  }
  const bool found =
      finish(lock, pa_context_get_sink_info_by_name(context, sink.name.c_str(),
                                                    &ListingCallbacks::onDefaultSink, &sink));
  if (!current(generation)) return kAudioNotRunning;
  if (!found || sink.monitor.empty() || sink.rate == 0) {
    logLine("PulseAudio: cannot find the monitor of sink " + sink.name);
    detail = "PulseAudio: cannot find the monitor of sink " + sink.name;
    return found ? kAudioFailed : kAudioNotReady;
  }
  return kAudioOK;
}

}  // namespace vaskerel::pulse
