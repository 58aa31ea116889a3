// A capture stream's links against the real server: a link that the server made to
// another port than the one we meant (its id passed to a stranger in the meantime) is
// removed, and nothing that came through it reaches the block.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "backends/pipewire/capture_stream.h"
#include "backends/pipewire/libpipewire.h"
#include "backends/pipewire/pipewire_graph.h"
#include "platform/process_identity.h"
#include "support/pipewire_support.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace vaskerel::pipewire {
namespace {

const testing::TempDir kHome;
[[maybe_unused]] const bool kHomeSet = ::setenv("HOME", kHome.path().c_str(), 1) == 0;
[[maybe_unused]] const bool kRemoteUnset = ::unsetenv("PIPEWIRE_REMOTE") == 0;

constexpr double kAmplitude = 0.5;
constexpr double kAbsentDb = -90;

// Wakes a waiter whenever the mirror changes.
class Wake final : public GraphObserver {
 public:
  explicit Wake(pw_thread_loop*& loop) : loop_(loop) {}
  void nodeChanged(const GraphNode& /*node*/) override { signal(); }
  void clientRemoved(const GraphClient& /*client*/) override { signal(); }
  void portAdded(const GraphPort& /*port*/) override { signal(); }
  void portRemoved(uint32_t /*portId*/) override { signal(); }
  void processesChanged() override { signal(); }

 private:
  void signal() { pw_thread_loop_signal(loop_, false); }
  pw_thread_loop*& loop_;
};

// A connection of the test's own with a mirror of the graph; every call into it holds the
// loop's lock.
class StreamLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::getenv("PIPEWIRE_RUNTIME_DIR"), nullptr) << "run through ctest";
    // The streams and the mirror call libpipewire through the backend's table.
    const auto loaded = loadLibpipewire();
    ASSERT_TRUE(loaded) << loaded.error().message;
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("stream-link-test", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    ASSERT_EQ(pw_thread_loop_start(loop_), 0);
    Locked lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    ASSERT_NE(core_, nullptr);
    static const pw_core_events events = {.version = PW_VERSION_CORE_EVENTS,
                                          .info = nullptr,
                                          .done = &StreamLinks::onDone,
                                          .ping = nullptr,
                                          .error = nullptr,
                                          .remove_id = nullptr,
                                          .bound_id = nullptr,
                                          .add_mem = nullptr,
                                          .remove_mem = nullptr};
    pw_core_add_listener(core_, &coreListener_, &events, this);
    graph_ = std::make_unique<Graph>(pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0), observer_,
                                     platform::procTable());
  }

  void TearDown() override {
    if (loop_ == nullptr) return;
    {
      Locked lock(loop_);
      stream_.reset();
      graph_.reset();
      if (core_ != nullptr) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
      }
    }
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }

  struct Locked {
    explicit Locked(pw_thread_loop* loop) : loop(loop) { pw_thread_loop_lock(loop); }
    ~Locked() { pw_thread_loop_unlock(loop); }
    pw_thread_loop* loop;
  };

  // Waits with the lock held until `done` holds or twenty seconds pass (a loaded machine).
  template <typename Done>
  bool waitUntil(Done done) {
    timespec deadline{};
    pw_thread_loop_get_time(loop_, &deadline, 20'000'000'000);
    while (!done()) {
      if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) return done();
    }
    return true;
  }

  // Everything the server sent before this call has reached the mirror.
  bool roundTrip() {
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    return waitUntil([&] { return lastDone_ >= seq; });
  }

  // The application's output port for the left channel, once the mirror has it.
  std::optional<GraphPort> leftOutputOf(pid_t pid) {
    std::optional<GraphPort> found;
    roundTrip();
    waitUntil([&] {
      for (const auto& [id, port] : graph_->ports()) {
        const GraphNode* node = graph_->node(port.nodeId);
        if (!port.output || port.monitor || port.channel != "FL" || node == nullptr) continue;
        const auto client = graph_->clients().find(node->clientId);
        if (client != graph_->clients().end() && client->second->pid == pid) found = port;
      }
      return found.has_value();
    });
    return found;
  }

  static void onDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<StreamLinks*>(data);
    if (id == PW_ID_CORE) self->lastDone_ = seq;
    pw_thread_loop_signal(self->loop_, false);
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook coreListener_{};
  Wake observer_{loop_};
  std::unique_ptr<Graph> graph_;
  int lastDone_ = -1;
  CaptureStreamPtr stream_;
  // What the stream's block keeps; it outlives the stream, which TearDown ends.
  testing::ToneMeter meter_;
  testing::TempDir folder_;
};

TEST_F(StreamLinks, ALinkThatReachedAStrangersPortCarriesNothing) {
  testing::FakeMeetingApp captured(folder_.path(), "zoom", 700, kAmplitude);
  testing::FakeMeetingApp stranger(folder_.path(), "music-player", 440, kAmplitude);
  Locked lock(loop_);
  const auto capturedPort = leftOutputOf(captured.pid());
  const auto strangerPort = leftOutputOf(stranger.pid());
  ASSERT_TRUE(capturedPort && strangerPort);

  stream_ = CaptureStream::create(core_, loop_,
                                  {.nodeName = kCaptureNodeName,
                                   .description = "stream link test",
                                   .global = false,
                                   .rate = 48000,
                                   .mix = nullptr,
                                   .mixInput = 0});
  ASSERT_TRUE(stream_);
  ASSERT_TRUE(waitUntil([&] { return stream_->ready(*graph_); }));
  stream_->start(std::make_shared<const CaptureCallback>(meter_.block()));

  // What the server sees when the id of the port we meant has passed to a stranger:
  // the id names the stranger's port, our mirror still knows the port we meant.
  GraphPort meant = *strangerPort;
  meant.serial = capturedPort->serial;
  stream_->linkFrom(*graph_, meant);
  // A genuine link beside it: once anything is heard, every hold is off, so the wrong
  // link has been removed by then.
  stream_->linkFrom(*graph_, *capturedPort);
  {
    pw_thread_loop_unlock(loop_);
    const bool heard = testing::pollUntil([&] {
      return meter_.frames() >= 48000 && meter_.amplitude(700, 24000, 0) > kAmplitude / 2;
    });
    pw_thread_loop_lock(loop_);
    ASSERT_TRUE(heard) << "the genuine link carries nothing";
  }
  const size_t frames = meter_.frames();
  EXPECT_LT(testing::decibels(meter_.amplitude(440, frames, 0), 1.0), kAbsentDb);
  EXPECT_LT(testing::decibels(meter_.amplitude(440, frames, 1), 1.0), kAbsentDb);
  const auto dump = testing::dumpGraph();
  EXPECT_EQ(testing::linksBetween(dump, testing::nodesOfProcess(dump, stranger.pid()),
                                  testing::nodesNamedWith(dump, kCaptureNodeName)),
            0u);
}

}  // namespace
}  // namespace vaskerel::pipewire
