/*
 * Checks the permission layer. build_permission_manifests describes each namespace as paired
 * allow/deny permissions plus a default set, and build_permission_grant resolves the core default
 * sets into a ResolvedGrant keyed by "plugin:<namespace>|<command>". decide_call then sends one
 * call from a page to the app's own dispatcher or to a built-in operation, or refuses it. The
 * route depends on the command, on whether the page is local, on its URL, and on its window label,
 * which is matched against each grant entry's window patterns. resolve_grant is also fed
 * hand-built capabilities to cover remote URLs and deny entries.
 */
#include "context/permission_grant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace pellora {
namespace {

// The commands of the nine core default sets, as the program grants them.
std::set<std::string> expected_allowed() {
  // 97 commands in all, by namespace: app 8, event 4, image 5, menu 22, path 9, resources 1, tray
  // 16, webview 4, window 28.
  const std::vector<std::pair<std::string, std::vector<std::string>>> by_namespace = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory", "resolve_external_bin"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_templated", "set_icon_with_as_template", "set_menu", "set_native_icon",
        "set_show_menu_on_left_click", "set_show_menu_on_right_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible", "show_menu"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  std::set<std::string> out;
  for (const auto& [ns, commands] : by_namespace) {
    // Keys take the grant's form: namespace "event" and command "listen" give
    // "plugin:event|listen".
    for (const auto& c : commands) out.insert("plugin:" + ns + "|" + c);
  }
  return out;
}

TEST(PermissionManifests, FourteenManifestsWithAnAllowAndADenyPermissionPerCommand) {
  auto manifests = build_permission_manifests();
  std::vector<std::string> names;
  // The expected list is in byte order of name, so the manifests must be iterated in that order.
  for (const auto& [name, m] : manifests) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "autostart", "core", "core:app", "core:event", "core:image", "core:menu",
                       "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                       "global-shortcut", "notification", "window-state"}));

  for (const auto& [name, m] : manifests) {
    SCOPED_TRACE(name);
    EXPECT_EQ(m.default_set.identifier, "default");
    EXPECT_EQ(m.default_set.description, "");
    // Permissions come in allow/deny pairs, so the count is even.
    EXPECT_EQ(m.permissions.size() % 2, 0u);
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(p.identifier, id);
      // Each permission covers exactly one command, on either its allow list or its deny list.
      ASSERT_EQ(p.allow.size() + p.deny.size(), 1u);
      const bool allow = !p.allow.empty();
      std::string command = allow ? p.allow[0] : p.deny[0];
      std::string suffix = command;
      // Identifiers spell the command with hyphens: "save_window_state" becomes
      // "allow-save-window-state" and "deny-save-window-state".
      std::replace(suffix.begin(), suffix.end(), '_', '-');
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + suffix);
      // The other half of the pair must exist too.
      EXPECT_TRUE(m.permissions.count((allow ? "deny-" : "allow-") + suffix)) << id;
    }
    // Every entry of a default set names a permission of its manifest, or another manifest's set.
    for (const auto& ref : m.default_set.permissions) {
      // The last colon splits off a set name, so "core:path:default" names manifest "core:path"; a
      // reference without a colon must be a permission of this manifest.
      auto colon = ref.rfind(':');
      if (colon == std::string::npos) {
        EXPECT_TRUE(m.permissions.count(ref)) << ref;
      } else {
        EXPECT_TRUE(manifests.count(ref.substr(0, colon))) << ref;
      }
    }
  }

  // core has no commands of its own; its default set only pulls in the nine namespace sets.
  EXPECT_TRUE(manifests.at("core").permissions.empty());
  EXPECT_EQ(manifests.at("core").default_set.permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default",
                                      "core:window:default", "core:webview:default",
                                      "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default",
                                      "core:tray:default"}));
  EXPECT_EQ(manifests.at("autostart").default_set.permissions,
            (std::vector<std::string>{"allow-enable", "allow-disable", "allow-is-enabled"}));
  // Six permissions: three commands, each with an allow and a deny, and the default set allows all
  // three.
  EXPECT_EQ(manifests.at("autostart").permissions.size(), 6u);
  EXPECT_EQ(manifests.at("window-state").default_set.permissions,
            (std::vector<std::string>{"allow-filename", "allow-restore-state",
                                      "allow-save-window-state"}));
  EXPECT_EQ(manifests.at("window-state").permissions.size(), 6u);
  // global-shortcut grants nothing by default.
  EXPECT_TRUE(manifests.at("global-shortcut").default_set.permissions.empty());
  EXPECT_EQ(manifests.at("core:resources").default_set.permissions,
            std::vector<std::string>{"allow-close"});
  // These default sets hold every allow- permission of their manifest.
  for (const char* name : {"core:event", "core:image", "core:menu", "core:path", "core:tray",
                           "notification"}) {
    SCOPED_TRACE(name);
    const PermissionManifest& m = manifests.at(name);
    std::set<std::string> all_allow;
    for (const auto& [id, p] : m.permissions) {
      if (!p.allow.empty()) all_allow.insert(id);
    }
    const auto& defaults = m.default_set.permissions;
    EXPECT_EQ(std::set<std::string>(defaults.begin(), defaults.end()), all_allow);
    // Comparing sizes as well catches duplicate entries, which the set comparison would hide.
    EXPECT_EQ(defaults.size(), all_allow.size());
  }
}

