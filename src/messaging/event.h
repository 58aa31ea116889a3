// Events are JSON objects with sorted keys; jsonData is their only encoding.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/expected.h"

namespace vaskerel {

// std::map-backed, so keys come out sorted at every level.
using Event = nlohmann::json;

// The bytes of one compact JSON object, no line feed. Never fails: anything that is
// not a JSON object of finite values becomes the fixed "event could not be encoded"
// error. Invalid UTF-8 in a string becomes U+FFFD.
std::string jsonData(const Event& event);

// The same bytes, for callers that write a line (and add the line feed themselves).
std::string jsonLine(const Event& event);

// {"event":"error","message":…,"stage":…,"status":…}
Event errorEvent(const HelperError& error);

// What jsonData returns for an event it cannot encode.
inline constexpr const char* kUnencodableEventJSON =
    R"({"event":"error","message":"event could not be encoded","stage":"json","status":0})";

}  // namespace vaskerel
