#include "platform/unicode.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <string>

namespace vaskerel::platform {
namespace {

TEST(UTF8Decoding, ReplacesEachMaximalInvalidSubsequenceByOneReplacementCharacter) {
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"zoom", "zoom"},
      {"\xC3\x84pp", "\u00C4pp"},
      {"\xE2\x82\xAC", "\u20AC"},
      {"\xF0\x9F\x98\x80", "\U0001F600"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"sl\xFF"
       "ep",
       "sl\uFFFDep"},
      {"a\x80"
       "b",
       "a\uFFFDb"},
      // Overlong forms, surrogates and code points above U+10FFFF: every byte is its own
      // invalid subsequence.
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      // A truncated sequence is one replacement, whatever ends it.
      {"\xE2\x82", "\uFFFD"},
      {"\xE2\x82x", "\uFFFDx"},
      {"\xF0\x9F\x98"
       "A",
       "\uFFFDA"},
      {"\xF0\x9F\x98\xC3\x84", "\uFFFD\u00C4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validUTF8(c.bytes), c.expected) << c.bytes;
  EXPECT_EQ(decodeUTF8("\xF0\x9F\x98\x80z"), U"\U0001F600z");
}

// The process locale must not matter: the table runs under locales whose own case rules
// know nothing beyond ASCII ("C") or differ.
TEST(Lowercasing, IsUnicodeAwareUnderAnyLocale) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Cisco-Systems.Spark", "cisco-systems.spark"},
      {"\u00C4PP", "\u00E4pp"},
      {"\u0414\u041E\u041C", "\u0434\u043E\u043C"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},
      {"\U00010400", "\U00010428"},
      {"already lower 42 \u00E4", "already lower 42 \u00E4"},
      {"A\xFF", "a\uFFFD"},
  };
  for (const char* name : {"C", "C.UTF-8", "de_DE.UTF-8"}) {
    const locale_t locale = ::newlocale(LC_ALL_MASK, name, locale_t{});
    if (locale == locale_t{}) continue;  // not installed here
    const locale_t previous = ::uselocale(locale);
    for (const auto& c : cases)
      EXPECT_EQ(lowercased(c.text), c.expected) << name << ": " << c.text;
    ::uselocale(previous);
    ::freelocale(locale);
  }
}

TEST(SpaceTrimming, TrimsSpaceSeparatorsAndTabsButNotLineBreaks) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {" zoom ", "zoom"},
      {"\tzoom\t", "zoom"},
      {"zoom\u00A0", "zoom"},
      {"\u3000\u2009zoom\u202F\u205F\u1680", "zoom"},
      {"zo om", "zo om"},
      {" \u00A0\t ", ""},
      {"zoom\n", "zoom\n"},
      {"\r\nzoom", "\r\nzoom"},
      {"\u2028zoom", "\u2028zoom"},
      {"\u200Bzoom", "\u200Bzoom"},  // a zero-width space is a format character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeUTF8(trimmedSpaces(decodeUTF8(c.text))), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace vaskerel::platform
