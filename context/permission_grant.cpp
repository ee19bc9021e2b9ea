/*
 * Decides which page calls the web-view shell lets through. Fixed command tables become permission
 * manifests, with an allow and a deny permission for each command and a default set per manifest.
 * resolve_grant walks capability references through those manifests into allowed and denied maps
 * keyed "plugin:<namespace>|<command>". decide_call checks one call against that map, using
 * GlobPattern to match window labels, web-view labels and remote URLs. The manifests must exist
 * before the grant is resolved, and decide_call reads only the resolved grant.
 */
#include "context/permission_grant.h"

#include <algorithm>
#include <functional>
#include <set>

namespace pellora {

// ---------------------------------------------------------------------------------------------
// Glob patterns

GlobPattern::GlobPattern(std::string_view pattern) : text_(pattern) {
  // Compiles the pattern into tokens: runs of "*" collapse into one AnyRun and adjacent ordinary
  // characters merge into one Literal, so "a**b?c" becomes Literal "a", AnyRun, Literal "b",
  // AnyOne, Literal "c".
  for (char c : pattern) {
    if (c == '*') {
      if (tokens_.empty() || tokens_.back().kind != Token::AnyRun) tokens_.push_back({Token::AnyRun, {}});
    } else if (c == '?') {
      tokens_.push_back({Token::AnyOne, {}});
    } else if (!tokens_.empty() && tokens_.back().kind == Token::Literal) {
      tokens_.back().literal += c;
    } else {
      tokens_.push_back({Token::Literal, std::string(1, c)});
    }
  }
}

// Tokens are matched left to right. On a mismatch the last AnyRun absorbs one more character and
// matching restarts at the token after it. For "*b" against "abb", "b" first fails at 0, then
// matches at 1 but leaves text over, then matches at 2 and succeeds.
bool GlobPattern::matches(std::string_view text) const {
  // Greedy matching with one back-tracking point per "*": linear in practice for labels.
  std::size_t t = 0;     // token index
  std::size_t pos = 0;   // position in text
  // npos means no "*" seen yet, so any mismatch before one is final.
  std::size_t star_t = std::string::npos;
  std::size_t star_pos = 0;
  while (true) {
    if (t < tokens_.size()) {
      const Token& tok = tokens_[t];
      if (tok.kind == Token::AnyRun) {
        star_t = t++;
        star_pos = pos;
        continue;
      }
      // An AnyOne at the end of the text falls through to the mismatch path.
      if (tok.kind == Token::AnyOne && pos < text.size()) {
        ++t;
        ++pos;
        continue;
      }
      if (tok.kind == Token::Literal && text.substr(pos, tok.literal.size()) == tok.literal) {
        pos += tok.literal.size();
        ++t;
        continue;
      }
    } else if (pos == text.size()) {
      return true;
    }
    // Mismatch: let the last "*" take one more character, or fail.
    if (star_t == std::string::npos || star_pos >= text.size()) return false;
    t = star_t + 1;
    pos = ++star_pos;
  }
}

// ---------------------------------------------------------------------------------------------
// The manifests

namespace {

// One namespace: the commands its default set allows, then the other commands it knows.
struct NamespaceCommands {
  std::string_view manifest;
  std::vector<std::string_view> granted;
  std::vector<std::string_view> others;
};

// The core namespaces of the shell. Their default sets allow the `granted` commands; the
// `others` are the shell's further operations on windows, web views and the application, which
// no page is granted.
const std::vector<NamespaceCommands>& core_namespaces() {
  // A function-local static, so the table is built once on first use and kept for the program's
  // lifetime.
  static const std::vector<NamespaceCommands> kCore = {
      {"core:app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"},
       {"default_window_icon", "exit", "set_app_theme"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
       {}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory", "resolve_external_bin"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_templated", "set_icon_with_as_template", "set_menu", "set_native_icon",
        "set_show_menu_on_left_click", "set_show_menu_on_right_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible", "show_menu"},
       {}},
      {"core:webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"create_webview_window", "set_webview_focus", "webview_close"}},
      {"core:window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
       {"center", "close", "create", "hide", "maximize", "minimize", "set_always_on_top",
        "set_decorations", "set_focus", "set_fullscreen", "set_position", "set_size",
        "set_title", "show", "unmaximize", "unminimize"}},
  };
  return kCore;
}

// The plugins that start-up registers and that carry permissions, with their commands and the
// permissions of their default sets (the single-instance lock has none).
struct PluginCommands {
  std::string_view manifest;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> default_permissions;
};

const std::vector<PluginCommands>& plugins() {
  static const std::vector<PluginCommands> kPlugins = {
      {"autostart",
       {"enable", "disable", "is_enabled"},
       {"allow-enable", "allow-disable", "allow-is-enabled"}},
      {"global-shortcut",
       {"is_registered", "register", "register_all", "unregister", "unregister_all"},
       {}},
      {"notification",
       {"is_permission_granted", "request_permission", "notify", "get_pending", "cancel",
        "cancel_all", "get_active", "remove_active", "remove_all_active", "create_channel",
        "delete_channel", "list_channels", "register_action_types", "register_listener",
        "remove_listener"},
       {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
        "allow-get-pending", "allow-cancel", "allow-cancel-all", "allow-get-active",
        "allow-remove-active", "allow-remove-all-active", "allow-create-channel",
        "allow-delete-channel", "allow-list-channels", "allow-register-action-types",
        "allow-register-listener", "allow-remove-listener"}},
      {"window-state",
       {"filename", "restore_state", "save_window_state"},
       {"allow-filename", "allow-restore-state", "allow-save-window-state"}},
  };
  return kPlugins;
}

// Permission identifiers use dashes where command names use underscores: "emit_to" gives
// "emit-to".
std::string permission_suffix(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// Each command gets two permissions, "allow-<suffix>" allowing it and "deny-<suffix>" denying it.
// emplace keeps the first entry when a command name repeats.
PermissionManifest manifest_of(const std::vector<std::string_view>& commands,
                               const std::vector<std::string>& default_permissions) {
  PermissionManifest m;
  m.default_set.identifier = "default";
  m.default_set.permissions = default_permissions;
  for (std::string_view c : commands) {
    std::string allow = "allow-" + permission_suffix(c);
    std::string deny = "deny-" + permission_suffix(c);
    m.permissions.emplace(allow, Permission{allow, {std::string(c)}, {}});
    m.permissions.emplace(deny, Permission{deny, {}, {std::string(c)}});
  }
  return m;
}

// Strips only a leading "core:": "core:window" gives "window", while "notification" stays as it
// is.
std::string_view namespace_of(std::string_view manifest) {
  constexpr std::string_view kCorePrefix = "core:";
  if (manifest.substr(0, kCorePrefix.size()) == kCorePrefix) manifest.remove_prefix(kCorePrefix.size());
  return manifest;
}

}  // namespace

std::map<std::string, PermissionManifest, std::less<>> build_permission_manifests() {
  std::map<std::string, PermissionManifest, std::less<>> out;
  std::vector<std::string> core_sets;
  for (const NamespaceCommands& ns : core_namespaces()) {
    // Both the granted and the other commands get allow and deny permissions, but only the granted
    // ones enter the default set below, so the others are reachable only by an explicit reference.
    std::vector<std::string_view> all = ns.granted;
    all.insert(all.end(), ns.others.begin(), ns.others.end());
    std::vector<std::string> defaults;
    // These entries have no ":", so resolve_grant looks them up in the same manifest whose default
    // set names them.
    for (std::string_view c : ns.granted) defaults.push_back("allow-" + permission_suffix(c));
    out.emplace(std::string(ns.manifest), manifest_of(all, defaults));
  }
  // The "core" manifest has no commands; its default set names the core namespaces' sets.
  for (std::string_view name : {"core:path", "core:event", "core:window", "core:webview",
                                "core:app", "core:image", "core:resources", "core:menu",
                                "core:tray"}) {
    // "core:path" gives "core:path:default". Splitting at the last ":" yields manifest "core:path"
    // and set "default".
    core_sets.push_back(std::string(name) + ":default");
  }
  // The "core" manifest has no permissions of its own; its default set only forwards to the core
  // namespaces' default sets.
  out.emplace("core", manifest_of({}, core_sets));
  for (const PluginCommands& p : plugins()) {
    // global-shortcut's list is empty, so referencing its default set grants nothing.
    std::vector<std::string> defaults(p.default_permissions.begin(), p.default_permissions.end());
    out.emplace(std::string(p.manifest), manifest_of(p.commands, defaults));
  }
  return out;
}

ResolvedGrant resolve_grant(const std::map<std::string, PermissionManifest, std::less<>>& manifests,
                            const std::vector<Capability>& capabilities) {
  ResolvedGrant grant;
  for (const Capability& cap : capabilities) {
    // Every allowed or denied command reached from this capability gets a copy of this entry,
    // carrying the capability's origin and label patterns.
    GrantEntry proto;
    proto.origin.local = cap.local;
    for (const auto& u : cap.remote_urls) proto.origin.remote_urls.emplace_back(u);
    for (const auto& w : cap.windows) proto.windows.emplace_back(w);
    for (const auto& w : cap.webviews) proto.webviews.emplace_back(w);

    // Sets deduplicate commands reached along several paths, so one capability adds at most one
    // entry per command and per map.
    std::set<std::string> allowed_here;
    std::set<std::string> denied_here;
    // A reference is "<manifest>:<permission or set>"; manifest names may hold ":" themselves.
    std::function<void(std::string_view, std::string_view, int)> visit =
        [&](std::string_view manifest_name, std::string_view id, int depth) {
          // Each set level adds one to depth. The shown tables nest two levels ("core" to a
          // namespace default to a permission), far below the limit.
          if (depth > 8) return;  // set references never nest this deep; guards a cycle
          auto m = manifests.find(manifest_name);
          if (m == manifests.end()) return;
          // Only the identifier of the default set is treated as a set; any other id is looked up
          // as a single permission.
          if (id == m->second.default_set.identifier) {
            for (const std::string& ref : m->second.default_set.permissions) {
              // Splits at the last ":" because manifest names such as "core:event" contain one:
              // "core:event:allow-listen" gives "core:event" and "allow-listen".
              std::size_t colon = ref.rfind(':');
              if (colon == std::string::npos) {
                visit(manifest_name, ref, depth + 1);
              } else {
                visit(std::string_view(ref).substr(0, colon), std::string_view(ref).substr(colon + 1),
                      depth + 1);
              }
            }
            return;
          }
          auto p = m->second.permissions.find(std::string(id));
          // References to unknown manifests or permissions are dropped without error.
          if (p == m->second.permissions.end()) return;
          // For "core:window" with command "title" the key is "plugin:window|title".
          std::string prefix = "plugin:" + std::string(namespace_of(manifest_name)) + "|";
          for (const auto& c : p->second.allow) allowed_here.insert(prefix + c);
          for (const auto& c : p->second.deny) denied_here.insert(prefix + c);
        };
    for (const std::string& ref : cap.permissions) {
      std::size_t colon = ref.rfind(':');
      // Unlike references inside a set, a top-level reference without ":" names no manifest and is
      // skipped.
      if (colon == std::string::npos) continue;
      visit(std::string_view(ref).substr(0, colon), std::string_view(ref).substr(colon + 1), 0);
    }
    for (const auto& key : allowed_here) grant.allowed[key].push_back(proto);
    for (const auto& key : denied_here) grant.denied[key].push_back(proto);
  }
  return grant;
}

PermissionGrant build_permission_grant() {
  PermissionGrant g;
  g.manifests = build_permission_manifests();
  Capability main_capability;
  main_capability.windows = {"capture", "settings"};
  main_capability.local = true;
  // "core:default" reaches only core namespace commands, so calls to the registered plugins find
  // no allowed entry and are refused.
  main_capability.permissions = {"core:default"};
  g.grant = resolve_grant(g.manifests, {main_capability});
  return g;
}

// ---------------------------------------------------------------------------------------------
// The decision on one call

namespace {

// A local entry matches only local pages, and a remote entry never matches a local page; for a
// remote page at least one URL pattern must match.
bool origin_matches(const PageOrigin& entry, const CallOrigin& caller) {
  if (entry.local) return caller.local_page;
  if (caller.local_page) return false;
  return std::any_of(entry.remote_urls.begin(), entry.remote_urls.end(),
                     [&](const GlobPattern& p) { return p.matches(caller.page_url); });
}

bool entry_applies(const GrantEntry& entry, const CallOrigin& caller) {
  if (!origin_matches(entry.origin, caller)) return false;
  auto label_matches = [](const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const GlobPattern& p) { return p.matches(label); });
  };
  // Either a web-view label or a window label match suffices; entries with empty pattern lists
  // never apply.
  return label_matches(entry.webviews, caller.webview_label) ||
         label_matches(entry.windows, caller.window_label);
}

CallDecision refuse(std::string_view command) {
  CallDecision d;
  d.route = CallRoute::Refused;
  d.error = "Command " + std::string(command) + " not allowed by ACL";
  return d;
}

}  // namespace

