// UTF-8 text as the helper reads it from the outside world: lossy decoding, and the
// case and space rules of bundle matching. None of it depends on the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace vaskerel::platform {

// Code points of `bytes`; each maximal invalid subsequence becomes one U+FFFD.
std::u32string decodeUTF8(std::string_view bytes);

std::string encodeUTF8(std::u32string_view text);

// `bytes` as valid UTF-8, invalid sequences replaced as decodeUTF8 does.
std::string validUTF8(std::string_view bytes);

// Unicode category Zs (space separators) and U+0009. Line breaks are not spaces here.
bool isSpaceOrTab(char32_t c);

// Simple Unicode lower-casing of every code point ("ÄPP" -> "äpp"), the same under any locale.
std::u32string lowercased(std::u32string_view text);
std::string lowercased(std::string_view bytes);

// Without leading and trailing isSpaceOrTab characters.
std::u32string_view trimmedSpaces(std::u32string_view text);

}  // namespace vaskerel::platform
