/*
 * Drives the GTK main loop and asks the X server about windows, for the window tests. wait_until
 * iterates the default main context until a predicate holds, and pump_for, run_js, wait_loaded and
 * StderrCapture's reads all build on it. X facts come from two places: command-line tools run
 * through run_command (xprop, xwininfo, xdotool), and a separate Xlib connection from outside()
 * that acts as another client would. web_processes scans /proc for direct children. StderrCapture
 * swaps file descriptor 2 for a pipe that a reader thread copies into text_ and on to the real
 * standard error.
 */
#include "harness.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
// Xlib defines Status as a macro, which hides our Status type.
#undef Status

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

namespace pellora::test {

// The predicate is checked once before any iteration, so a condition that already holds returns
// without pumping. The deadline is checked only between blocking iterations, so the wait can
// overrun by up to one 10 ms tick.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the loop so that the condition is looked at again even when nothing happens.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  // Removing the tick stops it from waking the loop after this call returns.
  g_source_remove(tick);
  return held;
}

// The timeout is time plus a second, so wait_until's own deadline never cuts the pump short. For
// example, pump_for(50ms) iterates until 50 ms of wall time have passed.
void pump_for(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  wait_until([&] { return std::chrono::steady_clock::now() >= end; }, time + 1s);
}

std::optional<Json> run_js(WebKitWebView* view, const std::string& body, std::string* error) {
  struct State {
    bool done = false;
    std::optional<Json> value;
    std::string error;
  };
  // The state is shared, and the callback owns a heap copy of the pointer (keep). A callback that
  // arrives after a timeout therefore still writes into live memory.
  auto state = std::make_shared<State>();
  auto* keep = new std::shared_ptr<State>(state);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The holder takes over keep and deletes it when the callback returns.
        std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(data));
        State& s = **holder;
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &err);
        if (!value) {
          // Uses the GError text when there is one, else "failed".
          s.error = err ? err->message : "failed";
          if (err) g_error_free(err);
        } else {
          char* json = jsc_value_to_json(value, 0);
          // A null JSON text gives a default Json rather than a parse.
          s.value = json ? Json::parse(json, nullptr, false) : Json();
          g_free(json);
          g_object_unref(value);
        }
        s.done = true;
      },
      keep);
  // Uses wait_until's default 30 s timeout. After a timeout, state->value stays empty even if the
  // script finishes later.
  if (!wait_until([&] { return state->done; })) {
    if (error) *error = "the script did not finish";
    return std::nullopt;
  }
  // An empty value here means the callback set error, so that text is passed on.
  if (!state->value && error) *error = state->error;
  return state->value;
}

Json invoke_in_page(WebKitWebView* view, const std::string& cmd, const std::string& args_json) {
  // Json(cmd).dump() quotes and escapes the command name. args_json is pasted in raw and must be a
  // valid JavaScript expression, such as the default "{}".
  const std::string body = "try { return {ok: true, value: await window.__SHELL__.core.invoke(" +
                           Json(cmd).dump() + ", " + args_json +
                           ")}; } catch (e) { return {ok: false, error: e}; }";
  std::string error;
  auto result = run_js(view, body, &error);
  // Script failures get the same {ok,error} shape as a rejected invoke, prefixed with "script: ".
  if (!result) return Json{{"ok", false}, {"error", "script: " + error}};
  // When invoke resolves to undefined, the value key is lost in the JSON conversion. Adding it as
  // null keeps {"ok":true,"value":...} uniform for callers.
  if (result->is_object() && !result->contains("value") && result->value("ok", false)) {
    (*result)["value"] = nullptr;  // undefined does not survive JSON
  }
  return *result;
}

bool wait_loaded(WebKitWebView* view, const std::string& uri_prefix) {
  return wait_until([&] {
    const char* uri = webkit_web_view_get_uri(view);
    // rfind(prefix, 0) == 0 is a starts-with test, so the default empty prefix accepts any loaded
    // URI.
    return !webkit_web_view_is_loading(view) && uri &&
           std::string(uri).rfind(uri_prefix, 0) == 0 &&
           webkit_web_view_get_estimated_load_progress(view) >= 1.0;
  });
}

unsigned long xid(GtkWindow* window) {
  // Returns 0 both for a null window and for one not yet realised.
  if (!window) return 0;
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
  return w ? GDK_WINDOW_XID(w) : 0;
}

std::uint32_t server_time(GtkWindow* window) {
  // Needs a realised window. Unlike xid, it does not check for null.
  return gdk_x11_get_server_time(gtk_widget_get_window(GTK_WIDGET(window)));
}

std::string hex(unsigned long id) {
  char text[32];
  // For example, 255 gives "0xff". 32 bytes hold any 64-bit value in this form.
  std::snprintf(text, sizeof text, "0x%lx", id);
  return text;
}

CommandOutput run_command(const std::string& command_line) {
  CommandOutput result;
  // Runs through the shell and reads stdout only. Callers add "2>&1" or "2>/dev/null" themselves.
  FILE* pipe = popen(command_line.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), n);
  const int status = pclose(pipe);
  // The status stays -1 when popen fails or the command ends other than by exit, such as by a
  // signal.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string xprop(unsigned long window, const std::string& property) {
  // Window 0 selects the root window. Because stderr is merged, an xprop error message comes back
  // as the text.
  const std::string target = window == 0 ? "-root" : "-id " + hex(window);
  return run_command("xprop " + target + " " + property + " 2>&1").out;
}

