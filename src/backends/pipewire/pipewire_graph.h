// A mirror of one connection's registry: the clients (the processes), the nodes with
// their state, the ports, the links, the link factory, the "settings" metadata (the clock
// rate) and the "default" metadata (the default input).
//
// Every member is touched on the loop thread or with the loop's lock held. Clients and
// nodes are bound, because their pid, class, client and state arrive only in their
// info; ports and links carry everything in their global properties. Inputs (nodes whose
// class is Audio/Source...) also tell their format and mute through their params.
// `removed` destroys the proxy.
#pragma once

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/process_identity.h"

namespace vaskerel::pipewire {

// A bound proxy with its object listener; destroying it destroys the proxy.
class BoundProxy {
 public:
  BoundProxy(pw_proxy* proxy, const void* events, void* data);
  ~BoundProxy();
  BoundProxy(const BoundProxy&) = delete;
  BoundProxy& operator=(const BoundProxy&) = delete;

  pw_proxy* get() const { return proxy_; }

 private:
  pw_proxy* proxy_;
  spa_hook listener_{};
};

struct GraphClient {
  uint32_t id = 0;
  uint64_t serial = 0;       // never reused, unlike the id; 0 when the server did not say
  uint32_t permissions = 0;  // ours on it
  std::unique_ptr<BoundProxy> proxy;
  int32_t pid = 0;  // in our pid namespace; 0 until known for sure
  std::string appId;
  std::string access;  // how the server controls its access (pipewire.access)
};

struct GraphNode {
  uint32_t id = 0;
  std::unique_ptr<BoundProxy> proxy;
  uint32_t clientId = SPA_ID_INVALID;
  std::string mediaClass;
  uint32_t permissions = 0;  // ours on it
  pw_node_state state = PW_NODE_STATE_CREATING;
  std::string name;         // node.name
  std::string description;  // node.description
  // What its properties say of its own format (audio.rate, audio.channels or the count of
  // audio.position), and its negotiated format, an input's only; 0 when unknown.
  uint32_t propRate = 0;
  uint32_t propChannels = 0;
  uint32_t formatRate = 0;
  uint32_t formatChannels = 0;
  bool muted = false;  // an input's only, from its Props
  bool paramsWatched = false;

  // An input of the server: a microphone, a virtual one; never a sink or its monitor.
  bool input() const { return mediaClass.starts_with("Audio/Source"); }
};

struct GraphPort {
  uint32_t id = 0;
  uint64_t serial = 0;  // never reused, unlike the id; 0 when the server did not say
  uint32_t nodeId = SPA_ID_INVALID;
  bool output = false;
  bool monitor = false;
  std::string channel;
};

struct GraphLink {
  uint32_t id = 0;
  uint32_t outputNode = SPA_ID_INVALID;
  uint32_t inputNode = SPA_ID_INVALID;
};

// What the owner hears about; called on the loop thread.
class GraphObserver {
 public:
  virtual void nodeChanged(const GraphNode& node) = 0;
  // Just before the client leaves the mirror; its id may name another client right after.
  virtual void clientRemoved(const GraphClient& client) = 0;
  virtual void portAdded(const GraphPort& port) = 0;
  virtual void portRemoved(uint32_t portId) = 0;
  // A client became a process (its pid is known) or one went away.
  virtual void processesChanged() = 0;
  // A link appeared or went away.
  virtual void linksChanged() {}
  // The default input, or an input (its description, format or mute), may have changed, or
  // an input appeared or went away.
  virtual void inputsChanged() {}

 protected:
  ~GraphObserver() = default;
};

class Graph {
 public:
  // `processes` tells who a client of pipewire-pulse really is.
  Graph(pw_registry* registry, GraphObserver& observer, platform::ProcessTable& processes);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  const std::map<uint32_t, std::unique_ptr<GraphClient>>& clients() const { return clients_; }
  const std::map<uint32_t, std::unique_ptr<GraphNode>>& nodes() const { return nodes_; }
  const std::map<uint32_t, GraphPort>& ports() const { return ports_; }
  const std::map<uint32_t, GraphLink>& links() const { return links_; }

  // The client with this serial; null for 0.
  const GraphClient* clientBySerial(uint64_t serial) const;
  const GraphNode* node(uint32_t id) const;
  const GraphPort* port(uint32_t id) const;
  // The rate the graph runs at, or 0 while the settings have not said.
  double clockRate() const { return forceRate_ > 0 ? forceRate_ : clockRate_; }
  // The node that the "default" metadata names as the default input, if it is an input in
  // the mirror; the session manager names a sink there when it finds no input.
  const GraphNode* defaultInput() const;
  // Our permissions on the factory that makes links; 0 while we do not see it.
  uint32_t linkFactoryPermissions() const { return linkFactoryPermissions_; }

 private:
  static void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type,
                       uint32_t version, const spa_dict* props);
  static void onGlobalRemove(void* data, uint32_t id);
  static void onClientInfo(void* data, const pw_client_info* info);
  static void onNodeInfo(void* data, const pw_node_info* info);
  static void onNodeParam(void* data, int seq, uint32_t id, uint32_t index, uint32_t next,
                          const spa_pod* param);
  static int onMetadataProperty(void* data, uint32_t subject, const char* key, const char* type,
                                const char* value);

  // Binds a global and listens to it with `events`; null when the server refuses.
  std::unique_ptr<BoundProxy> bind(uint32_t id, const char* type, uint32_t version,
                                   const void* events);
  void addClient(uint32_t id, uint32_t permissions, const spa_dict* props);
  void addNode(uint32_t id, uint32_t permissions, const spa_dict* props);
  // Has the server send the input's Props and Format, now and whenever they change.
  void watchParams(GraphNode& node);
  void addPort(uint32_t id, uint32_t permissions, const spa_dict* props);
  void addLink(uint32_t id, uint32_t permissions, const spa_dict* props);
  void addMetadata(uint32_t id, uint32_t permissions, const spa_dict* props);
  void addFactory(uint32_t id, uint32_t permissions, const spa_dict* props);

  // The listener data of a bound object: which graph, which global.
  struct Ref {
    Graph* graph;
    uint32_t id;
  };

  pw_registry* registry_;
  spa_hook registryListener_{};
  GraphObserver& observer_;
  platform::ProcessTable& processes_;
  std::map<uint32_t, std::unique_ptr<GraphClient>> clients_;
  std::map<uint32_t, std::unique_ptr<GraphNode>> nodes_;
  std::map<uint32_t, GraphPort> ports_;
  std::map<uint32_t, GraphLink> links_;
  struct Metadata {
    std::string name;
    std::unique_ptr<BoundProxy> proxy;
  };
  std::map<uint32_t, Metadata> metadata_;
  std::map<uint32_t, std::unique_ptr<Ref>> refs_;
  double clockRate_ = 0;
  double forceRate_ = 0;
  std::string defaultSource_;  // a node name
  uint32_t linkFactoryId_ = SPA_ID_INVALID;
  uint32_t linkFactoryPermissions_ = 0;
};

}  // namespace vaskerel::pipewire
