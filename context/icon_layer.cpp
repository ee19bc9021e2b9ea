/*
 * Supplies the executable's icon group to the window-icon code through an in-memory IconPlatform.
 * load_icon picks the group image that suits the asked size, decodes it with libpng, and scales it
 * with scale_rgba to exactly that size. It then stores the result as BGRA colour and mask bitmaps
 * under a fresh handle. icon_parts hands out copies of those bitmaps under new handles, and
 * read_bits copies their rows into a caller's buffer through a memory device context. Icons,
 * bitmaps and device contexts sit in separate maps fed by one handle counter; each entry stays
 * until its delete or destroy call, and failures record text for last_error.
 */
#include "context/icon_layer.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "context/embedded.h"

namespace pellora {

Result<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // This uses libpng's simplified API. On failure, the message is copied out of the png_image
  // before png_image_free releases it.
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    std::string error = image.message;
    png_image_free(&image);
    return make_err("png: " + error);
  }
  // Setting the format after the header has been read makes finish_read convert the input to 8-bit
  // RGBA. PNG_IMAGE_SIZE then sizes the buffer for that format.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks libpng for tightly packed rows of width * 4 bytes.
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    std::string error = image.message;
    png_image_free(&image);
    return make_err("png: " + error);
  }
  return out;
}

namespace {

// Source pixels and weights that make up one output pixel along one axis.
struct Taps {
  std::vector<std::uint32_t> index;
  std::vector<float> weight;
};

// Builds the source indices and weights along one axis for each of the dst output positions. The
// weights of one output sum to 1 (overlaps total `scale` before the division, or 1 - f + f), so
// brightness is kept.
std::vector<Taps> axis_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Taps> out(dst);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t o = 0; o < dst; ++o) {
    Taps& t = out[o];
    if (scale >= 1.0) {
      // Area average: each source pixel weighs by its overlap with the output pixel.
      const double lo = o * scale;
      const double hi = (o + 1) * scale;
      auto first = static_cast<std::uint32_t>(std::floor(lo));
      // The min stops rounding in ceil(hi) from reaching one past the last source pixel.
      auto last = std::min<std::uint32_t>(src - 1, static_cast<std::uint32_t>(std::ceil(hi)) - 1);
      for (std::uint32_t s = first; s <= last; ++s) {
        double w = std::min<double>(hi, s + 1) - std::max<double>(lo, s);
        // Zero-width overlaps at an exact boundary add no tap.
        if (w > 0) {
          t.index.push_back(s);
          t.weight.push_back(static_cast<float>(w / scale));
        }
      }
    } else {
      // Bilinear between the two nearest source pixel centres.
      double c = (o + 0.5) * scale - 0.5;
      c = std::clamp(c, 0.0, static_cast<double>(src - 1));
      auto s0 = static_cast<std::uint32_t>(std::floor(c));
      // At the last source pixel, both taps point at it and f is 0.
      std::uint32_t s1 = std::min(s0 + 1, src - 1);
      double f = c - s0;
      t.index = {s0, s1};
      t.weight = {static_cast<float>(1 - f), static_cast<float>(f)};
    }
  }
  return out;
}

}  // namespace