TEST(PermissionGrant, AllowsExactlyTheNinetySevenCommandsOfTheCoreDefaultSets) {
  PermissionGrant g = build_permission_grant();
  std::set<std::string> allowed;
  // Every granted key has one entry: local pages only, no remote URLs, windows "capture" then
  // "settings", no webviews and no scope.
  for (const auto& [key, entries] : g.grant.allowed) {
    allowed.insert(key);
    ASSERT_EQ(entries.size(), 1u) << key;
    const GrantEntry& e = entries[0];
    EXPECT_TRUE(e.origin.local);
    EXPECT_TRUE(e.origin.remote_urls.empty());
    ASSERT_EQ(e.windows.size(), 2u);
    EXPECT_EQ(e.windows[0].text(), "capture");
    EXPECT_EQ(e.windows[1].text(), "settings");
    EXPECT_TRUE(e.webviews.empty());
    EXPECT_FALSE(e.scope.has_value());
  }
  EXPECT_EQ(allowed.size(), 97u);
  EXPECT_EQ(allowed, expected_allowed());
  // Nothing is denied and no scopes exist, so a call is decided by the allowed entries alone.
  EXPECT_TRUE(g.grant.denied.empty());
  EXPECT_TRUE(g.grant.command_scopes.empty());
  EXPECT_TRUE(g.grant.global_scopes.empty());
  // The app's own commands are not declared in the grant; calls to them from local pages go to the
  // dispatcher unchecked, as the next test shows.
  EXPECT_FALSE(g.grant.own_commands_declared);
}

// One call: the command, whether the page is local, its window label, and the route decide_call
// must pick.
struct CallCase {
  const char* command;
  bool local;
  const char* window;
  CallRoute route;
};

TEST(DecideCall, EveryRowOfTheOutcomeTable) {
  const ResolvedGrant grant = build_permission_grant().grant;
  const auto D = CallRoute::Dispatcher;
  const auto B = CallRoute::BuiltIn;
  const auto R = CallRoute::Refused;
  const CallCase cases[] = {
      // Embedded page in "settings" or "capture": own commands unchecked, the 97 granted
      // built-in operations accepted, every other built-in operation refused.
      {"get_settings", true, "settings", D},
      {"save_settings", true, "settings", D},
      {"quick_add", true, "capture", D},
      {"hide_capture", true, "capture", D},
      {"no_such_command", true, "settings", D},
      {"plugin:event|listen", true, "capture", B},
      {"plugin:event|unlisten", true, "capture", B},
      {"plugin:window|title", true, "settings", B},
      {"plugin:app|version", true, "settings", B},
      {"plugin:tray|set_tooltip", true, "capture", B},
      {"plugin:window|close", true, "settings", R},
      {"plugin:window|set_title", true, "settings", R},
      {"plugin:window|show", true, "capture", R},
      {"plugin:webview|create_webview_window", true, "capture", R},
      {"plugin:notification|notify", true, "settings", R},
      {"plugin:autostart|enable", true, "settings", R},
      {"plugin:global-shortcut|register", true, "capture", R},
      {"plugin:window-state|save_window_state", true, "capture", R},
      {"plugin:nothing|here", true, "capture", R},
      // Embedded page in any other window: own commands unchecked, built-in operations refused.
      {"get_settings", true, "main", D},
      {"open_settings", true, "other", D},
      {"plugin:event|listen", true, "main", R},
      {"plugin:window|title", true, "Settings", R},
      {"plugin:event|listen", true, "CAPTURE", R},
      {"plugin:event|listen", true, "capture2", R},
      {"plugin:event|listen", true, "", R},
      {"plugin:window|close", true, "other", R},
      // Remote page: everything refused, own commands included.
      {"get_settings", false, "main", R},
      {"quick_add", false, "main", R},
      {"plugin:event|listen", false, "main", R},
      {"plugin:window|title", false, "main", R},
      {"plugin:window|close", false, "main", R},
      {"plugin:autostart|enable", false, "main", R},
      // A remote page in a window the grant names is still not a local page.
      {"plugin:event|listen", false, "capture", R},
      {"get_settings", false, "settings", R},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + (c.local ? "local" : "remote") + " page in \"" +
                 c.window + "\"");
    // The URL follows the local flag, and the window label fills both of the last two fields.
    CallOrigin origin{c.local, c.local ? "pellora://localhost/x.html" : "https://example.test/",
                      c.window, c.window};
    CallDecision d = decide_call(grant, c.command, origin);
    EXPECT_EQ(d.route, c.route);
    if (c.route == CallRoute::Refused) {
      // A refusal carries a fixed message that names the full command string.
      EXPECT_EQ(d.error, std::string("Command ") + c.command + " not allowed by ACL");
    } else {
      EXPECT_EQ(d.error, "");
    }
  }
}

