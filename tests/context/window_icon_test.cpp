/*
 * Checks how the default window icon becomes an RGBA image. load_default_window_icon and
 * read_default_window_icon drive an IconPlatform: they read the size metrics, load the icon from
 * the own module, split it into colour and mask bitmaps, and read 32-bit rows through a memory
 * device context. They take alpha from the mask when the colour bitmap has none, and release every
 * handle they acquired. FakeIconPlatform plays that layer with failures set per test and records
 * calls and handles. ExecutableIconPlatform serves the PNG icon group built into the executable at
 * the asked size; scale_rgba and decode_png are checked on their own.
 */
#include "context/window_icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <map>
#include <set>

#include "context/embedded.h"
#include "context/icon_layer.h"

namespace pellora {
namespace {

// A fake layer: hands out handles, records every acquisition and release, and fails on demand.
class FakeIconPlatform : public IconPlatform {
 public:
  // Values the size metrics report; a zero or negative one makes the loader use 32.
  int width_metric = 32;
  int height_metric = 32;
  bool module_ok = true;
  // Load, Color and the flags below choose which step fails and how.
  enum class Load { Ok, Null, Invalid } load = Load::Ok;
  bool parts_ok = true;
  enum class Color { Valid, Null, Invalid } color = Color::Valid;
  bool mask_valid = true;
  bool alpha_zero = false;           // the colour bitmap has no alpha channel
  bool alpha_last_only = false;      // alpha 0 everywhere but in the very last pixel
  int color_lines_short_by = 0;      // read_bits returns fewer lines for the colour bitmap
  int mask_lines_short_by = 0;
  std::string error_text;            // what last_error() says after a short read

  // What happened.
  std::vector<std::string> calls;
  std::set<IconHandle> live;         // acquired and not yet released
  // Handles in release order, for checking the release sequence.
  std::vector<IconHandle> released;
  int asked_width = 0;
  int asked_height = 0;
  // Each header passed to read_bits, for checking the requested row format.
  std::vector<BitmapReadHeader> headers;

