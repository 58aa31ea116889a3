#include "permission/permission.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "messaging/protocol.h"
#include "platform/own_process.h"

namespace vaskerel::permission {
namespace {

constexpr const char* kTCCServiceAudioCapture = "kTCCServiceAudioCapture";

// Shared by the waiting thread and the request's completion; the last to let go frees it.
struct AnswerBox {
  std::mutex lock;
  std::condition_variable answered;
  std::optional<bool> answer;
};

void storeAnswer(void* context, bool granted) {
  std::unique_ptr<std::shared_ptr<AnswerBox>> owner(
      static_cast<std::shared_ptr<AnswerBox>*>(context));
  AnswerBox& box = **owner;
  {
    std::lock_guard guard(box.lock);
    box.answer = granted;
  }
  box.answered.notify_all();
}

}  // namespace

std::optional<TCCFunctions> tccFunctions(const char* path) {
  void* handle = ::dlopen(path, RTLD_NOW);  // never closed: the entry points outlive this call
  if (handle == nullptr) return std::nullopt;
  TCCFunctions functions;
  functions.preflight =
      reinterpret_cast<TCCPreflightFunction>(::dlsym(handle, "TCCAccessPreflight"));
  if (functions.preflight == nullptr) return std::nullopt;
  functions.request = reinterpret_cast<TCCRequestFunction>(::dlsym(handle, "TCCAccessRequest"));
  if (functions.request == nullptr) return std::nullopt;
  return functions;
}

std::string systemAudioState(const char* path) {
  auto functions = tccFunctions(path);
  if (!functions) return "unknown";
  switch (functions->preflight(kTCCServiceAudioCapture, nullptr)) {
    case 0:
      return "granted";
    case 1:
      return "denied";
    default:
      return "not_asked";
  }
}

Event permissionLine(bool request, double timeoutSeconds, const char* path) {
  std::string state = systemAudioState(path);
  bool asked = false;
  if (request && state == "not_asked") {
    if (auto functions = tccFunctions(path)) {
      auto box = std::make_shared<AnswerBox>();
      auto context = std::make_unique<std::shared_ptr<AnswerBox>>(box);
      functions->request(kTCCServiceAudioCapture, nullptr, storeAnswer, context.release());
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
      {
        std::unique_lock guard(box->lock);
        box->answered.wait_until(guard, deadline, [&] { return box->answer.has_value(); });
      }
      // The line reports what the service says now, not the answer itself.
      state = systemAudioState(path);
      asked = true;
    }
  }
  return Event{
      {"system_audio", state}, {"asked", asked}, {"pid", ownPID()}, {"protocol", kProtocolVersion}};
}
}  // namespace vaskerel::permission