RgbaImage scale_rgba(const RgbaImage& src, std::uint32_t width, std::uint32_t height) {
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  // Any zero dimension returns an all-zero buffer of the asked size, which is empty when width or
  // height is 0.
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return out;

  // Premultiplied floats.
  std::vector<float> pre(static_cast<std::size_t>(src.width) * src.height * 4);
  // Colour is multiplied by alpha in 0..1, while alpha itself stays in 0..255. Dividing later by
  // alpha / 255 therefore restores straight colour.
  for (std::size_t i = 0; i < pre.size(); i += 4) {
    float a = src.pixels[i + 3] / 255.0f;
    pre[i] = src.pixels[i] * a;
    pre[i + 1] = src.pixels[i + 1] * a;
    pre[i + 2] = src.pixels[i + 2] * a;
    pre[i + 3] = src.pixels[i + 3];
  }

  const auto xt = axis_taps(src.width, width);
  const auto yt = axis_taps(src.height, height);

  // Horizontal pass: src.height rows of `width` pixels.
  std::vector<float> mid(static_cast<std::size_t>(width) * src.height * 4, 0.0f);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      float* d = &mid[(static_cast<std::size_t>(y) * width + x) * 4];
      for (std::size_t k = 0; k < xt[x].index.size(); ++k) {
        const float* s = &pre[(static_cast<std::size_t>(y) * src.width + xt[x].index[k]) * 4];
        for (int c = 0; c < 4; ++c) d[c] += s[c] * xt[x].weight[k];
      }
    }
  }
  // Vertical pass, then back to straight alpha.
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < yt[y].index.size(); ++k) {
        const float* s = &mid[(static_cast<std::size_t>(yt[y].index[k]) * width + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += s[c] * yt[y].weight[k];
      }
      std::uint8_t* d = &out.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      // Averaging (200,0,0,128) with a fully transparent pixel gives a premultiplied red of about
      // 50.2 and an alpha of 64. Then 50.2 * 255 / 64 rounds back to red 200, rather than the
      // darkened 100 a straight-alpha average would give.
      float a = std::clamp(acc[3], 0.0f, 255.0f);
      auto to_byte = [](float v) {
        return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      };
      d[3] = to_byte(a);
      // A zero alpha leaves no colour to recover and would divide by zero, so such pixels become
      // (0,0,0,0).
      if (d[3] == 0) {
        d[0] = d[1] = d[2] = 0;
      } else {
        const float unpremultiply = 255.0f / a;
        d[0] = to_byte(acc[0] * unpremultiply);
        d[1] = to_byte(acc[1] * unpremultiply);
        d[2] = to_byte(acc[2] * unpremultiply);
      }
    }
  }
  return out;
}

// Wraps the built-in images as spans over their PNG bytes, with no decoding until load_icon.
ExecutableIconPlatform::ExecutableIconPlatform(int large_icon_size)
    : group_id_(embedded::kIconGroupId), large_icon_size_(large_icon_size) {
  for (std::size_t i = 0; i < embedded::kIconGroupCount; ++i) {
    const auto& img = embedded::kIconGroup[i];
    group_.push_back(GroupImage{img.size, {img.png, img.png_size}});
  }
}

ExecutableIconPlatform::ExecutableIconPlatform(int group_id, std::vector<GroupImage> group,
                                               int large_icon_size)
    : group_id_(group_id), group_(std::move(group)), large_icon_size_(large_icon_size) {}

IconHandle ExecutableIconPlatform::load_icon(IconHandle module, int id, int width, int height) {
  // Only the single handle that own_module returns is accepted as a module.
  if (module != kModule) {
    fail("invalid module handle");
    return kNullHandle;
  }
  if (id != group_id_ || group_.empty()) {
    fail("the icon resource was not found");
    return kNullHandle;
  }
  if (width <= 0 || height <= 0) {
    fail("invalid icon size");
    return kNullHandle;
  }
  // The image that suits the size: the smallest at least as large, else the largest.
  const auto want = static_cast<std::uint32_t>(std::max(width, height));
  const GroupImage* pick = nullptr;
  for (const GroupImage& g : group_) {
    if (g.size >= want && (pick == nullptr || g.size < pick->size)) pick = &g;
  }
  if (pick == nullptr) {
    for (const GroupImage& g : group_) {
      if (pick == nullptr || g.size > pick->size) pick = &g;
    }
  }
  // pick is never null here, because an empty group was rejected above.
  auto decoded = decode_png(pick->png);
  if (!decoded) {
    fail(decoded.error());
    return kNullHandle;
  }
  RgbaImage scaled = scale_rgba(decoded.value(), static_cast<std::uint32_t>(width),
                                static_cast<std::uint32_t>(height));

  Icon icon;
  icon.color.width = icon.mask.width = scaled.width;
  icon.color.height = icon.mask.height = scaled.height;
  icon.color.bgra.resize(scaled.pixels.size());
  icon.mask.bgra.resize(scaled.pixels.size());
  for (std::size_t i = 0; i < scaled.pixels.size(); i += 4) {
    // Red and blue swap places to give the BGRA byte order that read_bits hands out.
    icon.color.bgra[i] = scaled.pixels[i + 2];
    icon.color.bgra[i + 1] = scaled.pixels[i + 1];
    icon.color.bgra[i + 2] = scaled.pixels[i];
    icon.color.bgra[i + 3] = scaled.pixels[i + 3];
    // Each mask pixel is 255 in its three colour bytes where the scaled pixel is fully transparent
    // and 0 elsewhere; its fourth byte is always 0.
    std::uint8_t m = scaled.pixels[i + 3] == 0 ? 255 : 0;
    icon.mask.bgra[i] = icon.mask.bgra[i + 1] = icon.mask.bgra[i + 2] = m;
    icon.mask.bgra[i + 3] = 0;
  }
  // Handles start after kModule and come from one counter, so each handle names at most one icon,
  // bitmap or device context.
  IconHandle h = next_handle();
  icons_.emplace(h, std::move(icon));
  return h;
}

