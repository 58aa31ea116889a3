#include "backends/pipewire/pipewire_values.h"

#include <gtest/gtest.h>

namespace vaskerel::pipewire {
namespace {

TEST(PipeWireValues, PidsAreWholeNumbersFromOne) {
  const struct {
    const char* text;
    std::optional<int32_t> pid;
  } cases[] = {{"1234", 1234},         {"1", 1},
               {"0", std::nullopt},    {"-5", std::nullopt},
               {"", std::nullopt},     {"12ab", std::nullopt},
               {" 12", std::nullopt},  {"99999999999", std::nullopt},
               {nullptr, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(parsePid(c.text), c.pid) << (c.text ? c.text : "null");
  }
}

TEST(PipeWireValues, ChannelsFeedTheMatchingInputs) {
  const struct {
    const char* channel;
    unsigned inputs;
  } cases[] = {{"FL", kLeftInput},    {"RL", kLeftInput},   {"SL", kLeftInput},
               {"FR", kRightInput},   {"RR", kRightInput},  {"SR", kRightInput},
               {"MONO", kBothInputs}, {"FC", kBothInputs},  {"LFE", kBothInputs},
               {"", kBothInputs},     {"AUX3", kBothInputs}};
  for (const auto& c : cases) {
    EXPECT_EQ(inputsForChannel(c.channel), c.inputs) << c.channel;
  }
}

TEST(PipeWireValues, ObjectListsWriteWhatFits) {
  const std::vector<AudioObjectID> ids = {7, 8, 9};
  const struct {
    uint32_t size;
    uint32_t written;
  } cases[] = {{0, 0}, {3, 0}, {4, 4}, {11, 8}, {12, 12}, {40, 12}};
  for (const auto& c : cases) {
    std::vector<AudioObjectID> out(10, 0);
    uint32_t size = c.size;
    writeObjectList(ids, &size, out.data());
    EXPECT_EQ(size, c.written) << c.size;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], i < c.written / 4 ? ids[i] : 0u) << c.size << " at " << i;
    }
  }
}

TEST(PipeWireValues, DefaultNodeNamesComeFromJson) {
  EXPECT_EQ(defaultNodeName("{\"name\":\"vaskerel-null-sink\"}"), "vaskerel-null-sink");
  for (const char* bad : {"", "{", "[]", "{\"name\":3}", "{\"other\":\"x\"}"}) {
    EXPECT_EQ(defaultNodeName(bad), "") << bad;
  }
  EXPECT_EQ(defaultNodeName(nullptr), "");
}

}  // namespace
}  // namespace vaskerel::pipewire
