// The application context: the one record handed to the web-view shell at start. Who the
// application is, how the shell is configured, which calls each window's pages may make, which
// pages the shell serves, which scripts it adds to every web view, and the default window icon.
// Built once by build_context, read-only afterwards (no lock needed).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/page_table.h"
#include "context/permission_grant.h"
#include "context/window_icon.h"
#include "core/result.h"

namespace pellora {

inline constexpr std::string_view kContextProductName = "Pellora";
inline constexpr std::string_view kContextVersion = "0.1.0";
inline constexpr std::string_view kContextIdentifier = "dev.pellora.desktop";

// A Semantic Versioning number: major "." minor "." patch, then optionally "-" pre-release and
// "+" build metadata.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;
  bool operator==(const SemVer&) const = default;
};

// Reads a version text by the Semantic Versioning 2.0.0 grammar; the error says what is wrong.
Result<SemVer> parse_semver(std::string_view text);

struct AppIdentity {
  std::string name;  // "Pellora"
  SemVer version;    // 0.1.0
  std::string authors;
  std::string description;
  std::string package_name;
};

// The shell configuration. Only the values below are the program's own; the rest are the
// shell's defaults.
struct ShellConfig {
  std::string product_name;               // "Pellora"
  std::string version;                    // "0.1.0"
  std::string identifier;                 // "dev.pellora.desktop"
  std::string page_directory;             // "../ui-dist": a build input only
  std::vector<std::string> bundle_icons;  // packaging inputs only
  bool windows_from_config = false;       // the shell creates no window from the configuration
  std::optional<std::string> content_security_policy;  // none
  bool freeze_prototype = false;
  bool isolation = false;                 // no isolation layer: the direct pattern
  bool global_api_injection = true;       // global_api_scripts go into every web view
  bool tray_from_config = false;          // the program builds its tray icon itself
};

// How page commands reach the host.
enum class PageToHostPattern { Direct };

// The scripts added to every web view after the shell's own, in this order: the bridge that
// defines `__SHELL__`, then the autostart, globalShortcut, notification and windowState
// namespaces. Each is one line ending in a line feed.
inline constexpr std::size_t kGlobalApiScriptCount = 5;
const std::array<std::string_view, kGlobalApiScriptCount>& global_api_scripts();

struct AppContext {
  ShellConfig config;
  // The page table in a block of its own, so its address stays put while the record moves.
  std::unique_ptr<const PageTable> pages;
  std::optional<RgbaImage> default_window_icon;
  AppIdentity identity;
  PermissionGrant permissions;
  std::array<std::string_view, kGlobalApiScriptCount> global_api_scripts{};
  PageToHostPattern pattern = PageToHostPattern::Direct;
};

// Builds the context from the page table, reading the default window icon through `icons`.
// Reports no error: without an icon the member stays empty.
AppContext build_context(PageTable pages, IconPlatform& icons);

// The same with the icon group built into this executable; `large_icon_size` is the platform's
// large-icon size when the caller knows one (0: none, which gives 32).
AppContext build_context(PageTable pages, int large_icon_size = 0);

}  // namespace pellora