  int large_icon_width() override { return width_metric; }
  int large_icon_height() override { return height_metric; }
  // A fixed module handle, which load_icon expects back.
  IconHandle own_module() override { return module_ok ? 0x1000 : kNullHandle; }
  IconHandle load_icon(IconHandle module, int id, int w, int h) override {
    calls.push_back("load_icon");
    // Checks the module and resource id passed in, and records the requested size for the size
    // tests.
    EXPECT_EQ(module, 0x1000u);
    EXPECT_EQ(id, 32512);
    asked_width = w;
    asked_height = h;
    if (load == Load::Null) return kNullHandle;
    if (load == Load::Invalid) return kInvalidHandle;
    return acquire(kIcon);
  }
  bool icon_parts(IconHandle icon, IconParts& out) override {
    calls.push_back("icon_parts");
    EXPECT_EQ(icon, kIcon);
    if (!parts_ok) return false;
    // A null or invalid colour handle stands for a monochrome icon; the mask is acquired only when
    // mask_valid is set.
    out.color = color == Color::Valid ? acquire(kColor)
                : color == Color::Null ? kNullHandle
                                       : kInvalidHandle;
    out.mask = mask_valid ? acquire(kMask) : kNullHandle;
    return true;
  }
  // Device contexts get new handles 0x100, 0x101 and so on, so the first one is 0x100.
  IconHandle create_memory_dc() override { return acquire(next_dc_++); }
  int read_bits(IconHandle dc, IconHandle bitmap, std::uint32_t first, std::uint32_t lines,
                std::uint8_t* buffer, const BitmapReadHeader& header) override {
    EXPECT_TRUE(live.count(dc));
    EXPECT_EQ(first, 0u);
    // An unheld handle, such as a mask that was never acquired, copies nothing and returns 0
    // lines.
    if (!live.count(bitmap)) return 0;  // no such bitmap: nothing copied
    headers.push_back(header);
    calls.push_back(bitmap == kColor ? "read_color" : "read_mask");
    const std::uint32_t w = static_cast<std::uint32_t>(header.width);
    for (std::uint32_t y = 0; y < lines; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        // Rows are packed at 4 bytes per pixel with no padding, header.width pixels per row.
        std::uint8_t* p = buffer + (static_cast<std::size_t>(y) * w + x) * 4;
        if (bitmap == kColor) {
          // B, G, R, A with a recognisable pattern per pixel.
          p[0] = static_cast<std::uint8_t>(x);
          p[1] = static_cast<std::uint8_t>(y);
          p[2] = 200;
          // Alpha alternates between 100 and 101 across columns, so it is all zero only when a
          // flag asks for that.
          p[3] = alpha_zero ? 0 : static_cast<std::uint8_t>(100 + (x % 2));
          if (alpha_last_only) p[3] = (y + 1 == lines && x + 1 == w) ? 7 : 0;
        } else {
          // Mask: black (opaque) on even columns, white (transparent) on odd ones. Only the
          // first byte counts; the others hold the opposite so that reading them shows.
          std::uint8_t v = (x % 2 == 0) ? 0 : 255;
          p[0] = v;
          p[1] = p[2] = p[3] = static_cast<std::uint8_t>(255 - v);
        }
      }
    }
    int short_by = bitmap == kColor ? color_lines_short_by : mask_lines_short_by;
    // Fills every asked line but reports fewer, so only the returned count signals a short read.
    return static_cast<int>(lines) - short_by;
  }
  void delete_dc(IconHandle dc) override { release(dc, "delete_dc"); }
  void delete_bitmap(IconHandle b) override { release(b, "delete_bitmap"); }
  void destroy_icon(IconHandle i) override { release(i, "destroy_icon"); }
  std::string last_error() override { return error_text; }

  // Fixed handles for the icon and its two bitmaps; acquire rejects a second acquisition of any of
  // them.
  static constexpr IconHandle kIcon = 0x10;
  static constexpr IconHandle kColor = 0x20;
  static constexpr IconHandle kMask = 0x30;

