#!/usr/bin/python3
"""The quick-capture hotkey on a Wayland session (here XWayland: the program on the X display
with XDG_SESSION_TYPE=wayland), through the test desktop portal: the program binds the hotkey
at the portal, the portal's shortcut toggles the capture window, and a portal that refuses the
bind leaves one error line while the rest of the program runs."""

import unittest

from companion import CompanionTest, TestPortal, viewable, wait_for, window_info, x_property

CAPTURE = "Pellora quick capture"


class PortalTest(CompanionTest):

    def setUp(self):
        super().setUp()
        self.portal = TestPortal()
        self.app.env["XDG_SESSION_TYPE"] = "wayland"
        self.app.env.pop("WAYLAND_DISPLAY", None)

    def test_portal_shortcut_toggles_the_capture_window(self):
        self.app.write_config(self.fake.url)
        self.app.start("--minimized")
        self.tray_item()
        session = wait_for("the hotkey bound at the portal", lambda: self.portal.sessions())[0]
        bind = [b for b in self.portal.calls("BindShortcuts") if b["session"] == session][0]
        self.assertEqual(bind["shortcuts"], [{"id": "quick-capture", "description": "Quick capture",
                                              "preferred_trigger": "CTRL+ALT+space"}])
        # This run's connection introduced the program first.
        registered = [r for r in self.portal.calls("Register") if r["sender"] == bind["sender"]]
        self.assertEqual([r["app_id"] for r in registered], ["dev.pellora.desktop"])
        self.assertLess(registered[0]["time"], bind["time"])

        self.portal.activate("e2e-activation-token")
        wid = wait_for("the capture window", lambda: viewable(CAPTURE))[0]
        # The desktop's activation token came with the press, and the window was presented
        # with it.
        self.assertEqual(x_property(wid, "_NET_STARTUP_ID"),
                         '_NET_STARTUP_ID(UTF8_STRING) = "e2e-activation-token"')
        # The next press hides it, the one after shows it again.
        self.portal.activate()
        wait_for("the capture window hidden", lambda: not window_info(wid)["viewable"])
        self.portal.activate()
        wait_for("the capture window again", lambda: viewable(CAPTURE))
        self.assertEqual(self.app.stderr(), "")

    def test_a_refused_bind_is_one_error_line_and_the_rest_runs(self):
        self.portal.call("SetNextResponse", "(u)", 2)
        self.app.write_config(self.fake.url)
        self.app.start()
        err = wait_for("the hotkey error", self.app.stderr)
        self.assertRegex(err, r"^Could not register hotkey Ctrl\+Alt\+Space: "
                              r"The desktop portal refused the global shortcut\n$")
        self.assertEqual(self.portal.sessions(), [])
        # The program runs on: tray icon, main window, and capture from the tray menu.
        item = self.tray_item()
        wait_for("the main window", lambda: viewable("Pellora"))
        self.panel.click(item, "Quick capture")
        wait_for("the capture window from the tray", lambda: viewable(CAPTURE))


if __name__ == "__main__":
    unittest.main()
