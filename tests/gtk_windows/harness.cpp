#include "harness.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
// Xlib defines Status as a macro, which hides our Status type.
#undef Status

#include <array>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>

namespace pellora::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the loop so that the condition is looked at again even when nothing happens.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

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
  auto state = std::make_shared<State>();
  auto* keep = new std::shared_ptr<State>(state);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(data));
        State& s = **holder;
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &err);
        if (!value) {
          s.error = err ? err->message : "failed";
          if (err) g_error_free(err);
        } else {
          char* json = jsc_value_to_json(value, 0);
          s.value = json ? Json::parse(json, nullptr, false) : Json();
          g_free(json);
          g_object_unref(value);
        }
        s.done = true;
      },
      keep);
  if (!wait_until([&] { return state->done; })) {
    if (error) *error = "the script did not finish";
    return std::nullopt;
  }
  if (!state->value && error) *error = state->error;
  return state->value;
}

Json invoke_in_page(WebKitWebView* view, const std::string& cmd, const std::string& args_json) {
  const std::string body = "try { return {ok: true, value: await window.__SHELL__.core.invoke(" +
                           Json(cmd).dump() + ", " + args_json +
                           ")}; } catch (e) { return {ok: false, error: e}; }";
  std::string error;
  auto result = run_js(view, body, &error);
  if (!result) return Json{{"ok", false}, {"error", "script: " + error}};
  if (result->is_object() && !result->contains("value") && result->value("ok", false)) {
    (*result)["value"] = nullptr;  // undefined does not survive JSON
  }
  return *result;
}

bool wait_loaded(WebKitWebView* view, const std::string& uri_prefix) {
  return wait_until([&] {
    const char* uri = webkit_web_view_get_uri(view);
    return !webkit_web_view_is_loading(view) && uri &&
           std::string(uri).rfind(uri_prefix, 0) == 0 &&
           webkit_web_view_get_estimated_load_progress(view) >= 1.0;
  });
}

unsigned long xid(GtkWindow* window) {
  if (!window) return 0;
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
  return w ? GDK_WINDOW_XID(w) : 0;
}

std::uint32_t server_time(GtkWindow* window) {
  return gdk_x11_get_server_time(gtk_widget_get_window(GTK_WIDGET(window)));
}

std::string hex(unsigned long id) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", id);
  return text;
}

CommandOutput run_command(const std::string& command_line) {
  CommandOutput result;
  FILE* pipe = popen(command_line.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string xprop(unsigned long window, const std::string& property) {
  const std::string target = window == 0 ? "-root" : "-id " + hex(window);
  return run_command("xprop " + target + " " + property + " 2>&1").out;
}

XGeometry xwininfo(unsigned long window) {
  XGeometry g;
  const CommandOutput r = run_command("xwininfo -id " + hex(window) + " 2>/dev/null");
  if (r.status != 0) return g;
  g.exists = true;
  auto number = [&](const char* key) {
    std::smatch m;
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
  return r.status == 0 ? std::stoul("0" + r.out) : 0;
}

unsigned long active_window() {
  const std::string text = xprop(0, "_NET_ACTIVE_WINDOW");
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(window id # (0x[0-9a-fA-F]+))"))) return 0;
  return std::stoul(m[1], nullptr, 16);
}

namespace {

// A connection of its own to the X server, as another client (a window manager) has.
Display* outside() {
  static Display* display = XOpenDisplay(nullptr);
  return display;
}

}  // namespace

void send_close_request(unsigned long window) {
  Display* d = outside();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

void set_input_focus(unsigned long window) {
  Display* d = outside();
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XFlush(d);
}

}  // namespace pellora::test
