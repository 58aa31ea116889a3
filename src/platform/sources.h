// Event sources that deliver on a queue: termination signals and a readable descriptor.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/queue.h"

namespace vaskerel::platform {

// Turns a signal into a handler call on the queue. The signal is blocked and read from a
// signalfd, so it never interrupts a thread: no handler runs in the middle of a library's
// code, and no blocking call anywhere ends early with EINTR. The constructor blocks it in
// the calling thread only, and threads inherit the block when they start; so create the
// source before any thread that must not take the signal (a thread that does not block
// it would take it with its default action). A signal that arrives while no source
// reads it stays pending.
class SignalSource {
 public:
  SignalSource(Queue& queue, int signal, std::function<void()> handler);
  ~SignalSource();  // cancels
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;

  // Call on the queue's thread; the handler does not run again afterwards.
  void cancel();

 private:
  struct State;
  static void wait(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// Calls the handler on the queue each time `fd` is readable or at end of file; the
// handler is expected to read what is there. The descriptor is only watched: it is
// never read, closed, or switched to non-blocking mode here: its owner decides that (the
// parent's socket is also written from another thread).
class ReadSource {
 public:
  // The call that failed while setting up the watch, and its errno.
  struct SetupError {
    const char* call;
    int error;
  };

  ReadSource(Queue& queue, int fd, std::function<void()> handler);
  ~ReadSource();  // cancels
  ReadSource(const ReadSource&) = delete;
  ReadSource& operator=(const ReadSource&) = delete;

  // Set when the descriptor could not be watched; the handler then never runs.
  std::optional<SetupError> setupError() const;

  // Once it has returned, the handler never starts again. Safe from any thread; a
  // handler already running on another thread finishes.
  void cancel();

 private:
  struct State;
  static void wait(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace vaskerel::platform
