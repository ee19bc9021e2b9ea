// The real icon layer on this platform: the icon group is built into the executable as PNG
// images (see context/embedded.h); loading an icon decodes the image of the group that suits the
// asked size and scales it to exactly that size; bitmaps are kept in memory behind handles.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "context/window_icon.h"

namespace pellora {

// Decodes a PNG into R, G, B, A pixels (rows top-down). Error text when it is not a readable PNG.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> png);

// Scales R, G, B, A pixels to exactly width × height: an area average when shrinking, bilinear
// when enlarging, both over premultiplied colour so transparent pixels leave no dark fringe.
RgbaImage scale_rgba(const RgbaImage& src, std::uint32_t width, std::uint32_t height);

class ExecutableIconPlatform : public IconPlatform {
 public:
  struct GroupImage {
    std::uint32_t size;  // square images
    std::span<const std::uint8_t> png;
  };

  // The icon group built into this executable. `large_icon_size` is what the platform gives as
  // its large-icon size (0 when it gives none, e.g. outside a desktop session).
  explicit ExecutableIconPlatform(int large_icon_size = 0);

  // Another group under another id (tests; an empty group is a missing resource).
  ExecutableIconPlatform(int group_id, std::vector<GroupImage> group, int large_icon_size = 0);

  int large_icon_width() override { return large_icon_size_; }
  int large_icon_height() override { return large_icon_size_; }
  IconHandle own_module() override { return kModule; }
  IconHandle load_icon(IconHandle module, int id, int width, int height) override;
  bool icon_parts(IconHandle icon, IconParts& out) override;
  IconHandle create_memory_dc() override;
  int read_bits(IconHandle dc, IconHandle bitmap, std::uint32_t first, std::uint32_t lines,
                std::uint8_t* buffer, const BitmapReadHeader& header) override;
  void delete_dc(IconHandle dc) override;
  void delete_bitmap(IconHandle bitmap) override;
  void destroy_icon(IconHandle icon) override;
  std::string last_error() override { return last_error_; }

  // How many icons, bitmaps and device contexts are alive (all 0 after a finished read).
  std::size_t live_objects() const { return icons_.size() + bitmaps_.size() + dcs_.size(); }

 private:
  static constexpr IconHandle kModule = 1;

  struct Bitmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;  // top-down, 4 bytes a pixel
  };
  struct Icon {
    Bitmap color;
    Bitmap mask;  // black (0) where opaque, white (255) where transparent
  };

  IconHandle next_handle() { return next_++; }
  void fail(std::string text) { last_error_ = std::move(text); }

  int group_id_;
  std::vector<GroupImage> group_;
  int large_icon_size_;
  IconHandle next_ = 2;
  std::map<IconHandle, Icon> icons_;
  std::map<IconHandle, Bitmap> bitmaps_;
  std::map<IconHandle, bool> dcs_;
  std::string last_error_;
};

}  // namespace pellora