 private:
  IconHandle acquire(IconHandle h) {
    // Acquiring a handle that is already held fails the test.
    EXPECT_TRUE(live.insert(h).second) << "handle acquired twice";
    return h;
  }
  void release(IconHandle h, const char* what) {
    calls.push_back(what);
    // Releasing a handle that is not held, whether released twice or never acquired, fails the
    // test.
    EXPECT_EQ(live.erase(h), 1u) << what << " of a handle that is not held";
    released.push_back(h);
  }
  IconHandle next_dc_ = 0x100;
};

TEST(DefaultWindowIcon, ReadsTheColourBitmapAndSwapsRedAndBlue) {
  FakeIconPlatform p;
  auto icon = load_default_window_icon(p);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  ASSERT_EQ(icon->pixels.size(), 32u * 32 * 4);
  // Pixel (x=5, y=7): B=5, G=7, R=200, A=101 comes out as R, G, B, A; alpha unchanged.
  const std::uint8_t* px = &icon->pixels[(7 * 32 + 5) * 4];
  EXPECT_EQ(px[0], 200);
  EXPECT_EQ(px[1], 7);
  EXPECT_EQ(px[2], 5);
  EXPECT_EQ(px[3], 101);
  // With an alpha channel the mask is never read.
  EXPECT_EQ(std::count(p.calls.begin(), p.calls.end(), "read_mask"), 0);
  // Every acquired handle was released.
  EXPECT_TRUE(p.live.empty());
  // Released in order: the read's device context, then colour bitmap, mask bitmap, icon.
  EXPECT_EQ(p.released, (std::vector<IconHandle>{0x100, FakeIconPlatform::kColor,
                                                 FakeIconPlatform::kMask, FakeIconPlatform::kIcon}));
  // The read asks for 32-bit, uncompressed, top-down rows.
  ASSERT_EQ(p.headers.size(), 1u);
  EXPECT_EQ(p.headers[0].size, 40u);
  EXPECT_EQ(p.headers[0].width, 32);
  EXPECT_EQ(p.headers[0].height, -32);
  EXPECT_EQ(p.headers[0].planes, 1);
  EXPECT_EQ(p.headers[0].bit_count, 32);
  EXPECT_EQ(p.headers[0].compression, 0u);
}

TEST(DefaultWindowIcon, SizeComesFromTheMetricsWithThirtyTwoForEachMissingOne) {
  struct Case {
    int w, h;
    std::uint32_t want_w, want_h;
  } cases[] = {{48, 48, 48, 48}, {0, 0, 32, 32}, {-1, 64, 32, 64}, {48, 0, 48, 32}, {16, -9, 16, 32}};
  for (const Case& c : cases) {
    FakeIconPlatform p;
    p.width_metric = c.w;
    p.height_metric = c.h;
    auto icon = load_default_window_icon(p);
    ASSERT_TRUE(icon.has_value());
    // The loader asks load_icon for the same size it reports.
    EXPECT_EQ(p.asked_width, static_cast<int>(c.want_w));
    EXPECT_EQ(p.asked_height, static_cast<int>(c.want_h));
    EXPECT_EQ(icon->width, c.want_w);
    EXPECT_EQ(icon->height, c.want_h);
    EXPECT_EQ(icon->pixels.size(), static_cast<std::size_t>(c.want_w) * c.want_h * 4);
  }
}

TEST(DefaultWindowIcon, WithoutAlphaTheMaskGivesOpaqueAndTransparentPixels) {
  FakeIconPlatform p;
  p.alpha_zero = true;
  auto icon = load_default_window_icon(p);
  ASSERT_TRUE(icon.has_value());
  // All alpha bytes are zero, so alpha comes from the mask: mask byte 0 on even columns gives 255,
  // and 255 on odd columns gives 0.
  for (std::uint32_t x = 0; x < 4; ++x) {
    EXPECT_EQ(icon->pixels[x * 4 + 3], x % 2 == 0 ? 255 : 0) << x;  // black mask: opaque
    EXPECT_EQ(icon->pixels[x * 4], 200);                             // colour swapped as usual
  }
  EXPECT_EQ(std::count(p.calls.begin(), p.calls.end(), "read_mask"), 1);
  EXPECT_TRUE(p.live.empty());
}

TEST(DefaultWindowIcon, OneNonZeroAlphaByteKeepsEveryAlphaByteAsItIs) {
  // Only the last pixel's alpha is set: the scan must reach it, and the mask is not read.
  FakeIconPlatform p;
  p.alpha_last_only = true;
  auto icon = load_default_window_icon(p);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(std::count(p.calls.begin(), p.calls.end(), "read_mask"), 0);
  const auto& px = icon->pixels;
  // The last byte is the last pixel's alpha, 7; the other alphas stay 0 and are not replaced from
  // the mask.
  EXPECT_EQ(px[px.size() - 1], 7);
  EXPECT_EQ(px[3], 0);
  EXPECT_EQ(px[7], 0);
}

// One failing setup, applied to a fresh fake, with the expected error text, or nullptr when the
// text is not checked.
struct FailureCase {
  const char* name;
  void (*setup)(FakeIconPlatform&);
  const char* error;  // the discarded error's text, when it is one of the fixed texts
};

TEST(DefaultWindowIcon, EveryFailureGivesNoIconAndReleasesWhatWasAcquired) {
  const FailureCase cases[] = {
      {"no module", [](FakeIconPlatform& p) { p.module_ok = false; }, nullptr},
      {"icon missing (null)", [](FakeIconPlatform& p) { p.load = FakeIconPlatform::Load::Null; },
       nullptr},
      {"icon missing (invalid)",
       [](FakeIconPlatform& p) { p.load = FakeIconPlatform::Load::Invalid; }, nullptr},
      {"no icon parts", [](FakeIconPlatform& p) { p.parts_ok = false; }, nullptr},
      {"monochrome", [](FakeIconPlatform& p) { p.color = FakeIconPlatform::Color::Null; },
       "monochrome icons are not supported"},
      {"monochrome, invalid colour handle, no mask",
       [](FakeIconPlatform& p) {
         p.color = FakeIconPlatform::Color::Invalid;
         p.mask_valid = false;
       },
       "monochrome icons are not supported"},
      {"short colour read", [](FakeIconPlatform& p) { p.color_lines_short_by = 5; },
       "GetDIBits copied 27 of 32 scan lines"},
      {"short colour read with a platform error",
       [](FakeIconPlatform& p) {
         // All 32 lines short with a platform error set: the platform's text replaces the fixed
         // count message.
         p.color_lines_short_by = 32;
         p.error_text = "The parameter is incorrect.";
       },
       "The parameter is incorrect."},
      {"short mask read",
       [](FakeIconPlatform& p) {
         // The mask is read only when alpha is all zero, so alpha_zero is needed to reach the mask
         // read.
         p.alpha_zero = true;
         p.mask_lines_short_by = 1;
       },
       "GetDIBits copied 31 of 32 scan lines"},
      {"short mask read without a mask bitmap",
       [](FakeIconPlatform& p) {
         // No mask bitmap: the fake copies nothing for the unheld mask handle.
         p.alpha_zero = true;
         p.mask_valid = false;
         p.mask_lines_short_by = 32;
       },
       nullptr},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIconPlatform p;
    c.setup(p);
    // read_default_window_icon keeps the error, while load_default_window_icon gives only an empty
    // optional, checked on a second fake below.
    auto result = read_default_window_icon(p);
    ASSERT_FALSE(result.ok());
    if (c.error != nullptr) {
      EXPECT_EQ(result.error(), c.error);
    }
    // A failure part way through must still release every handle acquired so far.
    EXPECT_TRUE(p.live.empty()) << "a handle was not released";

    FakeIconPlatform q;
    c.setup(q);
    EXPECT_FALSE(load_default_window_icon(q).has_value());
    EXPECT_TRUE(q.live.empty());
  }
}

TEST(ReadBitmapPixels, DeletesTheDeviceContextOnEveryPath) {
  for (int short_by : {0, 3}) {
    FakeIconPlatform p;
    IconParts parts;
    ASSERT_TRUE(p.icon_parts(FakeIconPlatform::kIcon, parts));
    p.color_lines_short_by = short_by;
    // Reads an 8 by 4 bitmap directly; with short_by 3 the fake returns 4 - 3 = 1 line, hence
    // "copied 1 of 4".
    auto r = read_bitmap_pixels(p, parts.color, 8, 4);
    if (short_by == 0) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->size(), 8u * 4 * 4);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "GetDIBits copied 1 of 4 scan lines");
    }
    // The device context is deleted exactly once, whether the read succeeds or not.
    EXPECT_EQ(std::count(p.calls.begin(), p.calls.end(), "delete_dc"), 1);
  }
}

