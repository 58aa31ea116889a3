#include "platform/timer.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>

namespace vaskerel::platform {

// Shared by the Timer and its pending wait, so that whichever ends last frees it.
struct Timer::State {
  State(Queue& queue, std::function<void()> h) : timer(queue.context()), handler(std::move(h)) {}
  asio::steady_timer timer;  // touched only on the queue's thread
  std::function<void()> handler;
  Duration period{0};
  bool repeats = false;
  std::atomic<bool> cancelled{false};
};

Timer::Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

Timer::~Timer() {
  cancel();
}

std::unique_ptr<Timer> Timer::once(Queue& queue, Duration delay, std::function<void()> handler) {
  auto state = std::make_shared<State>(queue, std::move(handler));
  // The steady_timer belongs to the queue's thread: arm it there.
  asio::post(queue.context(), [state, delay] {
    state->timer.expires_after(delay);
    arm(state);
  });
  return std::make_unique<Timer>(state);
}

std::unique_ptr<Timer> Timer::repeating(Queue& queue, Duration first, Duration period,
                                        std::function<void()> handler) {
  auto state = std::make_shared<State>(queue, std::move(handler));
  state->period = period;
  state->repeats = true;
  asio::post(queue.context(), [state, first] {
    state->timer.expires_after(first);
    arm(state);
  });
  return std::make_unique<Timer>(state);
}

void Timer::arm(const std::shared_ptr<State>& state) {
  if (state->cancelled) return;
  state->timer.async_wait([state](const asio::error_code& error) {
    if (error || state->cancelled) return;
    if (state->repeats) {
      // Missed deadlines are coalesced into this one firing, as a late queue would.
      auto next = state->timer.expiry() + state->period;
      const auto now = std::chrono::steady_clock::now();
      if (next <= now) next += ((now - next) / state->period + 1) * state->period;
      state->timer.expires_at(next);
      arm(state);
    }
    state->handler();
  });
}

void Timer::cancel() {
  if (state_->cancelled.exchange(true)) return;
  // Wake the pending wait so that it lets go of the state now rather than at expiry.
  asio::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
}

}  // namespace vaskerel::platform
