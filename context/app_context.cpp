/*
 * Assembles the single read-only AppContext the web-view shell receives at start, and parses
 * Semantic Versioning text for the context's identity. parse_semver takes off the build metadata,
 * then the pre-release, then splits the numeric core. check_identifiers and parse_number check
 * each piece and return the first error they find. build_context fills the record in numbered
 * steps from build-time constants, the caller's page table, the icon layer and the permission
 * grant. The second overload only supplies an icon layer built over the executable's own icon
 * group.
 */
#include "context/app_context.h"

#include <limits>

#include "context/embedded.h"
#include "context/icon_layer.h"

namespace pellora {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Turns decimal digits into an unsigned 64-bit value. "0" is accepted but "01" is not, and `what`
// names the field in each error.
Result<std::uint64_t> parse_number(std::string_view digits, std::string_view what) {
  if (digits.empty()) return make_err("version: empty " + std::string(what) + " number");
  if (digits.size() > 1 && digits[0] == '0') {
    return make_err("version: leading zero in the " + std::string(what) + " number");
  }
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) return make_err("version: invalid character in the " + std::string(what) + " number");
    auto d = static_cast<std::uint64_t>(c - '0');
    // v * 10 + d fits exactly when v <= (max - d) / 10, so this test rejects the digit before the
    // multiply could wrap past 2^64 - 1.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return make_err("version: the " + std::string(what) + " number is too large");
    }
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release identifiers have no leading 0.
Status check_identifiers(std::string_view text, std::string_view what, bool numeric_rule) {
  if (text.empty()) return make_err("version: empty " + std::string(what));
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // The text is split at every dot, so "alpha..1" and "alpha." each yield an empty identifier
    // and fail.
    if (id.empty()) return make_err("version: empty identifier in the " + std::string(what));
    bool numeric = true;
    for (char c : id) {
      if (!is_ident_char(c)) return make_err("version: invalid character in the " + std::string(what));
      numeric = numeric && is_digit(c);
    }
    // Only all-digit identifiers are held to this rule. "01" fails in a pre-release, while "0a"
    // passes, and build metadata "001" passes because numeric_rule is false there.
    if (numeric_rule && numeric && id.size() > 1 && id[0] == '0') {
      return make_err("version: leading zero in the " + std::string(what));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return ok_status();
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The '+' is split first because build metadata may hold hyphens. "1.0.0+build-5" keeps
  // "build-5" whole rather than reading "-5" as a pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(rest.substr(plus + 1));
    if (auto s = check_identifiers(v.build_metadata, "build metadata", false); !s) return make_err(s.error());
    rest = rest.substr(0, plus);
  }
  // The first hyphen starts the pre-release, so "1.0.0-rc-1" gives "rc-1". Traced:
  // "1.2.3-alpha.1+sha.5" yields build "sha.5", then pre-release "alpha.1", and leaves "1.2.3"
  // here.
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (auto s = check_identifiers(v.pre_release, "pre-release", true); !s) return make_err(s.error());
    rest = rest.substr(0, dash);
  }
  std::size_t d1 = rest.find('.');
  std::size_t d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos) {
    return make_err("version: expected major.minor.patch");
  }
  auto major = parse_number(rest.substr(0, d1), "major");
  if (!major) return make_err(major.error());
  auto minor = parse_number(rest.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return make_err(minor.error());
  auto patch = parse_number(rest.substr(d2 + 1), "patch");
  if (!patch) return make_err(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// The array is built once, on the first call, in the order the header documents. build_context
// copies its five views into each context.
const std::array<std::string_view, kGlobalApiScriptCount>& global_api_scripts() {
  static const std::array<std::string_view, kGlobalApiScriptCount> kScripts = {
      embedded::kBridgeScript, embedded::kAutostartScript, embedded::kGlobalShortcutScript,
      embedded::kNotificationScript, embedded::kWindowStateScript};
  return kScripts;
}

AppContext build_context(PageTable pages, IconPlatform& icons) {
  AppContext ctx;

  // 1. Configuration texts; everything else at the shell's defaults.
  ctx.config.product_name = std::string(kContextProductName);
  ctx.config.version = std::string(kContextVersion);
  ctx.config.identifier = std::string(kContextIdentifier);
  ctx.config.page_directory = "../ui-dist";
  ctx.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                             "icons/icon.icns", "icons/icon.ico"};

  // 2. The page table, in a block the context owns.
  ctx.pages = std::make_unique<const PageTable>(std::move(pages));

  // 3. The default window icon; a failure leaves it empty.
  ctx.default_window_icon = load_default_window_icon(icons);

  // 4. The identity. The version text is a constant of this build and always parses.
  ctx.identity.name = std::string(kContextProductName);
  // If parsing failed, the identity keeps SemVer's default 0.0.0 with an empty pre-release and
  // empty build metadata.
  auto version = parse_semver(kContextVersion);
  if (version) ctx.identity.version = std::move(version).value();
  ctx.identity.authors = "";
  ctx.identity.description =
      "Pellora desktop shell: tray, global quick-capture hotkey, notifications";
  ctx.identity.package_name = "pellora-desktop";

  // 5. The permission manifests and the grant resolved for the windows.
  ctx.permissions = build_permission_grant();

  // 6. The rest of the record.
  ctx.global_api_scripts = global_api_scripts();
  ctx.pattern = PageToHostPattern::Direct;
  return ctx;
}

// The icon layer is a local that lives only for this call. The default icon reaches the context as
// pixel data, not as a handle into this layer.
AppContext build_context(PageTable pages, int large_icon_size) {
  ExecutableIconPlatform icons(large_icon_size);
  return build_context(std::move(pages), icons);
}

}  // namespace pellora