// ----- The real layer: the icon group built into the executable ---------------------------------

TEST(ExecutableIcons, TheGroupHoldsSixRgbaPngsOfTheirSizes) {
  // Six images, in ascending size.
  ASSERT_EQ(embedded::kIconGroupCount, 6u);
  const std::uint32_t sizes[] = {16, 24, 32, 48, 64, 256};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& img = embedded::kIconGroup[i];
    EXPECT_EQ(img.size, sizes[i]);
    // IHDR: colour type 6 (RGBA), 8 bits per channel.
    ASSERT_GT(img.png_size, 26u);
    EXPECT_EQ(img.png[24], 8);
    EXPECT_EQ(img.png[25], 6);
    auto decoded = decode_png({img.png, img.png_size});
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->width, sizes[i]);
    EXPECT_EQ(decoded->height, sizes[i]);
  }
}

TEST(ExecutableIcons, LoadsTheLogoAtTheAskedSizeAndReleasesEverything) {
  // 0 falls back to 32, as a missing metric does; 20 and 300 are not sizes in the group, yet the
  // icon comes out at exactly that size.
  for (int size : {0, 48, 20, 300}) {
    SCOPED_TRACE(size);
    ExecutableIconPlatform platform(size);
    auto icon = load_default_window_icon(platform);
    ASSERT_TRUE(icon.has_value());
    const std::uint32_t want = size == 0 ? 32 : static_cast<std::uint32_t>(size);
    EXPECT_EQ(icon->width, want);
    EXPECT_EQ(icon->height, want);
    ASSERT_EQ(icon->pixels.size(), static_cast<std::size_t>(want) * want * 4);
    EXPECT_EQ(platform.live_objects(), 0u);

    // Maps a point given as a fraction of the image to its pixel by truncation: 121/512 of 48 is
    // 11.34, so x is 11.
    auto at = [&](double fx, double fy) {
      auto x = static_cast<std::uint32_t>(fx * want);
      auto y = static_cast<std::uint32_t>(fy * want);
      return &icon->pixels[(static_cast<std::size_t>(y) * want + x) * 4];
    };
    // The curved corner is transparent.
    EXPECT_LT(at(0.0, 0.0)[3], 16);
    // The lime disc left of its dark centre (x 121, y 271 of 512): lime on the dark square,
    // red and blue in their places.
    const std::uint8_t* lime = at(121.0 / 512, 271.0 / 512);
    EXPECT_EQ(lime[3], 255);
    EXPECT_NEAR(lime[0], 183, 20);
    EXPECT_NEAR(lime[1], 225, 20);
    EXPECT_NEAR(lime[2], 100, 20);
    // The orange disc (centre x 297, y 343 of 512).
    const std::uint8_t* orange = at(297.0 / 512, 343.0 / 512);
    EXPECT_NEAR(orange[0], 255, 10);
    EXPECT_NEAR(orange[1], 138, 20);
    EXPECT_NEAR(orange[2], 61, 20);
  }
}

