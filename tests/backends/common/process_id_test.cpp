// The process ids of both backends: a client key with the connection that saw it.
#include "backends/common/process_id.h"

#include <gtest/gtest.h>

#include <set>

namespace vaskerel::backends {
namespace {

constexpr uint64_t kLargestConnection = (uint64_t{1} << kConnectionBits) - 1;
constexpr uint64_t kLargestClient = (uint64_t{1} << kClientKeyBits) - 1;

TEST(ProcessId, KeysThatFitComeBackWhole) {
  const ProcessKey cases[] = {
      {1, 0},  // PulseAudio counts clients from 0
      {1, 1}, {1, 42}, {2, 42}, {1, 0xffffffff}, {kLargestConnection, kLargestClient}};
  std::set<uint64_t> seen;
  for (const ProcessKey& key : cases) {
    const auto id = processId(key);
    ASSERT_TRUE(id) << key.connection << "/" << key.client;
    EXPECT_NE(*id, 0u);
    // Ids are never negative as int64: the parent may read them as signed numbers.
    EXPECT_LT(*id, uint64_t{1} << 63);
    EXPECT_TRUE(seen.insert(*id).second) << key.connection << "/" << key.client;
    EXPECT_EQ(processKey(*id), key);
  }
}

TEST(ProcessId, RefusesWhatItCannotRepresent) {
  const ProcessKey cases[] = {
      {0, 42}, {kLargestConnection + 1, 1}, {1, kLargestClient + 1}, {~uint64_t{0}, ~uint64_t{0}}};
  for (const ProcessKey& key : cases) {
    EXPECT_EQ(processId(key), std::nullopt) << key.connection << "/" << key.client;
  }
  // A bare client key, a key of connection 0, and ids with the top bit set name nobody.
  for (const uint64_t id :
       {uint64_t{0}, uint64_t{42}, uint64_t{0x7fffffff}, ~uint64_t{0}, uint64_t{1} << 63}) {
    EXPECT_EQ(processKey(id), std::nullopt) << id;
  }
}

}  // namespace
}  // namespace vaskerel::backends
