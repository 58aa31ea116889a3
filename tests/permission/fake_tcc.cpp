// A scriptable stand-in for the privacy-permission service, loaded with dlopen by the
// permission tests through the same code as the real framework.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using Completion = void (*)(void* context, bool granted);

enum class Answer { kAtOnce = 0, kFromAnotherThread = 1, kNever = 2 };

std::mutex gLock;
int gPreflight = 2;
int gPreflightAfterAnswer = 0;
bool gGrant = true;
Answer gAnswer = Answer::kAtOnce;
int gRequests = 0;
Completion gPending = nullptr;
void* gPendingContext = nullptr;
std::thread gAnswerer;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int TCCAccessPreflight(const char*, const void*) {
  std::lock_guard guard(gLock);
  return gPreflight;
}

#ifndef FAKE_TCC_WITHOUT_REQUEST
__attribute__((visibility("default"))) void TCCAccessRequest(const char*, const void*,
                                                             Completion completion, void* context) {
  std::unique_lock guard(gLock);
  ++gRequests;
  switch (gAnswer) {
    case Answer::kAtOnce:
      gPreflight = gPreflightAfterAnswer;
      guard.unlock();
      completion(context, gGrant);
      break;
    case Answer::kFromAnotherThread:
      gAnswerer = std::thread([completion, context] {
        bool grant;
        {
          std::lock_guard inner(gLock);
          gPreflight = gPreflightAfterAnswer;
          grant = gGrant;
        }
        completion(context, grant);
      });
      break;
    case Answer::kNever:
      gPending = completion;
      gPendingContext = context;
      break;
  }
}
#endif

// The script: what preflight answers now, how and what a request answers, and what
// preflight answers after that.
__attribute__((visibility("default"))) void fake_tcc_script(int preflight, int answer, bool grant,
                                                            int preflightAfterAnswer) {
  if (gAnswerer.joinable()) gAnswerer.join();
  std::lock_guard guard(gLock);
  gPreflight = preflight;
  gAnswer = static_cast<Answer>(answer);
  gGrant = grant;
  gPreflightAfterAnswer = preflightAfterAnswer;
  gRequests = 0;
}

__attribute__((visibility("default"))) int fake_tcc_requests() {
  std::lock_guard guard(gLock);
  return gRequests;
}

// Answers a request that was left pending; returns whether there was one.
__attribute__((visibility("default"))) bool fake_tcc_answer_pending(bool grant) {
  Completion completion;
  void* context;
  {
    std::lock_guard guard(gLock);
    completion = gPending;
    context = gPendingContext;
    gPending = nullptr;
  }
  if (completion == nullptr) return false;
  completion(context, grant);
  return true;
}

__attribute__((visibility("default"))) void fake_tcc_join() {
  if (gAnswerer.joinable()) gAnswerer.join();
}

}  // extern "C"
