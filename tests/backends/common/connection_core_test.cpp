// The connection bookkeeping of both backends over a fake server whose connection attempts
// the test decides: what a call returns while no server replies, how often it tries again,
// and what a call that finds another one connecting returns.
#include "backends/common/connection_core.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vaskerel::backends {
namespace {

using namespace std::chrono_literals;

struct FakeLoop {
  std::mutex mutex;
  std::condition_variable_any changed;  // notified under the mutex
};
void lockFake(FakeLoop* loop) {
  loop->mutex.lock();
}
void unlockFake(FakeLoop* loop) {
  loop->mutex.unlock();
}
using FakeLock = LoopLock<FakeLoop, lockFake, unlockFake>;

struct FakeConnection : ConnectionState {};

// A marker outcome: the attempt stays connecting until release() is called, then fails
// with `held`.
constexpr AudioStatus kHold = -1;

class FakeServer final : public ConnectionCore<FakeServer, FakeConnection, FakeLock> {
 public:
  explicit FakeServer(Clock::duration interval) : ConnectionCore("Fake", interval) {}

  // The outcomes of the next attempts, in order.
  std::deque<AudioError> outcomes;
  AudioError held;

  AudioStatus call() {
    return whenConnected([](const FakeLock& /*lock*/) { return kAudioOK; });
  }
  AudioError error(AudioStatus status) { return errorFor(status); }
  void loseConnection() {
    FakeLock lock(&loop_);
    connection_->lost = true;
  }
  int attempts() {
    FakeLock lock(&loop_);
    return attempts_;
  }
  // Waits until `count` calls wait on the loop at once.
  void awaitWaiters(int count) {
    FakeLock lock(&loop_);
    std::unique_lock wait(loop_.mutex, std::adopt_lock);
    loop_.changed.wait(wait, [&] { return waiters_ >= count; });
    wait.release();
  }
  void release() {
    FakeLock lock(&loop_);
    released_ = true;
    loop_.changed.notify_all();
  }

  // The hooks of the core.
  bool startLoop() { return true; }
  FakeLock lockLoop() { return FakeLock(&loop_); }
  template <typename Predicate>
  bool waitUntil(const FakeLock& /*lock*/, Clock::duration timeout, Predicate done) {
    std::unique_lock wait(loop_.mutex, std::adopt_lock);
    ++waiters_;
    loop_.changed.notify_all();
    const bool held = loop_.changed.wait_for(wait, timeout, done);
    --waiters_;
    wait.release();
    return held;
  }
  AudioError openConnection(const FakeLock& lock) {
    ++attempts_;
    if (outcomes.empty()) return {kAudioFailed, "an attempt the test did not expect"};
    AudioError outcome = outcomes.front();
    outcomes.pop_front();
    connection_ = std::make_unique<FakeConnection>();
    connection_->generation = nextGeneration();
    if (outcome.status == kHold) {
      waitUntil(lock, 1h, [&] { return released_; });
      outcome = held;
    }
    if (outcome.status == kAudioOK) {
      connection_->ready = true;
    } else {
      dropConnection(lock);
    }
    return outcome;
  }
  void dropConnection(const FakeLock& /*lock*/) {
    connection_.reset();
    loop_.changed.notify_all();
  }

 private:
  FakeLoop loop_;
  int attempts_ = 0;
  int waiters_ = 0;
  bool released_ = false;
};

TEST(ConnectionCore, AFailedAttemptSaysWhyUntilTheNextOne) {
  // Refused, and a server that takes no more clients: each status and detail stands for
  // the calls that come before the next attempt.
  for (const AudioError& failure :
       {AudioError{kAudioNotRunning, "unix:/run/pulse/native: Connection refused"},
        AudioError{kAudioFull, "too many clients"}}) {
    FakeServer server(1h);
    server.outcomes = {failure};
    EXPECT_EQ(server.call(), failure.status);
    EXPECT_EQ(server.call(), failure.status);
    EXPECT_EQ(server.attempts(), 1);
    EXPECT_EQ(server.error(failure.status).detail, failure.detail);
    // Another status is the call's own, without the connection's detail.
    EXPECT_EQ(server.error(kAudioFailed).detail, "");
  }
}

TEST(ConnectionCore, TriesAgainOnceTheIntervalHasPassed) {
  FakeServer server(0s);
  server.outcomes = {{kAudioNotRunning, "XDG_RUNTIME_DIR is not set"}, {kAudioOK}};
  EXPECT_EQ(server.call(), kAudioNotRunning);
  EXPECT_EQ(server.call(), kAudioOK);
  EXPECT_EQ(server.call(), kAudioOK);
  EXPECT_EQ(server.attempts(), 2);
}

TEST(ConnectionCore, ALostConnectionIsReleasedByTheNextCall) {
  {
    FakeServer server(1h);
    server.outcomes = {{kAudioOK}};
    ASSERT_EQ(server.call(), kAudioOK);
    server.loseConnection();
    EXPECT_EQ(server.call(), kAudioNotRunning);
    EXPECT_EQ(server.error(kAudioNotRunning).detail, "the server went away");
  }
  {
    FakeServer server(0s);
    server.outcomes = {{kAudioOK}, {kAudioOK}};
    ASSERT_EQ(server.call(), kAudioOK);
    server.loseConnection();
    EXPECT_EQ(server.call(), kAudioOK);
    EXPECT_EQ(server.attempts(), 2);
  }
}

TEST(ConnectionCore, ACallThatFindsAnotherConnectingTakesItsOutcome) {
  FakeServer server(0s);
  server.outcomes = {{kHold}};
  server.held = {kAudioFull, "too many clients"};
  AudioStatus first = kAudioOK;
  AudioStatus second = kAudioOK;
  std::thread connecting([&] { first = server.call(); });
  server.awaitWaiters(1);
  std::thread waiting([&] { second = server.call(); });
  server.awaitWaiters(2);
  server.release();
  connecting.join();
  waiting.join();
  EXPECT_EQ(first, kAudioFull);
  EXPECT_EQ(second, kAudioFull);
  EXPECT_EQ(server.attempts(), 1);
}

}  // namespace
}  // namespace vaskerel::backends
