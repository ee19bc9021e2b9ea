// How start-up configures and builds the application on the web-view shell: the five platform
// facilities with the program's settings, the three hooks of the program, building the
// application from the application context, and running its event loop.
//
// Nothing here includes a toolkit header. The GTK implementation is in
// shell/gtk/platform/gtk_platform.h; unit tests use a recording fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/app_context.h"
#include "core/json.h"
#include "core/result.h"
#include "shell/platform.h"
#include "shell/shortcut.h"

namespace pellora {

// ---- The five facilities, in the order start-up registers them -----------------------------

// 1. Single-instance lock, keyed by the application identifier. A later launch hands its
//    arguments and working directory to the running instance, whose callback runs on the main
//    thread; the later process then ends with exit code 0.
struct SingleInstanceSettings {
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> on_second;
};

// 2. Window-state store: a file in the configuration folder, the flags it restores with and
//    saves with at the application's exit, and the windows it leaves out.
struct WindowStateSettings {
  std::string file_name;
  std::uint32_t flags = kStateStoreFlags;
  std::set<std::string> skip_labels;
};

// 3. Start-at-sign-in registrar: the arguments the entry launches the program with. The entry
//    is named after the product name of the context.
struct AutostartSettings {
  std::vector<std::string> args;
};

// 4. Desktop notifications: nothing of the program's own.
struct NotificationSettings {};

// 5. Global-shortcut registrar: the handler of presses and releases (main thread).
struct ShortcutSettings {
  std::function<void(const Shortcut&, ShortcutState)> handler;
};

// ---- The three hooks ----------------------------------------------------------------------

// One command call from a page, after the bridge's permission check. `reply` accepts exactly
// one answer, from any thread: resolved with a JSON value, or rejected with one.
struct PageInvoke {
  std::string cmd;
  std::string args_json;  // the argument object as JSON text ("{}" when none)
  std::string window_label;
  std::function<void(bool resolved, Json value)> reply;
};

// The command dispatcher: false, without replying, for a command it does not know (the bridge
// then answers with its own error text).
using InvokeHook = std::function<bool(PageInvoke)>;
// The setup step: runs once, on the main thread, when the event loop starts. An error is
// fatal: "Failed to setup app: " + setup_hook_error(error).
using SetupHook = std::function<Status(Platform&)>;
// The window-event handler (main thread).
using WindowEventHook = std::function<void(std::string_view label, WindowEvent)>;

// The shell's wording of a failed setup step.
inline std::string setup_hook_error(std::string_view error) {
  return "error encountered during setup hook: " + std::string(error);
}
inline std::string setup_failure_text(std::string_view error) {
  return "Failed to setup app: " + setup_hook_error(error);
}

// ---- Builder and application --------------------------------------------------------------

// A built application: the platform the program's logic calls, and its event loop.
class Application {
 public:
  virtual ~Application() = default;
  virtual Platform& platform() = 0;
  // Runs the setup hook, then the event loop, until the process ends. Never returns.
  [[noreturn]] virtual void run() = 0;
};

class AppBuilder {
 public:
  virtual ~AppBuilder() = default;

  virtual void single_instance(SingleInstanceSettings settings) = 0;
  virtual void window_state(WindowStateSettings settings) = 0;
  virtual void autostart(AutostartSettings settings) = 0;
  virtual void notifications(NotificationSettings settings) = 0;
  virtual void global_shortcut(ShortcutSettings settings) = 0;

  virtual void invoke_handler(InvokeHook hook) = 0;
  virtual void setup(SetupHook hook) = 0;
  virtual void window_event_handler(WindowEventHook hook) = 0;

  // Builds the application with the context. A later launch of the program hands over to the
  // running instance here and ends the process with exit code 0. The error is one line.
  virtual Result<std::unique_ptr<Application>> build(AppContext context) = 0;
};

}  // namespace pellora