CallDecision decide_call(const ResolvedGrant& grant, std::string_view command,
                         const CallOrigin& origin) {
  constexpr std::string_view kPluginPrefix = "plugin:";
  // Commands of the shell's namespaces and plugins carry the "plugin:" prefix; anything else is
  // the program's own command.
  const bool built_in = command.substr(0, kPluginPrefix.size()) == kPluginPrefix;

  // With no permissions declared for own commands, local pages reach the dispatcher without a
  // grant lookup.
  if (!built_in && origin.local_page && !grant.own_commands_declared) {
    CallDecision d;
    d.route = CallRoute::Dispatcher;
    return d;
  }

  // Denials win and are checked before allows. They consider only the page origin, not the window
  // or web-view labels.
  if (auto it = grant.denied.find(command); it != grant.denied.end()) {
    for (const GrantEntry& e : it->second) {
      if (origin_matches(e.origin, origin)) return refuse(command);
    }
  }
  auto it = grant.allowed.find(command);
  if (it == grant.allowed.end() ||
      std::none_of(it->second.begin(), it->second.end(),
                   [&](const GrantEntry& e) { return entry_applies(e, origin); })) {
    // A missing command and a command whose entries all fail to apply give the same refusal text.
    return refuse(command);
  }

  CallDecision d;
  // Own commands reach this point only from remote pages or when own commands are declared; they
  // too need an applying allow entry.
  if (!built_in) {
    d.route = CallRoute::Dispatcher;
    return d;
  }
  d.route = CallRoute::BuiltIn;
  // "plugin:window|title" gives plugin "window" and command "title". Text after a second "|" is
  // dropped, and without any "|" the command stays empty.
  std::string_view rest = command.substr(kPluginPrefix.size());
  std::size_t bar = rest.find('|');
  d.plugin = std::string(rest.substr(0, bar));
  if (bar != std::string_view::npos) {
    std::string_view cmd = rest.substr(bar + 1);
    d.command = std::string(cmd.substr(0, cmd.find('|')));
  }
  return d;
}

}  // namespace pellora
