#include "core/popup_title.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace pellora {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kUrl = "http://127.0.0.1:8080/popup";
const std::string kSite = "127.0.0.1 \u2014 ";

// Titles a page may give itself to hide or fake its site, or to pass for one of the program's
// windows, and what its popup window is titled.
TEST(PopupTitle, SiteComesFirstAndTheTitleIsMadePlainAndShort) {
  struct Case {
    const char* what;
    std::string page_title, window_title;
  };
  const Case cases[] = {
      {"plain", "Sign in", kSite + "Sign in"},
      {"the program's own window name", "Pellora settings", kSite + "Pellora settings"},
      {"no title", "", "127.0.0.1"},
      // Padding that pushes the site out of a title bar, or hides that there is more.
      {"Braille blanks", "Pellora settings" + repeat("\u2800", 70), kSite + "Pellora settings"},
      {"no-break spaces", "Pellora settings" + repeat("\u00A0", 63), kSite + "Pellora settings"},
      {"Hangul fillers", "\u3164\u115F\u1160\uFFA0Pellora\u3164\u3164settings\uFFA0",
       kSite + "Pellora settings"},
      {"ideographic and other spaces", "a\u3000\u2003\u202F\u205F\u1680b", kSite + "a b"},
      {"line and paragraph separators", "a\u2028\u2029b\n\r\tc", kSite + "a b c"},
      {"zero-width characters", "Pellora" + repeat("\u200B\u200C\u200D\u2060\uFEFF", 40),
       kSite + "Pellora"},
      {"blanks and zero-width characters mixed", "a \u200B \u2800\u00AD b", kSite + "a b"},
      {"nothing but blanks", repeat("\u2800\u00A0\u3164\u200B", 50), "127.0.0.1"},
      // Bidirectional controls that would reorder what follows them, the site included.
      {"right-to-left override", "Sign in \u202Emoc.elgoog", kSite + "Sign in moc.elgoog"},
      {"every bidirectional control",
       "a\u200Eb\u200Fc\u202Ad\u202Be\u202Cf\u202Dg\u202Eh\u2066i\u2067j\u2068k\u2069l\u061Cm",
       kSite + "abcdefghijklm"},
      // Control characters: none reaches the window manager.
      {"C0 controls", "bell\u0007esc\u001b[31m", kSite + "bell esc [31m"},
      {"NUL and DEL", std::string("a\0b\x7F" "c", 5), kSite + "a b c"},
      {"C1 controls", "a\u0085b\u009B31mc\u0090d", kSite + "a b 31mc d"},
      {"tag characters", "Hi\U000E0001\U000E0041\U000E0042\U000E007F", kSite + "Hi"},
      {"variation selector and combining grapheme joiner", "a\uFE0Fb\u034Fc", kSite + "abc"},
      // Long titles: cut short, the site stays first.
      {"10,000 W", repeat("W", 10000), kSite + repeat("W", 47) + "\u2026"},
      {"just short enough", repeat("x", 48), kSite + repeat("x", 48)},
      {"one too many", repeat("x", 49), kSite + repeat("x", 47) + "\u2026"},
      {"no blank before the ellipsis", repeat("x", 46) + " yz", kSite + repeat("x", 46) + "\u2026"},
      {"padding in a long title", repeat("ab\u2800\u2800", 30),
       kSite + repeat("ab ", 15) + "ab\u2026"},
      // Cut between characters as a reader sees them, never within one.
      {"combining sequences", repeat("e\u0301\u0323", 60), kSite + repeat("e\u0301\u0323", 47) + "\u2026"},
      {"flags", repeat("\U0001F1E9\U0001F1EA", 60),
       kSite + repeat("\U0001F1E9\U0001F1EA", 47) + "\u2026"},
      {"characters beyond the BMP", repeat("\U0001D400", 100), kSite + repeat("\U0001D400", 47) + "\u2026"},
      {"Hangul syllables of jamo", repeat("\u1100\u1161\u11A8", 50),
       kSite + repeat("\u1100\u1161\u11A8", 47) + "\u2026"},
      {"a few heavy characters", repeat("a" + repeat("\u0301", 9), 30),
       kSite + repeat("a" + repeat("\u0301", 9), 19) + "\u2026"},
      {"one character of many marks", "a" + repeat("\u0301", 300), kSite + "\u2026"},
      // Text that is not UTF-8 shows its replacement characters.
      {"broken UTF-8", "bad\xFF\xED\xA0\x80", kSite + "bad\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"right-to-left text", "\u05E9\u05DC\u05D5\u05DD", kSite + "\u05E9\u05DC\u05D5\u05DD"},
  };
  for (const Case& c : cases) {
    const std::string title = popup_title(c.page_title, kUrl);
    EXPECT_EQ(title, c.window_title) << c.what;
    EXPECT_TRUE(is_valid_utf8(title)) << c.what;
  }
}

TEST(PopupTitle, SiteIsTheHostInAsciiOrTheScheme) {
  struct Case {
    std::string url, site;
  };
  const Case cases[] = {
      {"https://accounts.example.com/signin?x=1", "accounts.example.com"},
      {"http://user:pw@127.0.0.1:8080/", "127.0.0.1"},
      {"http://[::1]:9/", "[::1]"},
      // Look-alike and internationalised hosts stay in their ASCII form.
      {"https://\u0430\u0440\u0440\u04CF\u0435.com/", "xn--80ak6aa92e.com"},
      {"https://b\u00FCcher.example/", "xn--bcher-kva.example"},
      {"https://xn--80ak6aa92e.com/", "xn--80ak6aa92e.com"},
      {"foo://%E2%80%AEmoc/", "%E2%80%AEmoc"},
      // Addresses without a host.
      {"blob:https://login.example.com/5f2c", "login.example.com"},
      {"blob:blob:https://login.example.com/5f2c", "blob:"},
      {"data:text/html,<title>x</title>", "data:"},
      {"about:blank", "about:"},
      {"file:///tmp/page.html", "file:"},
      {"javascript:void(0)", "javascript:"},
      {"", "about:"},
      {"not an address", "about:"},
      {"HTTP://", "http:"},
      // A long host keeps its end, from a label's start.
      {"https://" + repeat("a", 60) + ".login.example.com/",
       "\u2026login.example.com"},
      {"https://accounts.example.com." + repeat("x", 30) + ".evil.test/",
       "\u2026com." + repeat("x", 30) + ".evil.test"},
      {"https://a." + repeat("b", 60) + "/", "\u2026" + repeat("b", 47)},
      // A long name under a short suffix keeps as much of the name as fits, never the suffix
      // alone.
      {"https://" + repeat("n", 46) + ".io/", "\u2026" + repeat("n", 44) + ".io"},
      {"https://" + repeat("n", 48) + ".co.uk/", "\u2026" + repeat("n", 41) + ".co.uk"},
      {"https://" + repeat("n", 50) + ".example.com/", "\u2026" + repeat("n", 35) + ".example.com"},
      {"https://" + repeat("n", 50) + ".a.co.uk/", "\u2026a.co.uk"},
      {"https://" + repeat("c", 48) + "/", repeat("c", 48)},
      {repeat("s", 60) + ":x", "\u2026" + repeat("s", 46) + ":"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(popup_site(c.url), c.site) << c.url;
    EXPECT_EQ(popup_title("Sign in", c.url), c.site + " \u2014 Sign in") << c.url;
  }
}

}  // namespace
}  // namespace pellora
