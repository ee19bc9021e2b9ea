// The three windows as the X server and their pages see them, built and handled by the program's
// own window logic (app/windows.cpp) on the real shell. Run with no window manager: the shell
// then gives the focus itself, and positions are exactly the ones asked for.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "fixture.h"
#include "page_server.h"
#include "shell/gtk/window_state/window_state.h"

namespace pellora::test {
namespace {

GdkRectangle workarea() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

void expect_centred(const XGeometry& g, int width, int height) {
  const GdkRectangle area = workarea();
  EXPECT_EQ(g.width, width);
  EXPECT_EQ(g.height, height);
  EXPECT_EQ(g.x, area.x + (area.width - width) / 2);
  EXPECT_EQ(g.y, area.y + (area.height - height) / 2);
}

bool viewable(unsigned long id) { return xwininfo(id).map_state == "IsViewable"; }
bool unmapped(unsigned long id) { return xwininfo(id).map_state == "IsUnMapped"; }

// A window of another program, to move the focus to.
class OtherWindow {
 public:
  OtherWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "another program");
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(window_), 200, 100);
    gtk_widget_show(window_);
    wait_until([&] { return xid(GTK_WINDOW(window_)) && viewable(id()); });
  }
  ~OtherWindow() { gtk_widget_destroy(window_); }
  unsigned long id() const { return xid(GTK_WINDOW(window_)); }

 private:
  GtkWidget* window_;
};

// The page's colour-scheme preference and focus, as the page itself reports them.
Json page_facts(WebKitWebView* view) {
  return run_js(view,
                "return {dark: matchMedia('(prefers-color-scheme: dark)').matches, "
                "secure: window.isSecureContext, focused: document.hasFocus()};")
      .value_or(Json());
}

using SettingsWindow = ShellFixture;

TEST_F(SettingsWindow, OpensCentredWithItsPropertiesAndIsBuiltAnewAfterAClose) {
  open_settings_window(*app);
  ASSERT_TRUE(shell->has_window(kSettingsLabel));
  const unsigned long id = window_id(kSettingsLabel);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(wait_until([&] { return viewable(id); }));
  expect_centred(xwininfo(id), 540, 760);
  EXPECT_NE(xprop(id, "WM_NAME").find("\"Pellora settings\""), std::string::npos);
  EXPECT_NE(xprop(id, "WM_NORMAL_HINTS").find("minimum size: 440 by 520"), std::string::npos);
  EXPECT_NE(xprop(id, "_GTK_THEME_VARIANT").find("\"dark\""), std::string::npos);
  EXPECT_NE(xprop(id, "_NET_WM_ICON").find("Icon ("), std::string::npos);
  EXPECT_EQ(xprop(id, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return focused_window() == id; }));

  // The page: served by our scheme, a secure context, dark, focused, and filled from the
  // program's own get_settings answer.
  WebKitWebView* page = view(kSettingsLabel);
  ASSERT_TRUE(wait_loaded(page, "pellora://localhost/settings.html"));
  ASSERT_TRUE(wait_until([&] {
    return run_js(page, "return document.getElementById('meta').textContent;")
               .value_or(Json("")) != "";
  }));
  EXPECT_EQ(run_js(page, "return document.getElementById('server_url').value;").value_or(Json()),
            default_config().server_url);
  EXPECT_EQ(page_facts(page), (Json{{"dark", true}, {"secure", true}, {"focused", true}}));

  // Closing destroys it; the next opening builds a new one, centred, with a fresh page.
  ASSERT_TRUE(run_js(page, "window.marker = 1; return 1;").has_value());
  send_close_request(id);
  ASSERT_TRUE(wait_until([&] { return !shell->has_window(kSettingsLabel); }));
  EXPECT_TRUE(saw_event(kSettingsLabel, WindowEvent::CloseRequested));
  EXPECT_TRUE(saw_event(kSettingsLabel, WindowEvent::Destroyed));
  EXPECT_TRUE(wait_until([&] { return !xwininfo(id).exists; }));

  open_settings_window(*app);
  const unsigned long again = window_id(kSettingsLabel);
  ASSERT_TRUE(wait_until([&] { return again != 0 && viewable(again); }));
  EXPECT_NE(again, id);
  expect_centred(xwininfo(again), 540, 760);
  ASSERT_TRUE(wait_loaded(view(kSettingsLabel), "pellora://localhost/settings.html"));
  EXPECT_EQ(run_js(view(kSettingsLabel), "return typeof window.marker;").value_or(Json()),
            "undefined");
}

using CaptureWindow = ShellFixture;

