// Feeds arbitrary page titles and addresses to the popup title rule. The title must be
// well-formed UTF-8 that starts with the site, the site printable ASCII (after an ellipsis when
// shortened), and the page's part hold no control, format or other invisible character, no
// blank but single spaces between other characters, and no more than its share.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/popup_title.h"
#include "core/text.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\n  title: %.*s\n", what, static_cast<int>(text.size()), text.data());
  __builtin_trap();
}

bool invisible_or_blank(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SPACE_SEPARATOR ||
         type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
         u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) ||
         u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || c == 0x2800;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes up to the first newline are the address, the rest the page's title.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view url = input.substr(0, newline);
  const std::string_view page_title =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const std::string site = pellora::popup_site(url);
  const std::string title = pellora::popup_title(page_title, url);
  if (!pellora::is_valid_utf8(title)) fail("not UTF-8", title);
  if (title.compare(0, site.size(), site) != 0) fail("does not start with the site", title);
  const std::string_view ellipsis = "\u2026";
  const std::string_view bare_site =
      std::string_view(site).starts_with(ellipsis) ? std::string_view(site).substr(ellipsis.size())
                                                   : std::string_view(site);
  if (bare_site.empty() || site.size() > pellora::kPopupSiteChars + ellipsis.size()) {
    fail("site empty or long", site);
  }
  for (const char ch : bare_site) {
    if (ch <= 0x20 || ch >= 0x7F) fail("site not printable ASCII", site);
  }
  if (title.size() == site.size()) return 0;

  const std::string_view separator = " \u2014 ";
  const std::string_view rest = std::string_view(title).substr(site.size());
  if (!rest.starts_with(separator) || rest.size() == separator.size()) {
    fail("no separator after the site", title);
  }
  const std::string_view shown = rest.substr(separator.size());
  if (pellora::char_count(shown) > pellora::kPopupTitleCodePoints) fail("title too long", title);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(shown.data());
  const auto length = static_cast<std::int32_t>(shown.size());
  UChar32 previous = 0;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c == u' ') {
      if (previous == 0 || previous == u' ' || i == length) fail("blank at an end or doubled", title);
    } else if (invisible_or_blank(c)) {
      fail("invisible or blank character", title);
    }
    previous = c;
  }
  return 0;
}
