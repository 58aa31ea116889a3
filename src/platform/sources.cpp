#include "platform/sources.h"

#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <cerrno>

namespace vaskerel::platform {

struct SignalSource::State {
  State(Queue& queue, int signal, std::function<void()> h)
      : set(queue.context(), signal), handler(std::move(h)) {}
  asio::signal_set set;
  std::function<void()> handler;
  bool cancelled = false;
};

SignalSource::SignalSource(Queue& queue, int signal, std::function<void()> handler)
    : state_(std::make_shared<State>(queue, signal, std::move(handler))) {
  // asio installs its handler without SA_RESTART, so the signal would end a blocking
  // call on whichever thread it lands with EINTR, and not every library retries one
  // (PipeWire's loops take an interrupted wait for an answer as done).
  struct sigaction action {};
  if (::sigaction(signal, nullptr, &action) == 0 && (action.sa_flags & SA_RESTART) == 0) {
    action.sa_flags |= SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
  wait(state_);
}

SignalSource::~SignalSource() {
  cancel();
}

void SignalSource::cancel() {
  if (state_->cancelled) return;
  state_->cancelled = true;
  asio::error_code ignored;
  state_->set.cancel(ignored);
}

void SignalSource::wait(const std::shared_ptr<State>& state) {
  if (state->cancelled) return;
  state->set.async_wait([state](const asio::error_code& error, int) {
    if (error || state->cancelled) return;
    wait(state);
    state->handler();
  });
}

// asio would make a watched descriptor non-blocking, and that flag belongs to the open
// file, so it would also turn the sender's blocking sends into EAGAIN. So asio watches
// an epoll instance of our own, which in turn watches the descriptor.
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
  bool cancelled = false;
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
  if (state_->cancelled) return;
  state_->cancelled = true;
  asio::error_code ignored;
  state_->epoll.cancel(ignored);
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
