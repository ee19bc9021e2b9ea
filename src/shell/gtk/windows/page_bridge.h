// The page bridge: the "pellora" script message handler of every web view, the check of each
// call against the permission grant, the built-in event operations, the program's dispatcher
// for its own commands, and the delivery of events to the pages' listeners.
//
// The message contract with bridge.js is context/bridge.md. Everything here runs on the main
// thread except PageCall::reply, which hands its answer over to it.
#pragma once

#include <webkit2/webkit2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/permission_grant.h"
#include "shell/gtk/windows/window_shell.h"

namespace pellora::gtk {

class WindowShell;
class PageBridge;

// One web view of the shell with what the bridge, the scheme and the window code know of it.
struct PageView {
  WindowShell* shell = nullptr;
  PageBridge* bridge = nullptr;
  std::string label;            // the window's label; a popup carries its opener's
  bool local = false;           // shows the embedded pages (served by our scheme)
  bool popup = false;           // a window opened by a remote page, not in the label table
  GtkWidget* window = nullptr;  // the GtkWindow
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // the view's own, holding the handler

  // The bridge's view of the page.
  bool committed = false;      // a document has been committed
  std::string committed_uri;   // the URI of the committed document
  struct Listener {
    std::string event;
    std::int64_t id = 0;
  };
  std::vector<Listener> listeners;

  // Window state.
  bool keep_state = false;
  bool take_focus = true;      // window and web view take the focus when shown
  bool overlay = false;        // a layer-shell overlay surface, not a normal window
  bool in_close_request = false;
  bool close_prevented = false;
  bool focus_on_map = false;    // ask for the focus once the window is mapped
  int x = 0, y = 0, width = 0, height = 0;  // the latest configure event
  bool configured = false;
  int min_width = 0, min_height = 0;  // the window's minimum inner size (0: none)
  bool fitted = false;                // sized to its monitor's work area for its first showing
  // The window manager's frame around the window (left, right, top, bottom), once asked for.
  std::optional<std::array<int, 4>> frame_extents;
  std::int64_t reloaded_after_crash_us = 0;  // monotonic time of the last such reload, or 0
  bool page_given_up = false;  // crashed again soon after such a reload; reloaded when the user
                               // turns to the window
};

class PageBridge {
 public:
  PageBridge(const ResolvedGrant& grant, PageDispatcher dispatch,
             const std::array<std::string_view, kGlobalApiScriptCount>& scripts);

  // A user content manager with the bridge scripts (document start, top frame only) and the
  // "pellora" handler registered; the caller owns the returned reference.
  WebKitUserContentManager* new_content_manager() const;

  // Starts answering the calls of `view` (whose `content` is set); its listeners take part in
  // event deliveries from now on.
  void attach(PageView& view);
  // Stops that; pending replies of the view are still answered.
  void detach(PageView& view);

  // A document was committed in the view: it becomes the one that calls are judged by, and the
  // previous document's listeners are forgotten.
  void committed(PageView& view, const char* uri);

  // Sends the event to every listener of it, or only to those in web views labelled `label`.
  void deliver(std::string_view event, const Json& payload,
               std::optional<std::string_view> label = std::nullopt);

  std::size_t listener_count(std::string_view label, std::string_view event) const;

 private:
  friend struct BridgeSignals;
  void on_call(PageView& view, JSCValue* message, WebKitScriptMessageReply* reply);
  // The built-in operations that the shell has: the event namespace.
  void built_in(PageView& view, const std::string& cmd, const std::string& plugin,
                const std::string& command, const Json& args,
                const std::function<void(bool, Json)>& reply);

  const ResolvedGrant& grant_;
  PageDispatcher dispatch_;
  std::array<std::string_view, kGlobalApiScriptCount> scripts_;
  std::vector<PageView*> views_;
};

// The text of a reply to the page: {"ok":true,"value":...} or {"ok":false,"error":...}.
std::string reply_text(bool ok, const Json& value);

// The script that delivers one event to one listener of a page.
std::string event_script(std::string_view event, std::int64_t id, const Json& payload);

}  // namespace pellora::gtk
