#include "backends/common/process_id.h"

namespace vaskerel::backends {
namespace {
constexpr uint64_t kClientLimit = uint64_t{1} << kClientKeyBits;
constexpr uint64_t kConnectionLimit = uint64_t{1} << kConnectionBits;
}  // namespace

std::optional<uint64_t> processId(const ProcessKey& key) {
  if (key.connection == 0 || key.connection >= kConnectionLimit || key.client >= kClientLimit) {
    return std::nullopt;
  }
  return (key.connection << kClientKeyBits) | key.client;
}

std::optional<ProcessKey> processKey(uint64_t id) {
  const ProcessKey key{id >> kClientKeyBits, id & (kClientLimit - 1)};
  if (processId(key) != id) return std::nullopt;
  return key;
}

}  // namespace vaskerel::backends