TEST_F(CaptureWindow, ShowsOnTopFocusedAndHidesOnCloseAndOnLateFocusLoss) {
  OtherWindow other;
  ASSERT_TRUE(create_capture_window(*app));
  EXPECT_FALSE(*shell->is_visible(kCaptureLabel));
  WebKitWebView* page = view(kCaptureLabel);
  ASSERT_TRUE(wait_loaded(page, "pellora://localhost/capture.html"));

  show_capture_window(*app);
  const unsigned long id = window_id(kCaptureLabel);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(wait_until([&] { return viewable(id); }));
  expect_centred(xwininfo(id), 640, 176);
  EXPECT_NE(xprop(id, "WM_NAME").find("\"Pellora quick capture\""), std::string::npos);
  const std::string state = xprop(id, "_NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << state;
  EXPECT_EQ(state.find("_NET_WM_STATE_BELOW"), std::string::npos) << state;
  // Motif hints: flags 2 (decorations), decorations 0.
  EXPECT_TRUE(std::regex_search(xprop(id, "_MOTIF_WM_HINTS"), std::regex(R"(= 0x2, 0x\w+, 0x0)")))
      << xprop(id, "_MOTIF_WM_HINTS");
  EXPECT_NE(xprop(id, "WM_NORMAL_HINTS").find("maximum size: 640 by 176"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return focused_window() == id; }));
  EXPECT_TRUE(wait_until([&] { return page_facts(page).value("focused", false); }));
  EXPECT_EQ(page_facts(page).value("dark", false), true);

  // The focus goes elsewhere 100 ms after the showing: it stays.
  clock->advance(std::chrono::milliseconds(100));
  events.clear();
  set_input_focus(other.id());
  ASSERT_TRUE(wait_until([&] { return saw_event(kCaptureLabel, WindowEvent::FocusLost); }));
  pump_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(viewable(id));
  EXPECT_TRUE(*shell->is_visible(kCaptureLabel));

  // Back, then away again 400 ms after the showing: it hides.
  set_input_focus(id);
  ASSERT_TRUE(wait_until([&] { return saw_event(kCaptureLabel, WindowEvent::FocusGained); }));
  clock->advance(std::chrono::milliseconds(300));
  set_input_focus(other.id());
  EXPECT_TRUE(wait_until([&] { return unmapped(id); }));
  EXPECT_FALSE(*shell->is_visible(kCaptureLabel));

  // A close request hides it; what was typed is still there at the next showing.
  show_capture_window(*app);
  ASSERT_TRUE(wait_until([&] { return viewable(id); }));
  ASSERT_TRUE(run_js(page, "document.getElementById('q').value = 'call Odrin'; return 1;"));
  send_close_request(id);
  EXPECT_TRUE(wait_until([&] { return unmapped(id); }));
  EXPECT_TRUE(shell->has_window(kCaptureLabel));
  show_capture_window(*app);
  ASSERT_TRUE(wait_until([&] { return viewable(id); }));
  EXPECT_EQ(run_js(page, "return document.getElementById('q').value;").value_or(Json()),
            "call Odrin");
}

// Built hidden, the capture window is readied for its first showing: its X window and its web
// view's exist already, unmapped, and the focus stays where it was.
TEST_F(CaptureWindow, IsRealisedUnmappedWhenBuilt) {
  OtherWindow other;
  set_input_focus(other.id());
  ASSERT_TRUE(wait_until([&] { return focused_window() == other.id(); }));
  ASSERT_TRUE(create_capture_window(*app));
  ASSERT_TRUE(wait_loaded(view(kCaptureLabel), "pellora://localhost/capture.html"));
  pump_for(std::chrono::milliseconds(300));

  const unsigned long id = window_id(kCaptureLabel);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(gtk_widget_get_realized(GTK_WIDGET(view(kCaptureLabel))));
  EXPECT_TRUE(unmapped(id));
  EXPECT_FALSE(*shell->is_visible(kCaptureLabel));
  EXPECT_EQ(focused_window(), other.id());
}

using MainWindow = ShellFixture;

