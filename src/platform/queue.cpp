#include "platform/queue.h"

#include <pthread.h>

#include <asio/post.hpp>

namespace vaskerel::platform {

void Queue::async(std::function<void()> task) {
  asio::post(state_->context, std::move(task));
}

bool Queue::isCurrent() const {
  return state_->context.get_executor().running_in_this_thread();
}

void MainQueue::run() {
  state_->context.restart();
  state_->context.run();
}

void MainQueue::stop() {
  state_->context.stop();
}

SerialQueue::SerialQueue(const std::string& label) {
  // The thread keeps the state alive, so a queue destroyed from its own task is safe.
  thread_ = std::thread([state = state_] { state->context.run(); });
  // Thread names hold 15 bytes: keep the label's last part ("send", "capture").
  const std::string name = label.substr(label.rfind('.') + 1).substr(0, 15);
  ::pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
  state_->guard.reset();
  state_->context.stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace vaskerel::platform