TEST(DecideCall, EveryGrantedCommandIsAcceptedInBothWindowsOnly) {
  const ResolvedGrant grant = build_permission_grant().grant;
  for (const std::string& command : expected_allowed()) {
    for (const char* window : {"capture", "settings"}) {
      // Local pages in either named window reach every granted command.
      EXPECT_EQ(decide_call(grant, command, {true, "", window, window}).route, CallRoute::BuiltIn)
          << command << " in " << window;
    }
    // The window must match exactly, so "main" is refused, and a remote page is refused even in
    // "settings".
    EXPECT_EQ(decide_call(grant, command, {true, "", "main", "main"}).route, CallRoute::Refused);
    EXPECT_EQ(decide_call(grant, command, {false, "https://x.test/", "settings", "settings"}).route,
              CallRoute::Refused);
  }
}

TEST(DecideCall, BuiltInOperationsNameTheirNamespaceAndCommand) {
  const ResolvedGrant grant = build_permission_grant().grant;
  CallDecision d = decide_call(grant, "plugin:event|listen", {true, "", "capture", "capture"});
  // The key "plugin:event|listen" splits at ":" and "|" into plugin "event" and command "listen".
  EXPECT_EQ(d.plugin, "event");
  EXPECT_EQ(d.command, "listen");
}

TEST(DecideCall, GrantEntriesForRemotePagesAndDeniedCommands) {
  // Not the program's grant, but the rules the shell applies to any grant.
  auto manifests = build_permission_manifests();
  // Remote capability: pages whose URL matches the glob, in window "main", may listen, and closing
  // is denied.
  Capability remote;
  remote.local = false;
  remote.remote_urls = {"https://*.pellora.test/*"};
  remote.windows = {"main"};
  remote.permissions = {"core:event:allow-listen", "core:window:deny-close"};
  // A capability for windows matching "sett*", which the test treats as a local grant of window
  // close.
  Capability local;
  local.windows = {"sett*"};
  local.permissions = {"core:window:allow-close"};
  // Capabilities name permissions as "<manifest>:<permission>"; resolve_grant looks them up in the
  // manifests and produces allow and deny entries per command.
  ResolvedGrant grant = resolve_grant(manifests, {remote, local});

  CallOrigin main_remote{false, "https://app.pellora.test/home", "main", "main"};
  EXPECT_EQ(decide_call(grant, "plugin:event|listen", main_remote).route, CallRoute::BuiltIn);
  CallOrigin other_remote{false, "https://evil.test/home", "main", "main"};
  // Same window and command, but the URL does not match the glob, so the entry does not apply.
  EXPECT_EQ(decide_call(grant, "plugin:event|listen", other_remote).route, CallRoute::Refused);
  // The window glob matches "settings"; the remote deny entry does not apply to a local page.
  EXPECT_EQ(decide_call(grant, "plugin:window|close", {true, "", "settings", "settings"}).route,
            CallRoute::BuiltIn);
  // Closing from the remote page in "main" is refused.
  EXPECT_EQ(decide_call(grant, "plugin:window|close", main_remote).route, CallRoute::Refused);
}

TEST(GlobPattern, MatchesWholeTextsCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"capture", "capture", true},   {"capture", "Capture", false}, {"capture", "capture ", false},
      {"capture", "captur", false},   {"*", "", true},               {"*", "anything", true},
      {"set*", "settings", true},     {"set*", "se", false},         {"*ings", "settings", true},
      {"s*t*s", "settings", true},    {"s*x*s", "settings", false},  {"?ain", "main", true},
      {"?ain", "ain", false},         {"a*a*a", "aaa", true},        {"a*a*a", "aa", false},
      {"", "", true},                 {"", "x", false},
  };
  for (const Case& c : cases) {
    // '*' stands for any run of characters, the empty one included, and '?' for exactly one; the
    // whole text must match, with case kept. "a*a*a" needs at least three a's, so "aa" fails.
    EXPECT_EQ(GlobPattern(c.pattern).matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace pellora