TEST_F(MainWindow, ShowsTheServiceOnTheGroundColourAndOnlyHidesOnClose) {
  PageServer server;
  // No background of its own: what shows around the text is the web view's.
  server.page("/", "<!doctype html><title>service</title><p>signed in</p>");
  app->current_config.with([&](Config& c) { c.server_url = server.url("/"); });

  show_main_window(*app);
  ASSERT_TRUE(shell->has_window(kMainLabel));
  const unsigned long id = window_id(kMainLabel);
  ASSERT_TRUE(wait_until([&] { return id != 0 && viewable(id); }));
  expect_centred(xwininfo(id), 1280, 820);
  EXPECT_NE(xprop(id, "WM_NAME").find("\"Pellora\""), std::string::npos);
  EXPECT_NE(xprop(id, "WM_NORMAL_HINTS").find("minimum size: 720 by 480"), std::string::npos);
  EXPECT_NE(xprop(id, "_GTK_THEME_VARIANT").find("\"dark\""), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return focused_window() == id; }));

  WebKitWebView* page = view(kMainLabel);
  ASSERT_TRUE(wait_loaded(page, server.url("/")));
  EXPECT_EQ(page_facts(page).value("dark", false), true);
  ASSERT_TRUE(run_js(page, "window.marker = 'kept'; return 1;"));
  // A pixel far from the text shows the ground colour #07090a.
  const std::string pixel =
      run_command("import -window " + hex(id) + " -crop 1x1+1000+700 +repage -depth 8 txt:- 2>&1").out;
  EXPECT_NE(pixel.find("srgb(7,9,10)"), std::string::npos) << pixel;

  // A close request saves the window state, hides the window and keeps it.
  send_close_request(id);
  ASSERT_TRUE(wait_until([&] { return unmapped(id); }));
  EXPECT_EQ(platform.state_saves, 1);
  EXPECT_TRUE(shell->has_window(kMainLabel));

  // Opening it again brings back the same page, where it was.
  show_main_window(*app);
  ASSERT_TRUE(wait_until([&] { return viewable(id); }));
  EXPECT_EQ(run_js(page, "return window.marker;").value_or(Json()), "kept");
}

// Resets the shell when it goes out of scope: declared after a store, it ends the shell first.
struct ShellBefore {
  std::unique_ptr<gtk::WindowShell>& shell;
  ~ShellBefore() { shell.reset(); }
};

TEST_F(MainWindow, KeptStateIsRestoredWhenBuiltAndFollowedAfterwards) {
  PageServer server;
  server.page("/", "<!doctype html><title>service</title>");
  app->current_config.with([&](Config& c) { c.server_url = server.url("/"); });
  const std::filesystem::path dir = site_data_dir() / "state-test";
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / ".window-state.json";

  gtk::WindowState saved;
  saved.width = 900;
  saved.height = 600;
  saved.x = 100;
  saved.y = 80;
  {
    std::ofstream(file) << gtk::serialize_window_states({{"main", saved}});
    gtk::WindowStateStore store(file, {});
    ShellBefore first(shell);  // the shell goes before the store it uses, a failure or not
    make_shell(&store);
    show_main_window(*app);
    const unsigned long id = window_id(kMainLabel);
    ASSERT_TRUE(wait_until([&] { return id != 0 && viewable(id); }));
    const XGeometry g = xwininfo(id);
    EXPECT_EQ(std::vector<int>({g.x, g.y, g.width, g.height}), std::vector<int>({100, 80, 900, 600}));

    // Moved by the user, then saved: the file has the new place.
    ASSERT_EQ(run_command("xdotool windowmove " + std::to_string(id) + " 200 150").status, 0);
    ASSERT_TRUE(wait_until([&] { return xwininfo(id).x == 200; }));
    pump_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(store.save(kStateStoreFlags));
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto states = gtk::parse_window_states(text);
    ASSERT_TRUE(states && states->count("main")) << text;
    EXPECT_EQ(states->at("main").x, 200);
    EXPECT_EQ(states->at("main").y, 150);
    EXPECT_EQ(states->at("main").width, 900u);
  }
  // A corrupt file restores nothing: the window is built as the table says.
  {
    std::ofstream(file) << "{\"main\": {\"width\": 9";
    gtk::WindowStateStore store(file, {});
    ShellBefore first(shell);  // the shell goes before the store it uses, a failure or not
    make_shell(&store);
    show_main_window(*app);
    const unsigned long id = window_id(kMainLabel);
    ASSERT_TRUE(wait_until([&] { return id != 0 && viewable(id); }));
    expect_centred(xwininfo(id), 1280, 820);
  }
  // A kept size with a position no monitor shows: the size is used, and the window is centred
  // as that size.
  {
    saved.x = -5000;
    std::ofstream(file) << gtk::serialize_window_states({{"main", saved}});
    gtk::WindowStateStore store(file, {});
    ShellBefore first(shell);
    make_shell(&store);
    show_main_window(*app);
    const unsigned long id = window_id(kMainLabel);
    ASSERT_TRUE(wait_until([&] { return id != 0 && viewable(id); }));
    expect_centred(xwininfo(id), 900, 600);
  }
}

}  // namespace
}  // namespace pellora::test