XGeometry xwininfo(unsigned long window) {
  XGeometry g;
  const CommandOutput r = run_command("xwininfo -id " + hex(window) + " 2>/dev/null");
  // On failure, exists stays false and the numbers stay 0. A found window with a missing field
  // gets -1.
  if (r.status != 0) return g;
  g.exists = true;
  auto number = [&](const char* key) {
    std::smatch m;
    // For example, "Width: 540" gives 540. The optional minus sign allows off-screen positions.
    const std::regex re(std::string(key) + R"(:\s*(-?\d+))");
    return std::regex_search(r.out, m, re) ? std::stoi(m[1]) : -1;
  };
  g.x = number("Absolute upper-left X");
  g.y = number("Absolute upper-left Y");
  g.width = number("Width");
  g.height = number("Height");
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(Map State:\s*(\w+))"))) g.map_state = m[1];
  return g;
}

unsigned long focused_window() {
  const CommandOutput r = run_command("xdotool getwindowfocus 2>/dev/null");
  // xdotool prints a decimal id and a newline, and stoul stops at the newline. The "0" prefix
  // makes empty output parse as 0 instead of throwing.
  return r.status == 0 ? std::stoul("0" + r.out) : 0;
}

unsigned long active_window() {
  const std::string text = xprop(0, "_NET_ACTIVE_WINDOW");
  std::smatch m;
  // An unset property has no "window id #" match and yields 0. Otherwise the hexadecimal id is
  // parsed.
  if (!std::regex_search(text, m, std::regex(R"(window id # (0x[0-9a-fA-F]+))"))) return 0;
  return std::stoul(m[1], nullptr, 16);
}

namespace {

// A connection of its own to the X server, as another client (a window manager) has.
Display* outside() {
  // Opened from $DISPLAY on the first call and kept for the process's lifetime. Requests on it are
  // buffered until a flush, hence the XFlush calls below.
  static Display* display = XOpenDisplay(nullptr);
  return display;
}

}  // namespace

std::optional<std::string> utf8_property(unsigned long window, const std::string& property) {
  Display* d = outside();
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so up to 4 MiB is read, and False leaves the property in place.
  // A property of another type or format yields nothing.
  const int status = XGetWindowProperty(d, window, XInternAtom(d, property.c_str(), False), 0,
                                        1 << 20, False, XInternAtom(d, "UTF8_STRING", False),
                                        &type, &format, &count, &after, &data);
  std::optional<std::string> text;
  if (status == Success && type != None && format == 8 && data) {
    // For format 8, count is the number of bytes, so embedded bytes are kept as they are.
    text.emplace(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  return text;
}

void send_close_request(unsigned long window) {
  Display* d = outside();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // The first data word names the protocol (WM_DELETE_WINDOW) and the second is its timestamp.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // An empty event mask delivers the message to the client that created the window, which is how a
  // window manager's close reaches GTK.
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

void set_input_focus(unsigned long window) {
  Display* d = outside();
  // RevertToParent gives the focus to the parent if this window becomes unviewable.
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XFlush(d);
}

std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit /proc entries are processes. Entries that vanish before stat is read fail
    // getline and are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // The kernel truncates comm to 15 characters, which is why the prefix is cut there. Only
    // direct children of this process match.
    if (ppid == getpid() && comm.rfind("WebKitWebProces", 0) == 0) out.push_back(std::stoi(name));
  }
  return out;
}

StderrCapture::StderrCapture() {
  int data[2], stop[2];
  // If either pipe fails, saved_ stays -1 and nothing is redirected. The destructor then returns
  // at once, and lines_with finds nothing.
  if (::pipe(data) != 0) return;
  if (::pipe(stop) != 0) {
    ::close(data[0]);
    ::close(data[1]);
    return;
  }
  // Flushing first sends text already buffered by stdio to the real stderr rather than into the
  // capture.
  std::fflush(stderr);
  // saved_ keeps the real stderr for passing output on and for restoring it. After the close
  // below, fd 2 and the copies inherited by child processes are the only write ends of the data
  // pipe.
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(data[1], STDERR_FILENO);
  ::close(data[1]);
  stop_ = stop[1];
  // The read ends are moved into the thread, which closes them when it exits.
  reader_ = std::thread([this, in = data[0], stopped = stop[0]] {
    pollfd fds[2] = {{in, POLLIN, 0}, {stopped, POLLIN, 0}};
    for (;;) {
      // Waits indefinitely, retrying after signals. Any other poll error ends the reader.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Each chunk is echoed to the real stderr before being stored under the mutex that
      // lines_with also takes.
      if (fds[0].revents & POLLIN) {
        char buffer[4096];
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n > 0) {
          if (::write(saved_, buffer, static_cast<std::size_t>(n)) < 0) {
            // the real standard error is gone; the text is still kept
          }
          std::lock_guard lock(mutex_);
          text_.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
      }
      // The reader stops on hangup or error of the data pipe, or on any activity on the stop pipe.
      // A readable chunk is always drained first by the continue above.
      if (fds[0].revents & (POLLHUP | POLLERR) || fds[1].revents) break;
    }
    ::close(in);
    ::close(stopped);
  });
}

StderrCapture::~StderrCapture() {
  if (saved_ < 0) return;
  // Restoring fd 2 drops this process's write end. Web processes that are still running can keep
  // the pipe open, so the stop pipe is needed to end the reader.
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  pump_for(std::chrono::milliseconds(50));  // what was written has passed the pipe
  // Writing one byte wakes the reader's poll on the stop pipe.
  if (::write(stop_, "x", 1) < 0) {
    // the reader ends when the pipe closes instead
  }
  reader_.join();
  ::close(stop_);
  ::close(saved_);
}

// getline also yields a final line that has no trailing newline.
std::vector<std::string> StderrCapture::lines_with(const std::string& part) {
  std::fflush(stderr);
  pump_for(std::chrono::milliseconds(50));  // what was written has passed the pipe
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  std::istringstream in(text_);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace pellora::test
