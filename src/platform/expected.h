// The one error value of the program and the result type of every fallible operation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace vaskerel {

// Which step failed, the system's number, and a text. messaging/event.h turns it into
// the "error" event.
struct HelperError {
  std::string stage;
  int32_t status = 0;
  std::string message;

  bool operator==(const HelperError&) const = default;
};

// The result of a fallible operation: its value or the error that stopped it.
template <typename T, typename Error = HelperError>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vaskerel
