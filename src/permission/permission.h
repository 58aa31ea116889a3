// `permission`: the state of the System Audio Recording permission, from the system's
// privacy-permission service, which is loaded at run time. Where it cannot be loaded
// (always on Linux) the state is "unknown" and nothing is asked.
#pragma once

#include <optional>
#include <string>

#include "messaging/event.h"

namespace vaskerel::permission {

inline constexpr const char* kTCCFrameworkPath =
    "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";

// The service's two entry points. The completion of a request may run on any thread,
// exactly once, with true when the permission is granted.
using TCCCompletion = void (*)(void* context, bool granted);
using TCCPreflightFunction = int (*)(const char* service, const void* options);
using TCCRequestFunction = void (*)(const char* service, const void* options,
                                    TCCCompletion completion, void* context);

struct TCCFunctions {
  TCCPreflightFunction preflight = nullptr;
  TCCRequestFunction request = nullptr;
};

// Loads the library at `path` (kept loaded) and finds both entry points.
std::optional<TCCFunctions> tccFunctions(const char* path);

// "granted", "denied", "not_asked" or "unknown".
std::string systemAudioState(const char* path);

// The permission line; with `request` and a state of "not_asked", asks first and waits
// at most `timeoutSeconds` for the answer.
Event permissionLine(bool request, double timeoutSeconds, const char* path);

}  // namespace vaskerel::permission
