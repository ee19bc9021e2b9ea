// The default window icon: the application icon group of the executable, read at the size the
// platform uses for large icons, as an RGBA image.
//
// The reading goes through IconPlatform, a small layer of our own that gives what the system's
// icon calls give (system metrics, the module, icon loading, icon parts, device contexts, bitmap
// reads). The rules on top of it (size defaults, the alpha rule with the mask, the channel swap,
// releasing everything on every failure path) are this file's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace pellora {

// width × height pixels, 4 bytes each in the order R, G, B, A, rows from top to bottom.
struct RgbaImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const RgbaImage&) const = default;
};

// Opaque handles of the layer. 0 is the null handle; all ones is the invalid handle value.
using IconHandle = std::uintptr_t;
inline constexpr IconHandle kNullHandle = 0;
inline constexpr IconHandle kInvalidHandle = ~IconHandle{0};

inline bool handle_valid(IconHandle h) { return h != kNullHandle && h != kInvalidHandle; }

// The parts of a loaded icon: its colour bitmap (null or invalid for a monochrome icon) and its
// mask bitmap (1 bit per pixel: black = opaque, white = transparent).
struct IconParts {
  IconHandle color = kNullHandle;
  IconHandle mask = kNullHandle;
};

// The header of a bitmap read: the layout the caller wants the pixels in.
struct BitmapReadHeader {
  std::uint32_t size = 40;
  std::int32_t width = 0;
  std::int32_t height = 0;  // negative: rows top-down
  std::uint16_t planes = 1;
  std::uint16_t bit_count = 32;
  std::uint32_t compression = 0;  // uncompressed RGB
};

// The platform operations that reading the icon needs.
class IconPlatform {
 public:
  virtual ~IconPlatform() = default;
  // The large-icon width and height; 0 or less when the platform gives none.
  virtual int large_icon_width() = 0;
  virtual int large_icon_height() = 0;
  // The running executable; null when it cannot be had.
  virtual IconHandle own_module() = 0;
  // The icon resource `id` of `module` at exactly width × height: the group's image that suits
  // the size, scaled to it. Null or invalid when there is no such icon.
  virtual IconHandle load_icon(IconHandle module, int id, int width, int height) = 0;
  // The parts of an icon; false when they cannot be had.
  virtual bool icon_parts(IconHandle icon, IconParts& out) = 0;
  // A memory device context; null on failure.
  virtual IconHandle create_memory_dc() = 0;
  // Copies `lines` rows of `bitmap`, starting at row `first`, into `buffer` in the layout of
  // `header`: 32-bit B, G, R, A pixels; a negative height counts rows from the top, a positive
  // one from the bottom. Returns the number of rows copied, 0 on failure.
  virtual int read_bits(IconHandle dc, IconHandle bitmap, std::uint32_t first, std::uint32_t lines,
                        std::uint8_t* buffer, const BitmapReadHeader& header) = 0;
  virtual void delete_dc(IconHandle dc) = 0;
  virtual void delete_bitmap(IconHandle bitmap) = 0;
  virtual void destroy_icon(IconHandle icon) = 0;
  // The text of the platform's last error; empty when there is none.
  virtual std::string last_error() = 0;
};

// The resource id of the application icon group.
inline constexpr int kAppIconResourceId = 32512;

// The large-icon size used when the platform gives none.
inline constexpr int kDefaultIconSize = 32;

// The application icon at the large-icon size, or nothing when any step fails. Silent: the
// error is discarded.
std::optional<RgbaImage> load_default_window_icon(IconPlatform& platform);

// The same, with the reason of a failure (what load_default_window_icon discards).
Result<RgbaImage> read_default_window_icon(IconPlatform& platform);

// width × height × 4 bytes of `bitmap` (B, G, R, A order, rows top-down), or an error: the
// platform's last error when there is one, else "GetDIBits copied <n> of <height> scan lines".
Result<std::vector<std::uint8_t>> read_bitmap_pixels(IconPlatform& platform, IconHandle bitmap,
                                                     std::uint32_t width, std::uint32_t height);

}  // namespace pellora
