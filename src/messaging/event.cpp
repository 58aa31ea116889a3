#include "messaging/event.h"

#include <cmath>

namespace vaskerel {
namespace {

bool isEncodable(const Event& value) {
  switch (value.type()) {
    case Event::value_t::null:
    case Event::value_t::boolean:
    case Event::value_t::string:
    case Event::value_t::number_integer:
    case Event::value_t::number_unsigned:
      return true;
    case Event::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Event::value_t::array:
    case Event::value_t::object:
      for (const auto& element : value) {
        if (!isEncodable(element)) return false;
      }
      return true;
    case Event::value_t::binary:
    case Event::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

std::string jsonData(const Event& event) {
  if (!event.is_object() || !isEncodable(event)) return kUnencodableEventJSON;
  try {
    // Compact, UTF-8 kept as is, "/" never escaped; invalid UTF-8 becomes U+FFFD.
    return event.dump(-1, ' ', false, Event::error_handler_t::replace);
  } catch (...) {
    return kUnencodableEventJSON;
  }
}

std::string jsonLine(const Event& event) {
  return jsonData(event);
}

Event errorEvent(const HelperError& error) {
  return Event{{"event", "error"},
               {"stage", error.stage},
               {"status", error.status},
               {"message", error.message}};
}

}  // namespace vaskerel
