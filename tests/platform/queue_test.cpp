#include "platform/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/completion.h"

namespace vaskerel::platform {
namespace {

TEST(SerialQueue, RunsTasksInSubmissionOrderOneAtATime) {
  SerialQueue queue("test.serial");
  std::vector<int> order;  // touched only by the queue's tasks
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  Completion done;
  for (int i = 0; i < 1000; ++i) {
    queue.async([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  queue.async([&] { done.signal(); });
  ASSERT_TRUE(done.waitFor(std::chrono::seconds(10)));
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, TasksFromSeveralThreadsKeepEachThreadsOrder) {
  SerialQueue queue("test.serial");
  std::vector<std::pair<int, int>> seen;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        queue.async([&, t, i] { seen.emplace_back(t, i); });
    });
  }
  for (auto& p : producers)
    p.join();
  Completion done;
  queue.async([&] { done.signal(); });
  ASSERT_TRUE(done.waitFor(std::chrono::seconds(10)));
  ASSERT_EQ(seen.size(), 800u);
  int next[4] = {0, 0, 0, 0};
  for (auto [t, i] : seen)
    EXPECT_EQ(i, next[t]++);
}

TEST(SerialQueue, IsCurrentOnlyOnItsOwnThread) {
  SerialQueue queue("test.serial");
  EXPECT_FALSE(queue.isCurrent());
  std::atomic<bool> inside{false};
  Completion done;
  queue.async([&] {
    inside = queue.isCurrent();
    done.signal();
  });
  ASSERT_TRUE(done.waitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(inside);
}

// The last owner of a queue may be one of its own tasks.
TEST(SerialQueue, DestroyedByItsOwnTask) {
  auto queue = std::make_shared<SerialQueue>("test.serial");
  auto done = std::make_shared<Completion>();
  std::weak_ptr<SerialQueue> weak = queue;
  queue->async([keep = queue, done]() mutable {
    keep.reset();
    done->signal();
  });
  queue.reset();
  ASSERT_TRUE(done->waitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(weak.expired());
}

// Posted work waits for the main loop; the loop runs it on the calling thread.
TEST(MainQueue, RunsPostedWorkOnTheRunningThreadOnlyWhenRun) {
  MainQueue main;
  std::atomic<int> ran{0};
  std::thread::id where;
  std::thread poster([&] {
    main.async([&] {
      ++ran;
      where = std::this_thread::get_id();
    });
    main.async([&] { main.stop(); });
  });
  poster.join();
  EXPECT_EQ(ran, 0);
  main.run();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(where, std::this_thread::get_id());
}

// A task that throws reaches the handler on its queue's thread, and the queue goes on.
TEST(Queue, AnExceptionGoesToTheHandlerAndTheQueueGoesOn) {
  struct Report {
    std::string queue;
    std::string what;
    std::thread::id thread;
  };
  const struct {
    const char* what;
    std::function<void()> task;
    std::string text;
  } throws[] = {
      {"a standard exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"anything else", [] { throw 42; }, "an exception of unknown type"},
  };
  for (const auto& t : throws) {
    SCOPED_TRACE(t.what);
    std::mutex lock;
    std::vector<Report> reports;
    setTaskFailureHandler([&](const std::string& queue, const std::string& what) {
      std::lock_guard guard(lock);
      reports.push_back({queue, what, std::this_thread::get_id()});
    });

    MainQueue main;
    main.async(t.task);
    main.async([&] { main.stop(); });  // runs: the loop went on after the exception
    main.run();

    SerialQueue serial("test.throwing");
    std::thread::id serialThread;
    Completion after;
    serial.async(t.task);
    serial.async([&] {
      serialThread = std::this_thread::get_id();
      after.signal();
    });
    EXPECT_TRUE(after.waitFor(std::chrono::seconds(10)));

    setTaskFailureHandler({});
    std::lock_guard guard(lock);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].queue, "main");
    EXPECT_EQ(reports[0].thread, std::this_thread::get_id());
    EXPECT_EQ(reports[1].queue, "test.throwing");
    EXPECT_EQ(reports[1].thread, serialThread);
    for (const auto& report : reports)
      EXPECT_EQ(report.what, t.text);
  }
}

}  // namespace
}  // namespace vaskerel::platform
