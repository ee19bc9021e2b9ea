#!/usr/bin/python3
"""The quick-capture hotkey on a Wayland session (here XWayland: the program on the X display
with XDG_SESSION_TYPE=wayland), through the test desktop portal: the program binds the hotkey
at the portal, the portal's shortcut toggles the capture window, a portal that refuses the
bind leaves one error line while the rest of the program runs, and a portal that is slow to
answer (or never does) holds up neither the start, nor a second launch, nor a save, nor the
quit."""

import os
import time
import unittest

import settings_test
from companion import (CompanionTest, TestPortal, active_window, key, type_text, viewable,
                       wait_for, window_info, x_property)

REFUSED = ("Could not register hotkey Ctrl+Alt+Space: "
           "The desktop portal refused the global shortcut\n")

CAPTURE = "Pellora quick capture"


class PortalTest(CompanionTest):
    # Driving the settings page as its own test does.
    wait_page_ready = settings_test.SettingsTest.wait_page_ready
    focus_url_field = settings_test.SettingsTest.focus_url_field
    popups = settings_test.SettingsTest.popups
    click = settings_test.SettingsTest.__dict__["click"]
    saved_config = settings_test.SettingsTest.saved_config

    def setUp(self):
        super().setUp()
        self.portal = TestPortal()
        self.portal.call("Reset")
        # The portal's log holds the calls of the tests before this one too.
        self.t0 = time.monotonic()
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
        self.assertEqual(err, REFUSED)
        self.assertEqual(self.portal.sessions(), [])
        # The program runs on: tray icon, main window, and capture from the tray menu.
        item = self.tray_item()
        wait_for("the main window", lambda: viewable("Pellora"))
        self.panel.click(item, "Quick capture")
        wait_for("the capture window from the tray", lambda: viewable(CAPTURE))


    def test_a_late_answer_holds_up_neither_the_start_nor_a_second_launch(self):
        # The bind is answered (refused) only after a while, as when the desktop asks the user.
        self.portal.call("SetBindDelay", "(i)", 15000)
        self.portal.call("SetBindResponse", "(u)", 2)
        self.app.write_config(self.fake.url)
        self.app.start()
        self.tray_item()
        wait_for("the main window", lambda: viewable("Pellora"))
        wait_for("the bind asked", lambda: self.calls("BindShortcuts"))
        # All of that came while the bind was still unanswered: nothing on stderr yet.
        self.assertEqual(self.app.stderr(), "")
        code, err = self.app.launch_again()
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(self.app.stderr(), "")
        # The hand-over asked the desktop nothing more.
        self.assertEqual(len(self.calls("BindShortcuts")), 1)
        # The answer, when it comes, is one line.
        self.assertEqual(wait_for("the late hotkey error", self.app.stderr), REFUSED)

    def test_a_save_and_the_quit_do_not_wait_for_a_bind_never_answered(self):
        self.portal.call("SetBindDelay", "(i)", -1)
        self.app.write_config(self.fake.url)
        self.app.start("--minimized")
        item = self.tray_item()
        wait_for("the bind asked", lambda: self.calls("BindShortcuts"))

        # A save with another hotkey, through the settings page.
        self.panel.click(item, "Settings…")
        settings = wait_for("the settings window", lambda: viewable("Pellora settings"))[0]
        wait_for("the settings window focused", lambda: active_window() == settings)
        self.wait_page_ready(settings)
        self.focus_url_field(settings)
        key("Tab", "Tab")                # the hotkey
        key("ctrl+a")
        type_text("Ctrl+Shift+K")
        key("Tab", "Tab", "Tab", "Return")  # start at sign-in, notifications, then Save
        wait_for("config.json", self.saved_config)
        # The save went on past the hotkey: it brought the main window up.
        wait_for("the main window after the save", lambda: viewable("Pellora"))
        # The first bind was given up (its dialog closed), the new trigger asked for.
        wait_for("the new trigger asked", lambda: [
            b for b in self.calls("BindShortcuts")
            if b["shortcuts"][0]["preferred_trigger"] == "CTRL+SHIFT+k"])
        self.assertTrue([c for c in self.calls("Close")
                         if c.get("interface") == "org.freedesktop.portal.Request"])
        self.assertEqual(self.app.stderr(), "")
        # Quit with that bind still waiting.
        self.quit_from_tray(item)

    def test_a_kde_like_portal_opens_its_settings_at_no_start(self):
        # As KDE Plasma 5.27's portal: shortcuts only from CreateSession, and every
        # BindShortcuts opens the desktop's shortcut settings (recorded, not opened).
        self.portal.call("SetMode", "(s)", "kde")
        self.app.write_config(self.fake.url)
        t0 = time.monotonic()
        opened = self.xdg_opens()
        for _ in range(2):
            self.app.start("--minimized")
            self.tray_item()
            wait_for("the hotkey bound at the portal", lambda: self.portal.sessions())
            self.portal.activate()
            wid = wait_for("the capture window", lambda: viewable(CAPTURE))[0]
            self.portal.activate()
            wait_for("the capture window hidden", lambda: not window_info(wid)["viewable"])
            self.app.stop()
            wait_for("the session gone", lambda: not self.portal.sessions())
        self.assertEqual([b for b in self.portal.calls("BindShortcuts") if b["time"] >= t0], [])
        self.assertEqual(len([c for c in self.portal.calls("CreateSession") if c["time"] >= t0]), 2)
        self.assertEqual(self.xdg_opens(), opened)

    def calls(self, name):
        """The portal's calls of one method made since this test began."""
        return [c for c in self.portal.calls(name) if c["time"] >= self.t0]

    @staticmethod
    def xdg_opens():
        try:
            with open(os.environ["PELLORA_TEST_XDG_OPEN_LOG"]) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


if __name__ == "__main__":
    unittest.main()