TEST(ExecutableIcons, AMissingGroupGivesNoIcon) {
  // Arguments are the icon id, the group images by size, and the asked size; an empty group loads
  // nothing and leaves no objects behind.
  ExecutableIconPlatform empty(32512, {}, 32);
  EXPECT_FALSE(load_default_window_icon(empty).has_value());
  EXPECT_EQ(empty.live_objects(), 0u);

  // The group sits under id 1 while the loader asks for 32512, so it is not found.
  ExecutableIconPlatform other_id(1, {{16, {embedded::kIconGroup[0].png, embedded::kIconGroup[0].png_size}}}, 32);
  EXPECT_FALSE(load_default_window_icon(other_id).has_value());

  const std::uint8_t not_png[] = {1, 2, 3, 4};
  // A group image that is not a PNG makes the load fail.
  ExecutableIconPlatform broken(32512, {{32, not_png}}, 32);
  EXPECT_FALSE(load_default_window_icon(broken).has_value());
  EXPECT_EQ(broken.live_objects(), 0u);
}

TEST(ExecutableIcons, ReadsRowsInTheOrderTheHeaderAsks) {
  // A bitmap of the real group, read top-down and bottom-up.
  ExecutableIconPlatform real(16);
  // Walks the platform calls by hand, in the loader's order, and releases everything at the end.
  IconHandle icon = real.load_icon(real.own_module(), 32512, 16, 16);
  ASSERT_TRUE(handle_valid(icon));
  IconParts parts;
  ASSERT_TRUE(real.icon_parts(icon, parts));
  IconHandle dc = real.create_memory_dc();
  std::vector<std::uint8_t> top(16 * 16 * 4), bottom(16 * 16 * 4);
  BitmapReadHeader h;
  h.width = 16;
  // A negative height asks for top-down rows and a positive one for bottom-up, so row r of one
  // read is row 15 - r of the other; each row is 16 * 4 = 64 bytes.
  h.height = -16;
  EXPECT_EQ(real.read_bits(dc, parts.color, 0, 16, top.data(), h), 16);
  h.height = 16;
  EXPECT_EQ(real.read_bits(dc, parts.color, 0, 16, bottom.data(), h), 16);
  for (int row = 0; row < 16; ++row) {
    EXPECT_TRUE(std::equal(top.begin() + row * 64, top.begin() + row * 64 + 64,
                           bottom.begin() + (15 - row) * 64));
  }
  // A size other than the bitmap's is refused.
  h.width = 8;
  // Width 8 differs from the bitmap's 16, so no lines are copied and last_error has text.
  EXPECT_EQ(real.read_bits(dc, parts.color, 0, 16, top.data(), h), 0);
  EXPECT_FALSE(real.last_error().empty());
  // Releasing the device context, both bitmaps and the icon leaves no live objects.
  real.delete_dc(dc);
  real.delete_bitmap(parts.color);
  real.delete_bitmap(parts.mask);
  real.destroy_icon(icon);
  EXPECT_EQ(real.live_objects(), 0u);
}

