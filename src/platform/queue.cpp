#include "platform/queue.h"

#include <pthread.h>

#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace vaskerel::platform {
namespace {

std::mutex handlerLock;
TaskFailureHandler handler;  // guarded by handlerLock

void reportTaskFailure(const std::string& queue, const std::string& what) {
  TaskFailureHandler current;
  {
    std::lock_guard guard(handlerLock);
    current = handler;
  }
  if (current) return current(queue, what);
  std::fprintf(stderr, "exception in a task on queue %s: %s\n", queue.c_str(), what.c_str());
  std::abort();
}

}  // namespace

void setTaskFailureHandler(TaskFailureHandler newHandler) {
  std::lock_guard guard(handlerLock);
  handler = std::move(newHandler);
}

void Queue::runTasks(State& state) {
  // After an exception the context continues where it stopped; run() again resumes it.
  for (;;) {
    try {
      state.context.run();
      return;
    } catch (const std::exception& exception) {
      reportTaskFailure(state.label, exception.what());
    } catch (...) {
      reportTaskFailure(state.label, "an exception of unknown type");
    }
  }
}

void Queue::async(std::function<void()> task) {
  asio::post(state_->context, std::move(task));
}

bool Queue::isCurrent() const {
  return state_->context.get_executor().running_in_this_thread();
}

void Queue::expectCurrent(const char* operation) const {
  if (isCurrent()) return;
  std::fprintf(stderr, "%s called outside queue %s\n", operation, state_->label.c_str());
  std::abort();
}

void MainQueue::run() {
  state_->context.restart();
  runTasks(*state_);
}

void MainQueue::stop() {
  state_->context.stop();
}

SerialQueue::SerialQueue(const std::string& label) : Queue(label) {
  // The thread keeps the state alive, so a queue destroyed from its own task is safe.
  thread_ = std::thread([state = state_] { runTasks(*state); });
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
