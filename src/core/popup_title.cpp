#include "core/popup_title.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/text.h"
#include "core/url.h"

namespace pellora {
namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kSeparator = " \u2014 ";

// Characters that show as empty space: white space and the separators, the control characters,
// and the letters and symbols that fonts draw empty (the Braille blank, the Hangul fillers).
bool shows_blank(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      break;
  }
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return true;
  switch (c) {
    case 0x2800:  // BRAILLE PATTERN BLANK
    case 0x115F:  // HANGUL CHOSEONG FILLER
    case 0x1160:  // HANGUL JUNGSEONG FILLER
    case 0x3164:  // HANGUL FILLER
    case 0xFFA0:  // HALFWIDTH HANGUL FILLER
      return true;
    default:
      return false;
  }
}

// Characters that draw nothing themselves: the format characters (the bidirectional controls,
// the zero-width spaces and joiners, the byte order mark, the tags) and the rest of the
// characters that are ignored where not supported (variation selectors and the like).
bool draws_nothing(UChar32 c) {
  return u_charType(c) == U_FORMAT_CHAR || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// The page's title made plain: only characters that draw something, runs of blanks as one space
// and none at either end. Stops once it holds more than `enough` code points.
icu::UnicodeString plain_title(std::string_view title, std::size_t enough) {
  const std::string text = utf8_lossy(title);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  icu::UnicodeString out;
  std::size_t points = 0;
  bool blank_before = false;
  for (std::int32_t i = 0; i < length && points <= enough;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;  // not reached: the text is well-formed
    if (shows_blank(c)) {
      blank_before = !out.isEmpty();
    } else if (!draws_nothing(c)) {
      if (blank_before) {
        out.append(static_cast<UChar>(u' '));
        ++points;
        blank_before = false;
      }
      out.append(c);
      ++points;
    }
  }
  return out;
}

// The end of the text's first characters as a reader counts them (grapheme clusters), at most
// `characters` of them holding at most `points` code points together.
std::int32_t characters_end(const icu::UnicodeString& text, std::size_t characters,
                            std::size_t points) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::int32_t end = 0;
  std::size_t counted = 0, counted_points = 0;
  if (U_FAILURE(status) || !breaks) {
    // Without ICU's rules, code points stand for characters.
    while (end < text.length() && counted < std::min(characters, points)) {
      end = text.moveIndex32(end, 1);
      ++counted;
    }
    return end;
  }
  breaks->setText(text);
  for (std::int32_t next = breaks->next(); next != icu::BreakIterator::DONE;
       next = breaks->next()) {
    counted_points += static_cast<std::size_t>(text.countChar32(end, next - end));
    if (++counted > characters || counted_points > points) break;
    end = next;
  }
  return end;
}

// The text itself when it fits, else the most of it that fits with "…" after it.
std::string shortened_title(const icu::UnicodeString& text) {
  std::string out;
  if (characters_end(text, kPopupTitleCharacters, kPopupTitleCodePoints) == text.length()) {
    return text.toUTF8String(out);
  }
  std::int32_t end = characters_end(text, kPopupTitleCharacters - 1, kPopupTitleCodePoints - 1);
  // No blank just before the ellipsis.
  if (end > 0 && text.charAt(end - 1) == u' ') --end;
  text.tempSubString(0, end).toUTF8String(out);
  out += kEllipsis;
  return out;
}

// The address's scheme as it is written at its start, in lower case, or nothing.
std::optional<std::string> leading_scheme(std::string_view url) {
  std::string scheme;
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ':') break;
    const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (scheme.empty() || !other)) return std::nullopt;
    scheme += static_cast<char>(letter ? (c | 0x20) : c);
  }
  if (scheme.empty() || scheme.size() == url.size()) return std::nullopt;
  return scheme;
}

std::optional<std::string> host_of(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || !parsed->host() || parsed->host()->empty()) return std::nullopt;
  return *parsed->host();
}

// Printable ASCII only: anything else (which a parsed host never holds) percent-encoded.
std::string printable_ascii(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7F) {
      out += ch;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

// A site longer than a title bar can spare keeps its end: from the start of a label when the
// end kept from there still has three labels ("…login.example.com"), else from within a label,
// so that a long name under a suffix of one or two labels is never cut down to the suffix
// ("…curity-check.io", not "…io").
std::string shortened_site(std::string site) {
  if (site.size() <= kPopupSiteChars) return site;
  const std::size_t keep = kPopupSiteChars - 1;  // the ellipsis takes one place
  std::size_t from = site.size() - keep;
  const std::size_t dot = site.find('.', from - 1);
  if (dot != std::string::npos &&
      std::count(site.begin() + static_cast<std::ptrdiff_t>(dot) + 1, site.end(), '.') >= 2) {
    from = dot + 1;
  }
  return std::string(kEllipsis) + site.substr(from);
}

}  // namespace

std::string popup_site(std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed) {
    const std::optional<std::string> scheme = leading_scheme(url);
    return shortened_site((scheme ? *scheme : std::string("about")) + ":");
  }
  std::optional<std::string> site;
  if (parsed->host() && !parsed->host()->empty()) site = *parsed->host();
  // A blob's address holds its creator's address, after its own scheme.
  if (!site && parsed->scheme() == "blob" && parsed->has_opaque_path()) {
    site = host_of(parsed->path());
  }
  if (!site) return shortened_site(parsed->scheme() + ":");
  return shortened_site(printable_ascii(*site));
}

std::string popup_title(std::string_view page_title, std::string_view url) {
  std::string title = popup_site(url);
  const icu::UnicodeString plain = plain_title(page_title, kPopupTitleCodePoints);
  if (plain.isEmpty()) return title;
  title += kSeparator;
  title += shortened_title(plain);
  return title;
}

}  // namespace pellora
