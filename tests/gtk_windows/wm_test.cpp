// Under a stacking window manager (openbox): a window shown in answer to a key press gets the
// focus and goes on top, as the desktop itself reports it; a page given up after crashes in a
// window on screen comes back when the user turns to the window.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "fixture.h"
#include "page_server.h"

namespace pellora::test {
namespace {

using WithWindowManager = ShellFixture;

TEST_F(WithWindowManager, CaptureShownOnAKeyPressGetsTheFocusAndStaysOnTop) {
  open_settings_window(*app);
  const unsigned long settings = window_id(kSettingsLabel);
  ASSERT_TRUE(wait_until([&] { return settings != 0 && active_window() == settings; }));
  EXPECT_NE(xprop(settings, "_NET_FRAME_EXTENTS").find("="), std::string::npos);  // framed
  ASSERT_TRUE(create_capture_window(*app));
  ASSERT_TRUE(wait_loaded(view(kCaptureLabel), "pellora://localhost/capture.html"));

  // The time of the key press, as the hotkey hands it over.
  gtk::note_user_time(server_time(window(kSettingsLabel)));
  show_capture_window(*app);
  const unsigned long capture = window_id(kCaptureLabel);
  ASSERT_TRUE(wait_until([&] { return capture != 0 && active_window() == capture; }));
  EXPECT_TRUE(wait_until([&] { return focused_window() == capture; }));
  const std::string state = xprop(capture, "_NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_NE(xprop(capture, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos)
      << "undecorated";
  // Topmost in the manager's stacking order.
  const std::string stacking = xprop(0, "_NET_CLIENT_LIST_STACKING");
  std::smatch last;
  ASSERT_TRUE(std::regex_search(stacking, last, std::regex(R"((0x[0-9a-f]+)\s*$)")));
  EXPECT_EQ(std::stoul(last[1], nullptr, 16), capture);
  EXPECT_TRUE(wait_until([&] {
    return run_js(view(kCaptureLabel), "return document.hasFocus();").value_or(false) == true;
  }));

  // Settings brought up again (the tray's item) takes the focus back.
  open_settings_window(*app);
  EXPECT_TRUE(wait_until([&] { return active_window() == settings; }));
}

TEST_F(WithWindowManager, AGivenUpPageOnScreenComesBackOnAClickOrWhenItsWindowIsActivated) {
  shell->set_crash_reload_gap(std::chrono::minutes(5));  // "at once", however loaded the machine
  PageServer server;
  server.page("/", R"(<!doctype html><title>service</title><body style="min-height: 100vh">)");
  app->current_config.with([&](Config& c) { c.server_url = server.url("/"); });
  show_main_window(*app);
  const unsigned long main = window_id(kMainLabel);
  ASSERT_TRUE(wait_until([&] { return main != 0 && active_window() == main; }));
  WebKitWebView* page = view(kMainLabel);
  ASSERT_TRUE(wait_loaded(page, server.url("/")));
  int loads = 0;
  struct Counting {
    gpointer instance;
    gulong id;
    ~Counting() { g_signal_handler_disconnect(instance, id); }
  } counting{page, g_signal_connect(
      page, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, int* n) {
        if (event == WEBKIT_LOAD_STARTED) ++*n;
      }),
      &loads)};
  auto crash = [] {
    const std::vector<pid_t> pids = web_processes();
    ASSERT_FALSE(pids.empty());
    for (pid_t pid : pids) kill(pid, SIGKILL);
  };
  auto page_is_back = [&](int n) {
    return wait_until([&] { return loads == n; }) && wait_loaded(page, server.url("/")) &&
           run_js(page, "return document.title;").value_or(Json()) == "service";
  };
  StderrCapture err;
  const std::string given_up = "main window: the page stopped again right after it was reloaded";

  // Two crashes at once with the window on screen and in front: the page is given up, and
  // stays so while the user does nothing.
  crash();
  ASSERT_TRUE(page_is_back(1));
  crash();
  ASSERT_TRUE(wait_until([&] { return err.lines_with(given_up).size() == 1; }));
  pump_for(1s);
  EXPECT_EQ(loads, 1);
  ASSERT_EQ(active_window(), main);

  // A click into the window, which has the focus already, brings the page back.
  ASSERT_EQ(run_command("xdotool mousemove --window " + std::to_string(main) +
                        " 600 400 click 1").status, 0);
  EXPECT_TRUE(page_is_back(2)) << loads;

  // Given up again (the last reload was a moment ago) while another window is in front:
  // activating the window, as a task bar does, brings the page back.
  open_settings_window(*app);
  const unsigned long settings = window_id(kSettingsLabel);
  ASSERT_TRUE(wait_until([&] { return settings != 0 && active_window() == settings; }));
  ASSERT_TRUE(wait_loaded(view(kSettingsLabel), "pellora://localhost/settings.html"));
  crash();
  ASSERT_TRUE(wait_until([&] { return err.lines_with(given_up).size() == 2; }));
  pump_for(1s);
  EXPECT_EQ(loads, 2);
  ASSERT_EQ(run_command("xdotool windowactivate " + std::to_string(main)).status, 0);
  ASSERT_TRUE(wait_until([&] { return active_window() == main; }));
  EXPECT_TRUE(page_is_back(3)) << loads;

  // One line on standard error for each time the page was given up.
  pump_for(500ms);
  EXPECT_EQ(loads, 3);
  EXPECT_EQ(err.lines_with(given_up),
            std::vector<std::string>(
                2, given_up + "; it is loaded again when the window is next shown, focused or "
                              "clicked"));
}

}  // namespace
}  // namespace pellora::test
