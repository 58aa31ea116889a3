// The application object: runs the one mode that the options name and ends the process.
//
// check and permission print their line and exit. detect and capture connect to the
// parent's socket, then everything happens on the main queue: the signal handlers, the
// peer watcher, the callbacks of the sender and the worker, and shutdown, the single
// way out, which stops the worker, tells a living parent "stopped", drains the socket
// for a bounded time and exits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "audio_objects/audio_system.h"
#include "capture/capturer.h"
#include "detect/detector.h"
#include "messaging/frame_sender.h"
#include "messaging/socket_connection.h"
#include "platform/queue.h"
#include "platform/sources.h"
#include "platform/unique_fd.h"

namespace vaskerel {

// The last event of a streaming run: the capturer's cleanup record when it has one, or
// {"timed_out": true} when its teardown did not finish; the dropped audio when any.
Event stoppedEvent(const std::string& reason, const std::optional<Event>& cleanup,
                   bool teardownTimedOut, int64_t droppedAudioBytes);

class HelperApp : public std::enable_shared_from_this<HelperApp> {
 public:
  struct Environment {
    AudioSystem& audio;
    platform::ProcessInfoSource& processInfo;
    platform::MainQueue& mainQueue;
    // Ends the process; tests pass one that records the code and stops the main queue.
    std::function<void(int code)> exit;
  };

  static std::shared_ptr<HelperApp> make(Environment environment);
  explicit HelperApp(Environment environment);  // use make()
  ~HelperApp();

  // Ignores SIGPIPE, then runs the mode. Every path ends in Environment::exit.
  void run(const Options& options);

  // The streaming start-up on a connected socket, which the object then owns. Returns
  // once the worker's start is queued; the caller runs the main queue. False when the
  // socket cannot be watched: the error line is written and the exit called then.
  bool startStreaming(const Options& options, platform::UniqueFd socket);
  // Takes SIGTERM, SIGINT and SIGHUP from their defaults to a shutdown on the main queue;
  // once is enough.
  void watchSignals();

  // Stops the worker, reports "stopped" when the peer is there to read it, and exits
  // with `code`. Later calls return at once.
  void shutdown(const std::string& reason, bool peerAlive, int code);

 private:
  void runCheck();
  void runPermission();
  std::function<void(const std::string&)> shutdownWithoutPeer();
  // Reports the error to the parent and shuts down with exit status 1.
  void fatal(const HelperError& error);

  Environment environment_;
  // Before its users, so that it is closed after them when the object goes without a
  // shutdown; shutdown closes it itself.
  platform::UniqueFd socket_;
  std::shared_ptr<FrameSender> sender_;
  std::unique_ptr<PeerWatcher> watcher_;
  std::shared_ptr<Detector> detector_;
  std::shared_ptr<Capturer> capturer_;
  std::vector<std::unique_ptr<platform::SignalSource>> signalSources_;
  bool shuttingDown_ = false;
  bool handlesTaskFailures_ = false;
};

}  // namespace vaskerel
