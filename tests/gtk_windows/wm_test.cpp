// Under a stacking window manager (openbox): a window shown in answer to a key press gets the
// focus and goes on top, as the desktop itself reports it.
#include <gtest/gtest.h>

#include <regex>

#include "fixture.h"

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

}  // namespace
}  // namespace pellora::test
