// The title of a window that a web page opened (a popup, such as a sign-in flow's): whatever the
// page calls itself, the window names the site it shows, first, where every window manager keeps
// it, so that no page can pass its window off as one of the program's or another site's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora {

// The site that a popup showing `url` names: the host of the address in ASCII (an
// internationalised domain as its "xn--" form, an IPv6 address in brackets; for a blob: address,
// its creator's host), or, for an address without a host, its scheme and a colon ("data:",
// "about:"). A host too long for a title bar keeps its end, the part that owns it, after "…".
std::string popup_site(std::string_view url);

// "<site> — <title>", or the site alone when the title has nothing to show. The page's title is
// made plain first: no control characters, no bidirectional controls and no other characters
// that draw nothing are left, each run of blanks (white space and blank-looking characters) is
// one space, with none at either end; and it is cut, at a character boundary as the reader sees
// characters, to a short length with "…" after it.
std::string popup_title(std::string_view page_title, std::string_view url);

// How much of a page's title a popup's title keeps: user-perceived characters, and code points
// (a character may be made of many).
inline constexpr std::size_t kPopupTitleCharacters = 48;
inline constexpr std::size_t kPopupTitleCodePoints = 192;
// The longest site shown whole.
inline constexpr std::size_t kPopupSiteChars = 48;

}  // namespace pellora
