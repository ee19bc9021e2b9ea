#!/usr/bin/python3
"""Start-up and setup of the real program, seen from outside: the tray icon on the test panel,
the windows on the X display, the hotkey through XTEST, standard error, files, exit codes."""

import json
import os
import re
import time
import unittest

from companion import (ALT, CONTROL, TOKEN, CompanionTest, active_window, combination_free,
                       grab_client, key, store_token, viewable, wait_for, window_info,
                       windows_named)

NO_TOKEN_MENU = [
    ("Add a device token in Settings…", True),
    ("Start timer", False),
    ("-", True),
    ("Quick capture\tCtrl+Alt+Space", True),
    ("Open Pellora", True),
    ("Settings…", True),
    ("-", True),
    ("Quit Pellora", True),
]

WINDOW_STATE_MEMBERS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible",
                        "decorated", "fullscreen"]


class StartupTest(CompanionTest):

    def test_first_run_opens_settings_with_tray_and_hotkey(self):
        for flags in ([], ["--minimized"]):
            with self.subTest(flags=flags):
                self.app.start(*flags)
                item = self.tray_item()
                props = self.panel.properties(item)
                self.assertEqual(props["Id"], "pellora")
                self.assertEqual(props["Title"], "Pellora")
                self.assertEqual(props["ToolTip"]["title"], "Pellora")
                self.assertTrue(props["IconPixmap"], "the icon has an image")
                self.assertEqual(self.panel.entries(item), NO_TOKEN_MENU)
                wait_for("the settings window", lambda: viewable("Pellora settings"))
                self.assertEqual(windows_named("Pellora"), [], "no main window on a first run")
                # The hotkey is registered and the hidden capture window comes up on it.
                key("ctrl+alt+space")
                wait_for("the capture window", lambda: viewable("Pellora quick capture"))
                self.assertEqual(self.app.stderr(), "")
                self.quit_from_tray(item)
                # A quit saves the window state (no kept window on a first run).
                self.assertEqual(json.loads(self.app.window_state_text()), {})
                # The next start is a first run again: nothing was written but the state file.
                self.assertFalse(os.path.exists(os.path.join(self.app.config_dir, "config.json")))

    def test_minimized_with_settings_keeps_every_window_hidden(self):
        self.app.write_config(self.fake.url)
        store_token(TOKEN)
        self.app.start("--minimized")
        item = self.tray_item()
        # The first menu (a token is stored, nothing known yet) and the first refresh with it.
        self.assertEqual(self.panel.entries(item)[0], ("Nothing on deck", False))
        wait_for("the first refresh", lambda: self.fake.requests("/api/v1/now"))
        self.assertEqual(self.fake.requests("/api/v1/now")[0]["header"]["authorization"],
                         "Bearer " + TOKEN)
        # The main window exists, hidden; nothing else is shown.
        mains = wait_for("the main window", lambda: windows_named("Pellora"))
        self.assertFalse(window_info(mains[0])["viewable"])
        self.assertEqual(viewable("Pellora settings"), [])
        self.assertEqual(viewable("Pellora quick capture"), [])
        key("ctrl+alt+space")
        wait_for("the capture window", lambda: viewable("Pellora quick capture"))
        key("ctrl+alt+space")
        wait_for("the capture window to hide", lambda: not viewable("Pellora quick capture"))
        self.assertEqual(self.app.stderr(), "")

    def test_main_window_close_hides_and_a_second_launch_brings_it_back(self):
        self.app.write_config(self.fake.url)
        self.app.start()
        main = wait_for("the main window shown", lambda: viewable("Pellora"))[0]
        wait_for("the main window focused", lambda: active_window() == main)
        item = self.tray_item()
        # No token stored: the first menu says so.
        self.assertEqual(self.panel.entries(item)[0], NO_TOKEN_MENU[0])

        # A close request (the window manager's, from Alt+F4) only hides it, saving its state.
        key("alt+F4")
        wait_for("the main window hidden", lambda: not window_info(main)["viewable"])
        self.assertTrue(self.app.running())
        state = json.loads(self.app.window_state_text())
        self.assertEqual(list(state), ["main"])
        self.assertEqual(list(state["main"]), WINDOW_STATE_MEMBERS)

        # A second launch, even with --minimized, hands over, ends with 0 and brings it up.
        code, err = self.app.launch_again("--minimized")
        self.assertEqual((code, err), (0, ""))
        wait_for("the main window back", lambda: window_info(main)["viewable"])
        wait_for("the main window focused again", lambda: active_window() == main)
        self.assertTrue(self.app.running())

        # The session ends: SIGTERM quits as the tray's quit does, saving the window state.
        os.remove(os.path.join(self.app.config_dir, ".window-state.json"))
        self.app.proc.terminate()
        self.assertEqual(self.app.wait_exit(), 0)
        state = json.loads(self.app.window_state_text())
        self.assertEqual(list(state["main"]), WINDOW_STATE_MEMBERS)
        self.assertEqual(self.app.stderr(), "")

    def test_a_server_url_that_does_not_parse_opens_settings(self):
        bad = "http://exa mple.test"
        self.app.write_config(bad)
        self.app.start()
        wait_for("the settings window", lambda: viewable("Pellora settings"))
        self.tray_item()
        err = wait_for("the error line", self.app.stderr)
        self.assertRegex(err, r"^bad server URL " + re.escape(bad) + r": [^\n]+\n$")
        self.assertEqual(windows_named("Pellora"), [])

    def test_a_hotkey_held_by_another_client(self):
        holder = grab_client("hold", "space", CONTROL | ALT)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "grabbed")
            self.app.write_config(self.fake.url)
            self.app.start()
            err = wait_for("the hotkey error", self.app.stderr)
            self.assertRegex(err, r"^Could not register hotkey Ctrl\+Alt\+Space: "
                                  r"HotKey already registered: [^\n]+\n$")
            # The program runs on: tray icon and main window.
            self.tray_item()
            wait_for("the main window", lambda: viewable("Pellora"))
        finally:
            holder.stdin.close()
            holder.wait(10)
            holder.stdout.close()
        # It never took the combination: once the other client lets go, it is free.
        wait_for("the combination free", lambda: combination_free("space", CONTROL | ALT))


if __name__ == "__main__":
    unittest.main()
