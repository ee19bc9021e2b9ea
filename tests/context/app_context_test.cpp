/*
 * Checks the application context built from the embedded page table: product configuration,
 * identity, default window icon, permission grant, page lookup and global API scripts. The icon
 * comes from an icon platform layer. A layer that fails every call shows that the icon is optional
 * while the rest of the record stays filled. Further tests check that the page table keeps its
 * address when the context moves, that identity constants agree with other modules, the shape of
 * the global API scripts, and the semantic version grammar.
 */
#include "context/app_context.h"

#include <gtest/gtest.h>

#include "api/client.h"
#include "app/commands.h"
#include "store/config.h"
#include "store/token_store.h"

namespace pellora {
namespace {

// An icon layer whose executable has no icon group.
class NoIconPlatform : public IconPlatform {
 public:
  int large_icon_width() override { return 0; }
  int large_icon_height() override { return 0; }
  IconHandle own_module() override { return 1; }
  IconHandle load_icon(IconHandle, int, int, int) override { return kNullHandle; }
  bool icon_parts(IconHandle, IconParts&) override { return false; }
  IconHandle create_memory_dc() override { return kNullHandle; }
  int read_bits(IconHandle, IconHandle, std::uint32_t, std::uint32_t, std::uint8_t*,
                const BitmapReadHeader&) override {
    return 0;
  }
  void delete_dc(IconHandle) override {}
  void delete_bitmap(IconHandle) override {}
  void destroy_icon(IconHandle) override {}
  std::string last_error() override { return ""; }
};

TEST(BuildContext, CarriesIdentityConfigurationScriptsIconGrantAndPages) {
  AppContext ctx = build_context(PageTable::embedded());

  EXPECT_EQ(ctx.config.product_name, "Pellora");
  EXPECT_EQ(ctx.config.version, "0.1.0");
  EXPECT_EQ(ctx.config.identifier, "dev.pellora.desktop");
  EXPECT_EQ(ctx.config.page_directory, "../ui-dist");
  EXPECT_EQ(ctx.config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_FALSE(ctx.config.windows_from_config);
  EXPECT_FALSE(ctx.config.content_security_policy.has_value());
  EXPECT_FALSE(ctx.config.freeze_prototype);
  EXPECT_FALSE(ctx.config.isolation);
  EXPECT_TRUE(ctx.config.global_api_injection);
  EXPECT_FALSE(ctx.config.tray_from_config);
  EXPECT_EQ(ctx.pattern, PageToHostPattern::Direct);

  EXPECT_EQ(ctx.identity.name, "Pellora");
  EXPECT_EQ(ctx.identity.version, (SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(ctx.identity.authors, "");
  EXPECT_EQ(ctx.identity.description,
            "Pellora desktop shell: tray, global quick-capture hotkey, notifications");
  EXPECT_EQ(ctx.identity.description.size(), 71u);
  EXPECT_EQ(ctx.identity.package_name, "pellora-desktop");

  // The default icon at the large-icon size (32 when the platform gives none).
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  // Four bytes per pixel: 32 × 32 × 4 = 4096.
  EXPECT_EQ(ctx.default_window_icon->pixels.size(), 32u * 32 * 4);

  EXPECT_EQ(ctx.permissions.manifests.size(), 14u);
  EXPECT_EQ(ctx.permissions.grant.allowed.size(), 97u);

  ASSERT_NE(ctx.pages, nullptr);
  // The page table resolves a request path to its content and content type.
  auto page = resolve_page_request(*ctx.pages, "/capture.html");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->content_type, "text/html");

  EXPECT_EQ(ctx.global_api_scripts, global_api_scripts());
}

TEST(BuildContext, WithoutAnIconTheRecordIsStillComplete) {
  NoIconPlatform icons;
  AppContext ctx = build_context(PageTable::embedded(), icons);
  EXPECT_FALSE(ctx.default_window_icon.has_value());
  EXPECT_EQ(ctx.identity.name, "Pellora");
  EXPECT_EQ(ctx.permissions.grant.allowed.size(), 97u);
  ASSERT_NE(ctx.pages, nullptr);
  EXPECT_EQ(ctx.pages->iter().size(), 6u);
}

TEST(BuildContext, ThePageTableKeepsItsAddressWhenTheRecordMoves) {
  // An integer in place of the icon layer sets the icon size, 16 here. The table is held by
  // pointer, so moving the record keeps it at the same address.
  AppContext ctx = build_context(PageTable::embedded(), 16);
  const PageTable* table = ctx.pages.get();
  AppContext moved = std::move(ctx);
  EXPECT_EQ(moved.pages.get(), table);
  EXPECT_EQ(moved.default_window_icon->width, 16u);
}

// The context identifier doubles as the token store's service name, and its version forms the
// User-Agent after the "Pellora-Desktop/" prefix.
TEST(BuildContext, IdentityTextsAgreeWithTheOtherModules) {
  EXPECT_EQ(kContextIdentifier, kAppIdentifier);
  EXPECT_EQ(kContextIdentifier, kTokenService);
  EXPECT_EQ("Pellora-Desktop/" + std::string(kContextVersion), kUserAgent);
  EXPECT_EQ(kContextVersion, kAppVersion);  // the version get_settings reports
}

// There are five scripts, each exactly one line whose only newline is its last character. The
// first mentions __SHELL__, and each later one names one namespace in the listed order.
TEST(GlobalApiScripts, FiveOneLineScriptsInOrder) {
  const auto& scripts = global_api_scripts();
  ASSERT_EQ(scripts.size(), 5u);
  EXPECT_NE(scripts[0].find("__SHELL__"), std::string_view::npos);
  const char* namespaces[] = {"'autostart'", "'globalShortcut'", "'notification'", "'windowState'"};
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(scripts[i].empty());
    EXPECT_EQ(scripts[i].back(), '\n');
    EXPECT_EQ(scripts[i].find('\n'), scripts[i].size() - 1);
    if (i > 0) {
      EXPECT_NE(scripts[i].find(namespaces[i - 1]), std::string_view::npos);
    }
  }
}

// Accepted versions have three numeric parts without leading zeros, up to the largest 64-bit
// unsigned value, plus optional pre-release and build parts of dot-separated identifiers. Numeric
// pre-release identifiers may not have leading zeros, while build identifiers may ("001").
// Rejected are missing or extra parts, empty parts or identifiers, underscores, signs, surrounding
// blanks and 2^64.
TEST(ParseSemver, ReadsTheSemanticVersioningGrammar) {
  struct Good {
    const char* text;
    SemVer want;
  } good[] = {
      {"0.1.0", {0, 1, 0, "", ""}},
      {"1.2.3-alpha.1", {1, 2, 3, "alpha.1", ""}},
      {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
      {"1.0.0-x-y.7z.92", {1, 0, 0, "x-y.7z.92", ""}},
      {"1.0.0+001", {1, 0, 0, "", "001"}},
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
  };
  for (const Good& g : good) {
    auto v = parse_semver(g.text);
    ASSERT_TRUE(v.ok()) << g.text << ": " << v.error();
    EXPECT_EQ(*v, g.want) << g.text;
  }
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "a.b.c",
                          "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b",
                          "-1.2.3", "1.2.-3", " 1.2.3", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace pellora
