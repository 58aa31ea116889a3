#include "messaging/event.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

#include "platform/expected.h"

namespace vaskerel {
namespace {

const std::string kFallback =
    R"({"event":"error","message":"event could not be encoded","stage":"json","status":0})";

TEST(JsonData, ExactBytes) {
  const struct {
    Event event;
    std::string bytes;
  } cases[] = {
      {Event{{"status", 3}, {"event", "x"}}, R"({"event":"x","status":3})"},
      {Event{{"b", Event{{"z", 1}, {"a", Event::array({true, false})}}}, {"a", "/tmp/s"}},
       R"({"a":"/tmp/s","b":{"a":[true,false],"z":1}})"},
      {Event{{"m", "a \u2014 b \u2192 c \u2026"}},
       "{\"m\":\"a \xE2\x80\x94 b \xE2\x86\x92 c \xE2\x80\xA6\"}"},
      {Event{{"q", "say \"hi\" \\ back"}}, R"({"q":"say \"hi\" \\ back"})"},
      {Event{{"n", -2147483648LL}, {"u", 4294967295ULL}, {"z", 0}},
       R"({"n":-2147483648,"u":4294967295,"z":0})"},
      {Event{{"list", Event::array()}, {"obj", Event::object()}}, R"({"list":[],"obj":{}})"},
      {Event::object(), "{}"},
      {Event{{"ctl", "a\nb\tc\x01"}}, R"({"ctl":"a\nb\tc\u0001"})"},
      {Event{{"event", "error"}, {"status", 0}, {"stage", "json"}, {"message", "x"}},
       R"({"event":"error","message":"x","stage":"json","status":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonData(c.event), c.bytes);
    EXPECT_EQ(jsonLine(c.event), c.bytes);
  }
}

TEST(JsonData, InvalidUtf8BecomesReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(jsonData(Event{{"name", "zoom\xFF"}}), "{\"name\":\"zoom" + fffd + "\"}");
  EXPECT_EQ(jsonData(Event{{"name", "a\xC3"}}), "{\"name\":\"a" + fffd + "\"}");
  EXPECT_EQ(jsonData(Event{{"k", Event{{"deep", "\x80x"}}}}),
            "{\"k\":{\"deep\":\"" + fffd + "x\"}}");
}

TEST(JsonData, UnencodableEventsBecomeTheFallback) {
  const double inf = std::numeric_limits<double>::infinity();
  const Event cases[] = {
      Event{{"rate", inf}},
      Event{{"rate", std::numeric_limits<double>::quiet_NaN()}},
      Event{{"deep", Event{{"list", Event::array({1, -inf})}}}},
      Event::array({1, 2}),
      Event("text"),
      Event(),
      Event::binary({1, 2, 3}),
      Event{{"blob", Event::binary({1})}},
  };
  for (const auto& event : cases) {
    EXPECT_EQ(jsonData(event), kFallback);
  }
  EXPECT_EQ(kFallback.size(), 82u);
}

TEST(JsonData, FiniteFloatsAndLocale) {
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  EXPECT_EQ(jsonData(Event{{"x", 0.5}}), R"({"x":0.5})");
  std::setlocale(LC_ALL, previous.c_str());
  if (!comma) GTEST_SKIP() << "de_DE.UTF-8 is not generated (scripts/setup generates it)";
}

TEST(HelperError, EventKeysAndOrder) {
  const HelperError error{"socket", -2, "connect(/x): No such file or directory"};
  EXPECT_EQ(
      jsonLine(errorEvent(error)),
      R"({"event":"error","message":"connect(/x): No such file or directory","stage":"socket","status":-2})");
}

}  // namespace
}  // namespace vaskerel
