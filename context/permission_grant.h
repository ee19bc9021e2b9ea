// Which page calls the web-view shell lets through: the permission manifests of the shell's
// namespaces, the grant resolved from them for the windows, and the decision on one call.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// A glob over labels or URLs: "*" matches any run of characters, "?" one character, everything
// else itself (case-sensitive). Compiled once, when the grant entry is made.
class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  struct Token {
    enum Kind { Literal, AnyRun, AnyOne } kind;
    std::string literal;
  };
  std::vector<Token> tokens_;
};

// One permission: names the commands it allows and denies.
struct Permission {
  std::string identifier;  // "allow-listen", "deny-listen"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// A named, ordered list of permission identifiers.
struct PermissionSet {
  std::string identifier;  // "default"
  std::string description;
  std::vector<std::string> permissions;
};

// The permissions of one namespace of the shell or of a plugin.
struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;  // by identifier
};

// The kind of page that a grant entry applies to.
struct PageOrigin {
  bool local = true;                        // the embedded pages
  std::vector<GlobPattern> remote_urls;     // when not local: URL patterns of remote pages
};

struct GrantEntry {
  PageOrigin origin;
  std::vector<GlobPattern> windows;   // window label patterns
  std::vector<GlobPattern> webviews;  // web-view label patterns
  std::optional<std::size_t> scope;   // index into the scope table; none here
};

// What the shell checks calls against.
struct ResolvedGrant {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;  // by full command name
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
  std::map<std::size_t, std::string> command_scopes;  // empty: no permission carries a scope
  std::vector<std::string> global_scopes;             // empty
  bool own_commands_declared = false;  // the program declares no permissions for its commands
};

// The grant member of the application context: the catalogue and the grant resolved from it.
struct PermissionGrant {
  std::map<std::string, PermissionManifest, std::less<>> manifests;  // by manifest name
  ResolvedGrant grant;
};

// What a capability grants: windows, pages, and permission (or set) references such as
// "core:default" or "core:event:allow-listen".
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

// The 14 manifests of the shell's namespaces and of the plugins the program registers.
std::map<std::string, PermissionManifest, std::less<>> build_permission_manifests();

// Resolves capabilities against the manifests: every command named by an allow (deny)
// permission reached from a capability gets one entry in the allowed (denied) map under the key
// "plugin:" + namespace + "|" + command, the namespace being the manifest name without "core:".
ResolvedGrant resolve_grant(const std::map<std::string, PermissionManifest, std::less<>>& manifests,
                            const std::vector<Capability>& capabilities);

// The program's grant: the core default sets for the local pages of "capture" and "settings".
PermissionGrant build_permission_grant();

// Where the shell sends one page call.
enum class CallRoute {
  Dispatcher,  // the program's own command dispatcher
  BuiltIn,     // the handler of the built-in namespace
  Refused,     // not run; the page's promise rejects with `error`
};

struct CallDecision {
  CallRoute route = CallRoute::Refused;
  std::string plugin;   // for BuiltIn: the namespace, e.g. "event"
  std::string command;  // for BuiltIn: the command in that namespace, e.g. "listen"
  std::string error;    // for Refused: "Command " + name + " not allowed by ACL"
};

// The calling page and window of one call.
struct CallOrigin {
  bool local_page = false;     // served from the embedded pages' origin
  std::string_view page_url;   // used to match remote URL patterns
  std::string_view window_label;
  std::string_view webview_label;
};

// Decides one call: own commands from local pages go to the dispatcher unchecked; every other
// call must find an applying entry in the grant, or is refused.
CallDecision decide_call(const ResolvedGrant& grant, std::string_view command,
                         const CallOrigin& origin);

}  // namespace pellora
