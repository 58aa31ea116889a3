#include "backends/pipewire/libpipewire.h"

#include <string>
#include <utility>
#include <vector>

#include "backends/common/shared_library.h"

namespace vaskerel::pipewire {

Libpipewire pw;

Expected<Libpipewire> resolveLibpipewire(const char* file) {
  auto library = backends::SharedLibrary::open(file);
  if (!library) return library.error();
  Libpipewire found;
  std::vector<const char*> missing;
#define VASKEREL_RESOLVE(name) \
  if (!library->find("pw_" #name, found.name)) missing.push_back("pw_" #name);
  VASKEREL_LIBPIPEWIRE_FUNCTIONS(VASKEREL_RESOLVE)
#undef VASKEREL_RESOLVE
  if (!missing.empty()) {
    // An older libpipewire lacks one or two; a file that is no libpipewire lacks them all.
    constexpr size_t kNamed = 3;
    std::string message = std::string(file) + " lacks " + missing.front();
    for (size_t n = 1; n < missing.size() && n < kNamed; ++n)
      message += std::string(", ") + missing[n];
    if (missing.size() > kNamed) {
      message += " and " + std::to_string(missing.size() - kNamed) + " more functions";
    }
    return HelperError{"library", 0, std::move(message)};
  }
  std::move(*library).keep();
  return found;
}

Expected<const Libpipewire*> loadLibpipewire() {
  // Made once, by the first caller, while any other waits for it: the table is written
  // before any caller returns, and the threads that call through it start later.
  static const Expected<const Libpipewire*> loaded = []() -> Expected<const Libpipewire*> {
    auto resolved = resolveLibpipewire(kLibpipewireFile);
    if (!resolved) return resolved.error();
    pw = *resolved;
    return &pw;
  }();
  return loaded;
}

}  // namespace vaskerel::pipewire
