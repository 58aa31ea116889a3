#include "backends/common/shared_library.h"

#include <dlfcn.h>

#include <string>

namespace vaskerel::backends {

Expected<SharedLibrary> SharedLibrary::open(const char* file) {
  // Local: the library's names must not stand in for anyone else's.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror() names the file itself: "libx.so.0: cannot open shared object file: …".
    const char* why = ::dlerror();
    return HelperError{"library", 0, std::string("cannot load ") + (why ? why : file)};
  }
  return SharedLibrary(handle);
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const {
  return ::dlsym(handle_, name);
}

}  // namespace vaskerel::backends
