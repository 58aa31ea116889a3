// Queues: where the program's work runs. A queue runs its tasks one at a time, in the
// order in which they were submitted, on one thread.
//
//   MainQueue    the main thread's queue: run() hands the calling thread to it.
//   SerialQueue  a queue with a thread of its own, started by the constructor.
//
// Both are an asio::io_context underneath; timers and sources (timer.h, sources.h)
// deliver their handlers on a queue through it. Any thread may submit to any queue.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vaskerel::platform {

class Queue {
 public:
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Runs `task` on this queue after every task submitted before it; returns at once.
  void async(std::function<void()> task);

  // True on the thread that runs this queue's tasks.
  bool isCurrent() const;

  asio::io_context& context() { return state_->context; }

 protected:
  struct State {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  };
  Queue() : state_(std::make_shared<State>()) {}

  std::shared_ptr<State> state_;
};

class MainQueue final : public Queue {
 public:
  MainQueue() = default;

  // Runs tasks on the calling thread until stop(). The program never stops it: it
  // exits from inside a task.
  void run();
  void stop();
};

class SerialQueue final : public Queue {
 public:
  // `label` names the thread (for debuggers and logs).
  explicit SerialQueue(const std::string& label);
  // Tasks not yet started are dropped. Waits for a running task to end, unless the
  // queue is destroyed by one of its own tasks, whose thread then ends by itself.
  ~SerialQueue() override;

 private:
  std::thread thread_;
};

}  // namespace vaskerel::platform
