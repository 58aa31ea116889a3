// Queues: where the program's work runs. A queue runs its tasks one at a time, in the
// order in which they were submitted, on one thread.
//
//   MainQueue    the main thread's queue: run() hands the calling thread to it.
//   SerialQueue  a queue with a thread of its own, started by the constructor.
//
// Both are an asio::io_context underneath; timers and sources (timer.h, sources.h)
// deliver their handlers on a queue through it. Any thread may submit to any queue.
//
// No exception leaves a queue's thread: one that a task lets out goes to the task
// failure handler, and the queue continues with its next task.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vaskerel::platform {

// Gets the label of the queue whose task threw and the exception's text, on that queue's
// thread. Process-wide; an empty handler restores the default, which writes a line on
// standard error and aborts.
using TaskFailureHandler = std::function<void(const std::string& queue, const std::string& what)>;
void setTaskFailureHandler(TaskFailureHandler handler);

class Queue {
 public:
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Runs `task` on this queue after every task submitted before it; returns at once.
  void async(std::function<void()> task);

  // True on the thread that runs this queue's tasks.
  bool isCurrent() const;
  // Aborts, naming `operation`, unless called on this queue's thread: for operations
  // whose state belongs to the queue. Checked in every build.
  void expectCurrent(const char* operation) const;

  asio::io_context& context() { return state_->context; }
  const std::string& label() const { return state_->label; }

 protected:
  struct State {
    explicit State(std::string l) : label(std::move(l)) {}
    const std::string label;
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  };
  explicit Queue(std::string label) : state_(std::make_shared<State>(std::move(label))) {}
  // Runs the context's tasks until it stops or runs out of work.
  static void runTasks(State& state);

  std::shared_ptr<State> state_;
};

class MainQueue final : public Queue {
 public:
  MainQueue() : Queue("main") {}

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
