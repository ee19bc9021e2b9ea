#include "core/text.h"

#include <cstdint>
#include <cstring>

namespace pellora {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// One step of the decoder at s (avail >= 1 bytes). For a well-formed sequence, its length
// and ok; otherwise the length of the maximal subpart that one U+FFFD replaces (at least 1).
struct Step {
  std::size_t len;
  bool ok;
};

inline Step step(const unsigned char* s, std::size_t avail) {
  const unsigned c = s[0];
  if (c < 0x80) return {1, true};
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;       // no overlongs
    else if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;       // no overlongs
    else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= avail) return {k, false};
    const unsigned b = s[k];
    if (b < lo || b > hi) return {k, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {need + 1, true};
}

// Length of the longest well-formed prefix of bytes.
std::size_t valid_prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Step st = step(p + i, n - i);
    if (!st.ok) return i;
    i += st.len;
  }
  return n;
}

// Byte length of a White_Space code point at the start of s, or 0.
inline std::size_t space_at_front(const unsigned char* s, std::size_t n) {
  const unsigned c = s[0];
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && n >= 2) {
    return (s[1] == 0x85 || s[1] == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  }
  if (n >= 3 && c >= 0xE1 && c <= 0xE3) {
    const unsigned b1 = s[1], b2 = s[2];
    if (c == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
    if (b1 == 0x80) {
      // U+2000..U+200A, U+2028, U+2029, U+202F
      return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
    }
    if (b1 == 0x81) return b2 == 0x9F ? 3 : 0;  // U+205F
  }
  return 0;
}

// Byte length of a White_Space code point that ends at s[n-1], or 0.
inline std::size_t space_at_back(const unsigned char* s, std::size_t n) {
  const unsigned last = s[n - 1];
  if (last < 0x80) return (last == 0x20 || (last >= 0x09 && last <= 0x0D)) ? 1 : 0;
  if (n >= 2 && s[n - 2] == 0xC2) return space_at_front(s + n - 2, 2) == 2 ? 2 : 0;
  if (n >= 3) return space_at_front(s + n - 3, 3) == 3 ? 3 : 0;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
  std::size_t good = valid_prefix(bytes);
  if (good == bytes.size()) return std::string(bytes);

  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    out.append(bytes.data() + i, good);
    i += good;
    if (i == n) break;
    // p[i] starts an ill-formed sequence: one U+FFFD for its maximal subpart.
    const Step st = step(p + i, n - i);
    out.append(kReplacement, 3);
    i += st.len;
    good = valid_prefix(bytes.substr(i));
  }
  return out;
}

std::string_view trim(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const std::size_t k = space_at_front(p + begin, end - begin);
    if (k == 0) break;
    begin += k;
  }
  while (end > begin) {
    const std::size_t k = space_at_back(p + begin, end - begin);
    if (k == 0) break;
    end -= k;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char ch : text) {
    count += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }
  return count;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    units += (c & 0xC0) != 0x80;  // one unit per scalar value...
    units += c >= 0xF0;           // ...and a second for those above U+FFFF
  }
  return units;
}

}  // namespace pellora
