// A client library opened at run time: the backends load theirs when they first need a
// server rather than linking it, so that the program starts and runs without it.
#pragma once

#include <utility>

#include "platform/expected.h"

namespace vaskerel::backends {

class SharedLibrary {
 public:
  // Opens `file` as dlopen finds it, with every symbol bound now; the error carries
  // dlerror()'s reason.
  static Expected<SharedLibrary> open(const char* file);

  SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();  // closes it, unless it is kept

  // Points `function` at the library's function `name`; false, and null, when it lacks it.
  template <typename Function>
  bool find(const char* name, Function*& function) const {
    function = reinterpret_cast<Function*>(symbol(name));
    return function != nullptr;
  }

  // Leaves the library loaded until the process ends: its functions are handed out, and a
  // client library runs threads of its own that closing it would pull the code from.
  void keep() && { handle_ = nullptr; }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* symbol(const char* name) const;

  void* handle_;
};

}  // namespace vaskerel::backends
