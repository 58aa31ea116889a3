// Plain helpers of the PipeWire backend that need no server: reading PipeWire's property
// texts, mapping channels to our two inputs, and deciding what our access allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_objects/audio_system.h"
#include "platform/process_identity.h"

struct spa_dict;

namespace vaskerel::pipewire {

// Our capture streams are always 2 channels of 32-bit floats, one plane each: the graph's
// own layout, which the stream then hands on without converting it.
inline constexpr uint32_t kCaptureChannels = 2;

// An object's serial ("42"); absent unless it is a whole number from 1 up.
std::optional<uint64_t> parseSerial(std::string_view text);

// Where PipeWire looks for the server's socket, for a message: the path as it is found,
// "PIPEWIRE_RUNTIME_DIR=/run/user/1000/pipewire-0", or "XDG_RUNTIME_DIR is not set" when
// no folder is set. `remote` is the name asked for (empty: PIPEWIRE_REMOTE or
// "pipewire-0"); `env` reads the environment.
std::string remoteSocket(std::string_view remote, const char* (*env)(const char*));

// The pid in our own pid namespace of the process behind a client, from its info's
// properties; absent when it cannot be known for sure. A native client is what the server
// read from its socket. A client of pipewire-pulse shares that server's socket, so what it
// reports is checked against `table`: a process in a pid namespace of its own reports the
// pid it has there.
std::optional<int32_t> clientPid(const spa_dict* props, platform::ProcessTable& table,
                                 int32_t self);

// Which of our inputs an output port of a captured stream feeds: left channels the left
// input, right channels the right one, and mono, centre and anything unknown both.
enum InputMask : unsigned { kLeftInput = 1, kRightInput = 2, kBothInputs = 3 };
unsigned inputsForChannel(std::string_view channel);

// What a connection attempt showed about our access to the server.
struct AccessFacts {
  enum class Connection {
    kNoServer,  // nothing listens at the socket
    kRefused,   // the server turned us away (EACCES or EPERM)
    kSilent,    // it accepted the socket but replied to nothing in time: a client that
                // nobody has given permissions waits like this
    kConnected,
  };
  Connection connection = Connection::kNoServer;
  // Our own client's pipewire.access; empty when we do not see ourselves.
  std::string ownAccess;
  // Our permissions (PW_PERM_*) on the link factory, 0 when it is hidden from us.
  uint32_t linkFactory = 0;
  // Our permissions on every client and node of others that we see.
  std::vector<uint32_t> foreignObjects;
};

// kGranted when the server replies and lets us see and link others' streams: an
// unrestricted client, or one that can read and use the link factory and every object of
// others that it sees (and sees at least one: a server always has objects of its own).
AudioSystem::Access decideAccess(const AccessFacts& facts);

}  // namespace vaskerel::pipewire