bool ExecutableIconPlatform::icon_parts(IconHandle icon, IconParts& out) {
  auto it = icons_.find(icon);
  if (it == icons_.end()) {
    fail("invalid icon handle");
    return false;
  }
  // The caller owns copies of the icon's bitmaps, as with the system's icon information.
  out.color = next_handle();
  // Each call adds two bitmaps. They count toward live_objects until delete_bitmap is called for
  // both.
  bitmaps_.emplace(out.color, it->second.color);
  out.mask = next_handle();
  bitmaps_.emplace(out.mask, it->second.mask);
  return true;
}

IconHandle ExecutableIconPlatform::create_memory_dc() {
  IconHandle h = next_handle();
  dcs_.emplace(h, true);
  return h;
}

int ExecutableIconPlatform::read_bits(IconHandle dc, IconHandle bitmap, std::uint32_t first,
                                      std::uint32_t lines, std::uint8_t* buffer,
                                      const BitmapReadHeader& header) {
  // Only handles from create_memory_dc that have not been deleted are accepted.
  if (dcs_.find(dc) == dcs_.end()) {
    fail("invalid device context");
    return 0;
  }
  auto it = bitmaps_.find(bitmap);
  if (it == bitmaps_.end()) {
    fail("invalid bitmap handle");
    return 0;
  }
  const Bitmap& b = it->second;
  // A negative header height asks for top-down rows and a positive one for bottom-up rows. Only
  // 32-bit uncompressed reads that match the bitmap's exact width and height are served.
  const std::uint32_t rows = static_cast<std::uint32_t>(std::abs(header.height));
  if (header.bit_count != 32 || header.compression != 0 || header.width < 0 ||
      static_cast<std::uint32_t>(header.width) != b.width || rows != b.height) {
    fail("unsupported bitmap layout");
    return 0;
  }
  const bool top_down = header.height < 0;
  const std::size_t stride = static_cast<std::size_t>(b.width) * 4;
  int copied = 0;
  // Copying stops at the bitmap's last row, so the count returned can be below `lines`, and
  // `buffer` must hold that many rows of width * 4 bytes. For a bottom-up read of a 32-row bitmap
  // from first 0, buffer row 0 is stored row 31.
  for (std::uint32_t i = 0; i < lines && first + i < b.height; ++i) {
    // Row `first + i` in the order the header asks for.
    std::uint32_t row = first + i;
    std::uint32_t src_row = top_down ? row : b.height - 1 - row;
    std::memcpy(buffer + static_cast<std::size_t>(i) * stride,
                b.bgra.data() + static_cast<std::size_t>(src_row) * stride, stride);
    ++copied;
  }
  return copied;
}

// Erasing an unknown handle does nothing and records no error.
void ExecutableIconPlatform::delete_dc(IconHandle dc) { dcs_.erase(dc); }

void ExecutableIconPlatform::delete_bitmap(IconHandle bitmap) { bitmaps_.erase(bitmap); }

void ExecutableIconPlatform::destroy_icon(IconHandle icon) { icons_.erase(icon); }

}  // namespace pellora