TEST(ScaleRgba, KeepsColoursAndDoesNotDarkenEdgesAgainstTransparency) {
  // Same size: unchanged.
  RgbaImage img{{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160}, 2, 2};
  // Scaling to the same size returns the image unchanged.
  EXPECT_EQ(scale_rgba(img, 2, 2), img);

  // A uniform colour stays uniform when shrinking and when enlarging.
  RgbaImage solid{std::vector<std::uint8_t>(6 * 6 * 4), 6, 6};
  // Fills every pixel with one opaque colour.
  for (std::size_t i = 0; i < solid.pixels.size(); i += 4) {
    solid.pixels[i] = 198;
    solid.pixels[i + 1] = 243;
    solid.pixels[i + 2] = 107;
    solid.pixels[i + 3] = 255;
  }
  // Sizes both below and above 6, including ones that 6 does not divide into evenly.
  for (std::uint32_t size : {1u, 4u, 5u, 13u}) {
    RgbaImage s = scale_rgba(solid, size, size);
    ASSERT_EQ(s.pixels.size(), static_cast<std::size_t>(size) * size * 4);
    for (std::size_t i = 0; i < s.pixels.size(); i += 4) {
      EXPECT_EQ(s.pixels[i], 198);
      EXPECT_EQ(s.pixels[i + 1], 243);
      EXPECT_EQ(s.pixels[i + 2], 107);
      EXPECT_EQ(s.pixels[i + 3], 255);
    }
  }

  // Opaque red beside transparent black shrinks to half-transparent red, not dark red.
  RgbaImage edge{{255, 0, 0, 255, 0, 0, 0, 0}, 2, 1};
  // Red stays 255 and green 0, so the transparent pixel's colour does not count; only alpha
  // averages, (255 + 0) / 2, about 128.
  RgbaImage one = scale_rgba(edge, 1, 1);
  EXPECT_EQ(one.pixels[0], 255);
  EXPECT_EQ(one.pixels[1], 0);
  EXPECT_NEAR(one.pixels[3], 128, 1);
}

TEST(DecodePng, RejectsWhatIsNotAPng) {
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 0, 0, 0, 0};
  // Both a short byte run and empty input are rejected rather than decoded.
  EXPECT_FALSE(decode_png(junk).ok());
  EXPECT_FALSE(decode_png({}).ok());
}

}  // namespace
}  // namespace pellora
