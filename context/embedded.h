// Data built into the executable at build time (see context/embed/embed.cpp). Internal to the
// context library: the rest of the program reaches it through PageTable, the icon layer and
// AppContext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pellora::embedded {

// One page file as a complete Brotli stream.
struct PageRecord {
  std::string_view path;  // "/settings.html"
  const std::uint8_t* data;
  std::size_t size;
};

// The six page records, in table order.
extern const PageRecord kPages[];
extern const std::size_t kPageCount;

// "'sha256-<Base64>'" of settings.js, then of capture.js, computed from the page files.
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;

// One image of the application icon group: a square RGBA PNG.
struct IconImage {
  std::uint32_t size;  // width and height in pixels
  const std::uint8_t* png;
  std::size_t png_size;
};

// The resource id of the application icon group.
inline constexpr int kIconGroupId = 32512;

// The icon group's images, smallest first.
extern const IconImage kIconGroup[];
extern const std::size_t kIconGroupCount;

// The scripts added to every web view, each one line ending in a line feed.
extern const std::string_view kBridgeScript;
extern const std::string_view kAutostartScript;
extern const std::string_view kGlobalShortcutScript;
extern const std::string_view kNotificationScript;
extern const std::string_view kWindowStateScript;

}  // namespace pellora::embedded
