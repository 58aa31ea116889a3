#include "backends/pipewire/pipewire_graph.h"

#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/utils/json.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "backends/pipewire/libpipewire.h"
#include "backends/pipewire/pipewire_values.h"
#include "platform/unicode.h"

namespace vaskerel::pipewire {
namespace {

std::string_view lookup(const spa_dict* props, const char* key) {
  const char* value = props == nullptr ? nullptr : spa_dict_lookup(props, key);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

double rateValue(const char* text) {
  if (text == nullptr) return 0;
  const long value = std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<double>(value) : 0;
}

uint32_t countValue(std::string_view text) {
  const unsigned long value = std::strtoul(std::string(text).c_str(), nullptr, 10);
  return value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
}

// How many channels an audio.position text names: "[ FL, FR ]", "FL,FR", "[MONO]".
uint32_t positionCount(std::string_view text) {
  uint32_t count = 0;
  bool inName = false;
  for (const char c : text) {
    const bool separator = c == ',' || c == ' ' || c == '[' || c == ']';
    if (!separator && !inName) ++count;
    inName = !separator;
  }
  return count;
}

// The node name in a "default" metadata value: {"name":"alsa_input.pci-0000_00_1f.3"}.
std::string metadataNodeName(const char* value) {
  if (value == nullptr) return {};
  spa_json outer{};
  spa_json object{};
  spa_json_init(&outer, value, std::strlen(value));
  if (spa_json_enter_object(&outer, &object) <= 0) return {};
  char key[64];
  while (spa_json_get_string(&object, key, sizeof(key)) > 0) {
    if (std::strcmp(key, "name") == 0) {
      char name[1024];
      return spa_json_get_string(&object, name, sizeof(name)) > 0 ? std::string(name) : "";
    }
    const char* skipped = nullptr;
    if (spa_json_next(&object, &skipped) <= 0) break;
  }
  return {};
}

}  // namespace

BoundProxy::BoundProxy(pw_proxy* proxy, const void* events, void* data) : proxy_(proxy) {
  pw.proxy_add_object_listener(proxy_, &listener_, events, data);
}

BoundProxy::~BoundProxy() {
  spa_hook_remove(&listener_);
  pw.proxy_destroy(proxy_);
}

Graph::Graph(pw_registry* registry, GraphObserver& observer, platform::ProcessTable& processes)
    : registry_(registry), observer_(observer), processes_(processes) {
  static const pw_registry_events events = {.version = PW_VERSION_REGISTRY_EVENTS,
                                            .global = &Graph::onGlobal,
                                            .global_remove = &Graph::onGlobalRemove};
  pw_registry_add_listener(registry_, &registryListener_, &events, this);
}

Graph::~Graph() {
  spa_hook_remove(&registryListener_);
  clients_.clear();
  nodes_.clear();
  metadata_.clear();
  refs_.clear();
  pw.proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
}

const GraphClient* Graph::clientBySerial(uint64_t serial) const {
  if (serial == 0) return nullptr;  // a client without a serial cannot be told from the next
  for (const auto& [globalId, client] : clients_) {
    if (client->serial == serial) return client.get();
  }
  return nullptr;
}

const GraphNode* Graph::node(uint32_t id) const {
  const auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second.get();
}

const GraphPort* Graph::port(uint32_t id) const {
  const auto it = ports_.find(id);
  return it == ports_.end() ? nullptr : &it->second;
}

const GraphNode* Graph::defaultInput() const {
  if (defaultSource_.empty()) return nullptr;
  for (const auto& [id, node] : nodes_) {
    if (node->name == defaultSource_) return node->input() ? node.get() : nullptr;
  }
  return nullptr;
}

void Graph::onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type,
                     uint32_t /*version*/, const spa_dict* props) {
  auto* self = static_cast<Graph*>(data);
  using Add = void (Graph::*)(uint32_t, uint32_t, const spa_dict*);
  static constexpr struct {
    const char* type;
    Add add;
  } kKinds[] = {
      {PW_TYPE_INTERFACE_Client, &Graph::addClient},
      {PW_TYPE_INTERFACE_Node, &Graph::addNode},
      {PW_TYPE_INTERFACE_Port, &Graph::addPort},
      {PW_TYPE_INTERFACE_Link, &Graph::addLink},
      {PW_TYPE_INTERFACE_Metadata, &Graph::addMetadata},
      {PW_TYPE_INTERFACE_Factory, &Graph::addFactory},
  };
  for (const auto& kind : kKinds) {
    if (std::strcmp(type, kind.type) == 0) {
      (self->*kind.add)(id, permissions, props);
      return;
    }
  }
}

void Graph::onGlobalRemove(void* data, uint32_t id) {
  auto* self = static_cast<Graph*>(data);
  if (const auto client = self->clients_.find(id); client != self->clients_.end()) {
    const bool wasProcess = client->second->pid != 0;
    self->observer_.clientRemoved(*client->second);
    self->clients_.erase(client);
    if (wasProcess) self->observer_.processesChanged();
  }
  if (const auto node = self->nodes_.find(id); node != self->nodes_.end()) {
    const bool input = node->second->input();
    self->nodes_.erase(node);
    if (input) self->observer_.inputsChanged();
  }
  if (self->ports_.erase(id) > 0) self->observer_.portRemoved(id);
  if (self->links_.erase(id) > 0) self->observer_.linksChanged();
  if (const auto metadata = self->metadata_.find(id); metadata != self->metadata_.end()) {
    // What it said goes with it.
    const bool defaults = metadata->second.name == "default";
    if (defaults) {
      self->defaultSource_.clear();
    } else {
      self->clockRate_ = self->forceRate_ = 0;
    }
    self->metadata_.erase(metadata);
    if (defaults) self->observer_.inputsChanged();
  }
  if (id == self->linkFactoryId_) {
    self->linkFactoryId_ = SPA_ID_INVALID;
    self->linkFactoryPermissions_ = 0;
  }
  self->refs_.erase(id);
}

std::unique_ptr<BoundProxy> Graph::bind(uint32_t id, const char* type, uint32_t version,
                                        const void* events) {
  auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
  if (proxy == nullptr) return nullptr;
  auto& ref = refs_[id] = std::make_unique<Ref>(Ref{this, id});
  return std::make_unique<BoundProxy>(proxy, events, ref.get());
}

void Graph::addClient(uint32_t id, uint32_t permissions, const spa_dict* props) {
  static const pw_client_events events = {
      .version = PW_VERSION_CLIENT_EVENTS, .info = &Graph::onClientInfo, .permissions = nullptr};
  auto proxy = bind(id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, &events);
  if (!proxy) return;
  auto& client = clients_[id] = std::make_unique<GraphClient>();
  client->id = id;
  client->serial = parseSerial(lookup(props, PW_KEY_OBJECT_SERIAL)).value_or(0);
  client->permissions = permissions;
  client->proxy = std::move(proxy);
}

void Graph::addNode(uint32_t id, uint32_t permissions, const spa_dict* props) {
  static const pw_node_events events = {
      .version = PW_VERSION_NODE_EVENTS, .info = &Graph::onNodeInfo, .param = &Graph::onNodeParam};
  auto proxy = bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &events);
  if (!proxy) return;
  auto& node = nodes_[id] = std::make_unique<GraphNode>();
  node->id = id;
  node->permissions = permissions;
  node->proxy = std::move(proxy);
  // Known at once, so that a link from it can be judged before its info comes.
  node->mediaClass = std::string(lookup(props, PW_KEY_MEDIA_CLASS));
  if (node->input()) {
    watchParams(*node);
    observer_.inputsChanged();
  }
}

