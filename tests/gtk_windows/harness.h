// Driving the GTK windows from a test: the main loop pumped until a condition holds, scripts run
// in a page, and the X server's own view of a window (xprop, xwininfo, client messages).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace pellora::test {

using namespace std::chrono_literals;

// Runs the main loop until `done` holds (looked at after every event and at least every 10 ms)
// or the time is up; returns whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s);
// Runs the main loop for a while.
void pump_for(std::chrono::milliseconds time);

// The value of an async function body run in the page's main frame, as JSON; nothing when the
// script failed or did not finish in time (with `error` set).
std::optional<Json> run_js(WebKitWebView* view, const std::string& body,
                           std::string* error = nullptr);

// Calls a command through the page's own bridge: {"ok":true,"value":...} or
// {"ok":false,"error":...}.
Json invoke_in_page(WebKitWebView* view, const std::string& cmd, const std::string& args_json = "{}");

// Waits until the web view has committed and finished loading the document at `uri_prefix`.
bool wait_loaded(WebKitWebView* view, const std::string& uri_prefix = "");

// The X window of a GTK window (0 when it is not realised).
unsigned long xid(GtkWindow* window);
std::string hex(unsigned long xid);
// The X server's time now (a round trip through a property change on the window).
std::uint32_t server_time(GtkWindow* window);

// Output of a command line (stdout), with its exit status.
struct CommandOutput {
  int status = -1;
  std::string out;
};
CommandOutput run_command(const std::string& command_line);

// xprop of one property of a window ("-root" for the root window).
std::string xprop(unsigned long window, const std::string& property);

// A text property of a window (UTF8_STRING, such as _NET_WM_NAME) as the X server holds it, byte
// for byte; nothing when the window has none.
std::optional<std::string> utf8_property(unsigned long window, const std::string& property);

// What xwininfo says of a window.
struct XGeometry {
  bool exists = false;
  int x = 0, y = 0;  // absolute position of the client area
  int width = 0, height = 0;
  std::string map_state;  // "IsViewable", "IsUnMapped", "IsUnviewable"
};
XGeometry xwininfo(unsigned long window);

// The window that has the keyboard focus, as the X server says (xdotool getwindowfocus).
unsigned long focused_window();
// _NET_ACTIVE_WINDOW of the root window (0 when unset).
unsigned long active_window();

// Asks the window to close as a window manager does: WM_PROTOCOLS / WM_DELETE_WINDOW.
void send_close_request(unsigned long window);
// Gives the keyboard focus to a window directly (as a desktop with no window manager does).
void set_input_focus(unsigned long window);

// The web processes this test process started (WebKit names them by their program's name).
std::vector<pid_t> web_processes();

// What the process writes on standard error meanwhile, passed on to the real one as it comes.
// Processes started meanwhile (the web processes) write there too, and may outlive it.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // The lines written so far that contain `part`.
  std::vector<std::string> lines_with(const std::string& part);

 private:
  int saved_ = -1;
  int stop_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

}  // namespace pellora::test
