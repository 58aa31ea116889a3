// The audio servers that the contract suite runs on, each behind the same small interface:
// the simulated server, a private PipeWire and a private PulseAudio. Each type gives the
// suite a server shared by its tests (the instance CTest starts, or one simulation), a
// private instance that a test may stop and start, and an audio system with no server
// at all, with what differs between the servers as constants.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "audio_objects/audio_system.h"
#include "support/pipewire_support.h"

namespace vaskerel::testing {

// A client that plays on a server until it quits (or is destroyed).
class PlayingClient {
 public:
  virtual ~PlayingClient() = default;
  // Its pid in our own pid namespace.
  virtual pid_t pid() const = 0;
  virtual void quit() = 0;
};

// A client that plays a stream per tone, at kToneAmplitude on both channels: the first at
// once, and the next one at each openNextStream().
class ToneClient : public PlayingClient {
 public:
  virtual void openNextStream() = 0;
};

// A kind of application: how it reaches the server, and whether it runs in a pid
// namespace of its own. `name` goes before the application's name.
struct AppKind {
  const char* name = "";
  AppLaunch launch = {};
};

class ServerUnderTest {
 public:
  virtual ~ServerUnderTest() = default;

  // The audio system that was connected to this server first.
  virtual AudioSystem& audio() = 0;
  // A new audio system of its own on this server (for the simulation: a simulation of its
  // own, since the simulated server is its audio system).
  virtual std::unique_ptr<AudioSystem> connect() = 0;

  // An application under `name` that plays `tone` as an application of `kind`.
  virtual std::unique_ptr<PlayingClient> play(const std::string& name, const StereoTone& tone,
                                              const AppKind& kind) = 0;
  virtual std::unique_ptr<ToneClient> playTones(const std::vector<double>& frequencies) = 0;

  // How many capture streams called `name` record on the server: one for a capture of
  // everything, one for each client that a capture of processes records.
  virtual size_t streamsNamed(const std::string& name) = 0;
  // Nothing of a capture called `name` is left on the server.
  virtual bool holdsNothingNamed(const std::string& name) = 0;

  // A private instance only: the server ends, or starts again. True when it did.
  virtual bool stop() = 0;
  virtual bool start() = 0;
};

// What differs between the servers.
struct ServerFacts {
  const char* name = "";
  bool listsItself = false;      // our own process among its clients
  size_t otherClients = 0;       // clients it has besides applications and us
  bool stopHasDeadline = false;  // stop returns while a callback still runs
  // A capture of processes of which none is left delivers no frames at all (not silence).
  bool idleCaptureIsQuiet = false;
};

// How the suite reaches one kind of server.
class ServerKind {
 public:
  virtual ~ServerKind() = default;
  // What a capture delivers.
  virtual CaptureFormat format() const = 0;
  // The kinds of application it serves, the usual one first.
  virtual std::vector<AppKind> applications() const = 0;
  // Ids of its own encoding that name nobody, derived from a known one.
  virtual std::vector<uint64_t> foreignIds(uint64_t known) const = 0;
  // The server for a whole suite; null when the environment names none.
  virtual std::unique_ptr<ServerUnderTest> shared() const = 0;
  // A private instance, started; null when it did not start.
  virtual std::unique_ptr<ServerUnderTest> ownInstance() const = 0;
  // An audio system whose server is absent.
  virtual std::unique_ptr<AudioSystem> nowhere() const = 0;
};

// The types the suite runs on.
struct SimServer {
  static constexpr ServerFacts kFacts{.name = "Sim", .stopHasDeadline = true};
  static const ServerKind& kind();
};
struct PipeWireServer {
  // The session manager and pipewire-pulse are clients too.
  static constexpr ServerFacts kFacts{.name = "PipeWire",
                                      .listsItself = true,
                                      .otherClients = 2,
                                      .stopHasDeadline = true,
                                      .idleCaptureIsQuiet = true};
  static const ServerKind& kind();
};
struct PulseServer {
  // The loop thread runs the callback with the loop's lock held, and a stop takes that lock.
  static constexpr ServerFacts kFacts{.name = "PulseAudio", .idleCaptureIsQuiet = true};
  static const ServerKind& kind();
};

}  // namespace vaskerel::testing
