#include "platform/sources.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>

namespace vaskerel::platform {

struct SignalSource::State {
  State(Queue& queue, int signal, std::function<void()> h)
      : descriptor(queue.context()), handler(std::move(h)) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    asio::error_code error;
    if (fd >= 0) descriptor.assign(fd, error);
    if (fd < 0 || error) {
      if (fd >= 0) ::close(fd);
      // Nothing would ever read it: let the signal act as it would without us.
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  }
  ~State() {
    asio::error_code ignored;
    descriptor.close(ignored);
  }
  asio::posix::stream_descriptor descriptor;  // the signalfd: ours alone, so non-blocking
  std::function<void()> handler;
  bool cancelled = false;
};

SignalSource::SignalSource(Queue& queue, int signal, std::function<void()> handler)
    : state_(std::make_shared<State>(queue, signal, std::move(handler))) {
  wait(state_);
}

SignalSource::~SignalSource() {
  cancel();
}

void SignalSource::cancel() {
  if (state_->cancelled) return;
  state_->cancelled = true;
  asio::error_code ignored;
  state_->descriptor.cancel(ignored);
}

void SignalSource::wait(const std::shared_ptr<State>& state) {
  if (state->cancelled || !state->descriptor.is_open()) return;
  state->descriptor.async_wait(
      asio::posix::stream_descriptor::wait_read, [state](const asio::error_code& error) {
        if (error || state->cancelled) return;
        // A signal that arrives again while it is pending merges into one arrival.
        signalfd_siginfo info;
        bool arrived = false;
        while (::read(state->descriptor.native_handle(), &info, sizeof info) ==
               static_cast<ssize_t>(sizeof info)) {
          arrived = true;
        }
        wait(state);
        if (arrived) state->handler();
      });
}

// An asio descriptor would own the watched descriptor and make it non-blocking, but a
// source only watches descriptors that others own, and the flag belongs to the open file,
// which may be shared with another process (the socket came from the parent). So asio
// watches an epoll instance of our own, which in turn watches the descriptor.
struct ReadSource::State {
  State(Queue& queue, int fd, std::function<void()> h)
      : epoll(queue.context()), handler(std::move(h)) {
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
      setupError = SetupError{"epoll_create1()", errno};
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event) != 0) {
      setupError = SetupError{"epoll_ctl()", errno};
      ::close(epfd);
      return;
    }
    asio::error_code error;
    epoll.assign(epfd, error);
    if (error) {
      setupError = SetupError{"epoll registration", error.value()};
      ::close(epfd);
    }
  }
  ~State() {
    asio::error_code ignored;
    epoll.close(ignored);
  }
  asio::posix::stream_descriptor epoll;
  std::function<void()> handler;
  std::optional<SetupError> setupError;
  std::atomic<bool> cancelled{false};
};

ReadSource::ReadSource(Queue& queue, int fd, std::function<void()> handler)
    : state_(std::make_shared<State>(queue, fd, std::move(handler))) {
  wait(state_);
}

std::optional<ReadSource::SetupError> ReadSource::setupError() const {
  return state_->setupError;
}

ReadSource::~ReadSource() {
  cancel();
}

void ReadSource::cancel() {
  if (state_->cancelled.exchange(true)) return;
  // The descriptor belongs to the queue's thread: let go of the pending wait there.
  asio::post(state_->epoll.get_executor(), [state = state_] {
    asio::error_code ignored;
    state->epoll.cancel(ignored);
  });
}

void ReadSource::wait(const std::shared_ptr<State>& state) {
  if (state->cancelled || !state->epoll.is_open()) return;
  state->epoll.async_wait(asio::posix::stream_descriptor::wait_read,
                          [state](const asio::error_code& error) {
                            if (error || state->cancelled) return;
                            state->handler();
                            wait(state);
                          });
}

}  // namespace vaskerel::platform
