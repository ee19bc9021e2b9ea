#include "context/window_icon.h"

#include <algorithm>
#include <utility>

namespace pellora {

Result<std::vector<std::uint8_t>> read_bitmap_pixels(IconPlatform& platform, IconHandle bitmap,
                                                     std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(width) * height * 4, 0);

  BitmapReadHeader header;
  header.width = static_cast<std::int32_t>(width);
  header.height = -static_cast<std::int32_t>(height);  // rows top-down

  IconHandle dc = platform.create_memory_dc();
  int lines = platform.read_bits(dc, bitmap, 0, height, buffer.data(), header);
  platform.delete_dc(dc);

  if (lines >= 0 && static_cast<std::uint32_t>(lines) == height) return buffer;
  std::string error = platform.last_error();
  if (error.empty()) {
    error = "GetDIBits copied " + std::to_string(lines) + " of " + std::to_string(height) +
            " scan lines";
  }
  return make_err(std::move(error));
}

Result<RgbaImage> read_default_window_icon(IconPlatform& platform) {
  // 1. The large-icon size; each missing dimension is 32 on its own.
  int w = platform.large_icon_width();
  int h = platform.large_icon_height();
  if (w <= 0) w = kDefaultIconSize;
  if (h <= 0) h = kDefaultIconSize;
  const auto width = static_cast<std::uint32_t>(w);
  const auto height = static_cast<std::uint32_t>(h);

  // 2. The running executable.
  IconHandle module = platform.own_module();
  if (module == kNullHandle) return make_err("no module handle");

  // 3. The icon, at exactly that size.
  IconHandle icon = platform.load_icon(module, kAppIconResourceId, w, h);
  if (!handle_valid(icon)) return make_err("no icon resource");

  // 4. Its parts.
  IconParts parts{};
  if (!platform.icon_parts(icon, parts)) {
    platform.destroy_icon(icon);
    return make_err("no icon information");
  }
  auto release_bitmaps = [&] {
    if (handle_valid(parts.color)) platform.delete_bitmap(parts.color);
    if (handle_valid(parts.mask)) platform.delete_bitmap(parts.mask);
  };

  // 5. A monochrome icon has no colour bitmap.
  if (!handle_valid(parts.color)) {
    if (handle_valid(parts.mask)) platform.delete_bitmap(parts.mask);
    platform.destroy_icon(icon);
    return make_err("monochrome icons are not supported");
  }

  // 6. Colour pixels (B, G, R, A).
  auto color = read_bitmap_pixels(platform, parts.color, width, height);
  if (!color) {
    release_bitmaps();
    platform.destroy_icon(icon);
    return make_err(std::move(color).error());
  }
  std::vector<std::uint8_t> pixels = std::move(color).value();

  // 7. An icon without an alpha channel takes its transparency from the mask.
  bool any_alpha = false;
  for (std::size_t i = 3; i < pixels.size(); i += 4) {
    if (pixels[i] != 0) {
      any_alpha = true;
      break;
    }
  }
  if (!any_alpha) {
    auto mask = read_bitmap_pixels(platform, parts.mask, width, height);
    if (!mask) {
      release_bitmaps();
      platform.destroy_icon(icon);
      return make_err(std::move(mask).error());
    }
    const std::vector<std::uint8_t>& m = mask.value();
    std::size_t count = std::min(pixels.size() / 4, m.size() / 4);
    for (std::size_t i = 0; i < count; ++i) {
      pixels[i * 4 + 3] = m[i * 4] == 0 ? 255 : 0;  // black: opaque; white: transparent
    }
  }

  // 8. B, G, R, A -> R, G, B, A, over whole 4-byte groups.
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);

  // 9. Release.
  release_bitmaps();
  platform.destroy_icon(icon);

  // 10. The image at the asked size.
  return RgbaImage{std::move(pixels), width, height};
}

std::optional<RgbaImage> load_default_window_icon(IconPlatform& platform) {
  auto image = read_default_window_icon(platform);
  if (!image) return std::nullopt;  // silent by design: the context simply has no icon
  return std::move(image).value();
}

}  // namespace pellora