void Graph::watchParams(GraphNode& node) {
  if (node.paramsWatched) return;
  node.paramsWatched = true;
  uint32_t params[] = {SPA_PARAM_Props, SPA_PARAM_Format};
  pw_node_subscribe_params(reinterpret_cast<pw_node*>(node.proxy->get()), params, 2);
}

void Graph::addPort(uint32_t id, uint32_t /*permissions*/, const spa_dict* props) {
  GraphPort port;
  port.id = id;
  port.serial = parseSerial(lookup(props, PW_KEY_OBJECT_SERIAL)).value_or(0);
  const auto nodeId = lookup(props, PW_KEY_NODE_ID);
  if (nodeId.empty()) return;
  port.nodeId = static_cast<uint32_t>(std::strtoul(std::string(nodeId).c_str(), nullptr, 10));
  port.output = lookup(props, PW_KEY_PORT_DIRECTION) == "out";
  port.monitor = lookup(props, PW_KEY_PORT_MONITOR) == "true";
  port.channel = std::string(lookup(props, PW_KEY_AUDIO_CHANNEL));
  ports_[id] = port;
  observer_.portAdded(ports_[id]);
}

void Graph::addLink(uint32_t id, uint32_t /*permissions*/, const spa_dict* props) {
  const auto outputNode = lookup(props, PW_KEY_LINK_OUTPUT_NODE);
  const auto inputNode = lookup(props, PW_KEY_LINK_INPUT_NODE);
  if (outputNode.empty() || inputNode.empty()) return;
  links_[id] = GraphLink{id, countValue(outputNode), countValue(inputNode)};
  observer_.linksChanged();
}

void Graph::addMetadata(uint32_t id, uint32_t /*permissions*/, const spa_dict* props) {
  const auto name = lookup(props, PW_KEY_METADATA_NAME);
  if (name != "settings" && name != "default") return;
  static const pw_metadata_events events = {.version = PW_VERSION_METADATA_EVENTS,
                                            .property = &Graph::onMetadataProperty};
  auto proxy = bind(id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, &events);
  if (!proxy) return;
  metadata_[id] = Metadata{std::string(name), std::move(proxy)};
}

