// Unicode text helpers over UTF-8 strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, putting U+FFFD in place of each maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

// Removes every White_Space code point (Unicode, not only ASCII) from both ends.
std::string_view trim(std::string_view text);

// True when the text is empty after trim().
bool is_blank(std::string_view text);

// Number of Unicode scalar values (code points) in valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The first `n` scalar values of valid UTF-8 text (the whole text when it is shorter).
std::string_view take_chars(std::string_view text, std::size_t n);

// Length of the text in UTF-16 code units.
std::size_t utf16_length(std::string_view text);

}  // namespace pellora
