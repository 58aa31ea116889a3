#include "platform/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace vaskerel::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// glibc's built-in C.UTF-8 carries the Unicode case tables and exists whatever the
// environment says; uselocale and LANG never reach a locale object held here.
locale_t caseLocale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

char32_t lowercased(char32_t c) {
  static_assert(sizeof(wchar_t) == sizeof(char32_t));
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 0x20 : c;
  const locale_t locale = caseLocale();
  // Without the table (a libc lacking C.UTF-8) only ASCII is folded, never something
  // that depends on the environment.
  if (locale == locale_t{}) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
}

}  // namespace

std::u32string decodeUTF8(std::string_view bytes) {
  std::u32string text;
  text.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    if (lead < 0x80) {
      text.push_back(lead);
      ++i;
      continue;
    }
    // Valid continuation ranges of the second byte exclude overlong forms, surrogates
    // and code points above U+10FFFF.
    int need = 0;
    char32_t c = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      c = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      c = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      text.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t next = i + 1;
    int have = 0;
    while (have < need && next < bytes.size()) {
      const auto byte = static_cast<uint8_t>(bytes[next]);
      if (byte < low || byte > high) break;
      c = (c << 6) | (byte & 0x3F);
      ++next;
      ++have;
      low = 0x80;
      high = 0xBF;
    }
    // A broken sequence is replaced as a whole up to the byte that broke it; that
    // byte starts the next sequence.
    text.push_back(have == need ? c : kReplacement);
    i = next;
  }
  return text;
}

std::string encodeUTF8(std::u32string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (char32_t c : text) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
      bytes.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      bytes.push_back(static_cast<char>(0xC0 | (c >> 6)));
      bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      bytes.push_back(static_cast<char>(0xE0 | (c >> 12)));
      bytes.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      bytes.push_back(static_cast<char>(0xF0 | (c >> 18)));
      bytes.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return bytes;
}

std::string validUTF8(std::string_view bytes) {
  return encodeUTF8(decodeUTF8(bytes));
}

bool isSpaceOrTab(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x0020:
    case 0x00A0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::u32string lowercased(std::u32string_view text) {
  std::u32string lower(text);
  for (char32_t& c : lower)
    c = lowercased(c);
  return lower;
}

std::string lowercased(std::string_view bytes) {
  return encodeUTF8(lowercased(decodeUTF8(bytes)));
}

std::u32string_view trimmedSpaces(std::u32string_view text) {
  while (!text.empty() && isSpaceOrTab(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isSpaceOrTab(text.back()))
    text.remove_suffix(1);
  return text;
}

}  // namespace vaskerel::platform