void Graph::addFactory(uint32_t id, uint32_t permissions, const spa_dict* props) {
  if (lookup(props, PW_KEY_FACTORY_NAME) != "link-factory") return;
  linkFactoryId_ = id;
  linkFactoryPermissions_ = permissions;
}

void Graph::onClientInfo(void* data, const pw_client_info* info) {
  const auto* ref = static_cast<Ref*>(data);
  Graph* self = ref->graph;
  const auto it = self->clients_.find(ref->id);
  if (it == self->clients_.end() || (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) == 0) return;
  GraphClient& client = *it->second;
  // A client keeps its pid: a process's identity never changes.
  if (client.pid == 0)
    client.pid = clientPid(info->props, self->processes_, ::getpid()).value_or(0);
  const char* appId = spa_dict_lookup(info->props, "pipewire.access.portal.app_id");
  client.appId = appId == nullptr ? std::string() : platform::validUTF8(appId);
  client.access = std::string(lookup(info->props, PW_KEY_ACCESS));
  if (client.pid != 0) self->observer_.processesChanged();
}

void Graph::onNodeInfo(void* data, const pw_node_info* info) {
  const auto* ref = static_cast<Ref*>(data);
  Graph* self = ref->graph;
  const auto it = self->nodes_.find(ref->id);
  if (it == self->nodes_.end()) return;
  GraphNode& node = *it->second;
  if ((info->change_mask & PW_NODE_CHANGE_MASK_STATE) != 0) node.state = info->state;
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) {
    const auto clientId = lookup(info->props, PW_KEY_CLIENT_ID);
    if (!clientId.empty()) {
      node.clientId =
          static_cast<uint32_t>(std::strtoul(std::string(clientId).c_str(), nullptr, 10));
    }
    node.mediaClass = std::string(lookup(info->props, PW_KEY_MEDIA_CLASS));
    node.name = std::string(lookup(info->props, PW_KEY_NODE_NAME));
    node.description =
        platform::validUTF8(std::string(lookup(info->props, PW_KEY_NODE_DESCRIPTION)));
    node.propRate = countValue(lookup(info->props, PW_KEY_AUDIO_RATE));
    node.propChannels = countValue(lookup(info->props, PW_KEY_AUDIO_CHANNELS));
    if (node.propChannels == 0)
      node.propChannels = positionCount(lookup(info->props, "audio.position"));
  }
  self->observer_.nodeChanged(node);
  if (node.input()) {
    self->watchParams(node);
    self->observer_.inputsChanged();
  }
}

void Graph::onNodeParam(void* data, int /*seq*/, uint32_t id, uint32_t /*index*/, uint32_t /*next*/,
                        const spa_pod* param) {
  const auto* ref = static_cast<Ref*>(data);
  Graph* self = ref->graph;
  const auto it = self->nodes_.find(ref->id);
  if (it == self->nodes_.end() || param == nullptr) return;
  GraphNode& node = *it->second;
  if (id == SPA_PARAM_Props) {
    // An adapter lists the Props of its parts; the one with a mute is the node's.
    const spa_pod_prop* mute = spa_pod_find_prop(param, nullptr, SPA_PROP_mute);
    bool muted = false;
    if (mute == nullptr || spa_pod_get_bool(&mute->value, &muted) < 0) return;
    node.muted = muted;
  } else if (id == SPA_PARAM_Format) {
    spa_audio_info_raw info{};
    uint32_t mediaType = 0;
    uint32_t mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw ||
        spa_format_audio_raw_parse(param, &info) < 0) {
      return;
    }
    node.formatRate = info.rate;
    node.formatChannels = info.channels;
  } else {
    return;
  }
  self->observer_.inputsChanged();
}

int Graph::onMetadataProperty(void* data, uint32_t subject, const char* key, const char* /*type*/,
                              const char* value) {
  const auto* ref = static_cast<Ref*>(data);
  Graph* self = ref->graph;
  const auto it = self->metadata_.find(ref->id);
  if (it == self->metadata_.end() || subject != PW_ID_CORE) return 0;
  const std::string_view name = key == nullptr ? std::string_view() : std::string_view(key);
  if (it->second.name == "default") {
    if (key == nullptr || name == "default.audio.source") {
      self->defaultSource_ = metadataNodeName(value);
      self->observer_.inputsChanged();
    }
    return 0;
  }
  // A null key clears every property of the subject.
  if (key == nullptr || name == "clock.rate") self->clockRate_ = rateValue(value);
  if (key == nullptr || name == "clock.force-rate") self->forceRate_ = rateValue(value);
  return 0;
}

}  // namespace vaskerel::pipewire
