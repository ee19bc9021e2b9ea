#!/usr/bin/python3
"""Saving settings through the real settings page, by keyboard: the token in the keyring,
config.json rewritten, the start-at-sign-in entry, the hotkey moved."""

import configparser
import os
import unittest

from companion import (ALT, CONTROL, SHIFT, TOKEN, CompanionTest, active_window,
                       combination_free, key, run, stored_token, type_text, viewable, wait_for,
                       window_info)


# Points inside the page's controls (the window is 540 x 760; the page's layout is fixed).
TEST_BUTTON = (322, 635)
URL_FIELD = (270, 190)


class SettingsTest(CompanionTest):

    def test_save_by_keyboard(self):
        self.app.write_config(self.fake.url)
        self.app.start("--minimized")
        item = self.tray_item()
        self.panel.click(item, "Settings…")
        settings = wait_for("the settings window", lambda: viewable("Pellora settings"))[0]
        wait_for("the settings window focused", lambda: active_window() == settings)
        self.wait_page_ready(settings)
        self.focus_url_field(settings)   # keys only from here on

        key("ctrl+a")
        type_text(self.fake.url + "/")
        key("Tab")                       # device token
        type_text(TOKEN)
        key("Tab")                       # hotkey
        key("ctrl+a")
        type_text("Ctrl+Shift+K")
        key("Tab", "space")              # start at sign-in: on
        key("Tab", "Tab", "Return")      # notifications (left on), then Save

        # The saved settings: config.json, the keyring, the autostart entry.
        try:
            config = wait_for("config.json", lambda: self.saved_config())
        except AssertionError:
            raise AssertionError("config.json never had the new hotkey; it reads: %s" %
                                 self.config_text()) from None
        self.assertEqual(config, {"server_url": self.fake.url, "hotkey": "Ctrl+Shift+K",
                                  "notifications": True, "last_event_id": None})
        self.assertEqual(stored_token(), TOKEN)
        entry = configparser.ConfigParser(interpolation=None)
        entry.read(wait_for("the autostart entry", lambda: self.exists(self.app.autostart_file())))
        self.assertTrue(entry["Desktop Entry"]["Exec"].endswith(" --minimized"))

        # The hotkey moved: the old combination is free, the new one opens the capture window.
        wait_for("the old hotkey released", lambda: combination_free("space", CONTROL | ALT))
        key("ctrl+shift+k")
        wait_for("the capture window on the new hotkey",
                 lambda: viewable("Pellora quick capture"))
        self.assertFalse(combination_free("k", CONTROL | SHIFT))

        # The save brought the main window up at the new URL, and the tray shows the token.
        wait_for("the main window", lambda: viewable("Pellora"))
        wait_for("the main page requested", lambda: self.fake.requests("/", "GET"))
        self.menu_when(item, lambda e: e[3] == ("Quick capture\tCtrl+Shift+K", True)
                       and e[0] == ("Nothing on deck", False), "the menu after the save")
        self.assertEqual(self.app.stderr(), "")

    def wait_page_ready(self, settings):
        """The page fills its fields from get_settings once loaded. Its Test connection button
        asks the server in the URL field, which is empty until then: click it until the fake
        service sees the request (a click, unlike keys, cannot land on another control)."""
        def probe():
            self.click(settings, *TEST_BUTTON)
            try:
                return wait_for("the test request", lambda: self.fake.requests("/api/config"),
                                timeout=5)
            except AssertionError:
                return None
        wait_for("the settings page to load", probe, interval=0)

    def focus_url_field(self, settings):
        """Puts the keyboard focus in the server URL field once every click of the test has
        reached the page.

        The web view hands mouse events to the page one at a time, each once the page has
        taken the one before, and keys along a road of their own: on a loaded machine, keys
        sent right after a click reach the page before it and land wherever the focus was (a
        probe's late click on Test connection, too, would take the focus from under the
        typing). A right click on the field gives it the focus and opens its context menu;
        the menu shows once the page has taken that click and so every click before it."""
        self.click(settings, *URL_FIELD, button=3)
        wait_for("the URL field's context menu", lambda: self.popups(settings))
        # The menu takes the keys once it holds the keyboard; an Escape before that reaches
        # the field, where it does nothing.
        def close_menu():
            key("Escape")
            return not self.popups(settings)
        wait_for("the context menu closed", close_menu, interval=0.2)

    def popups(self, settings):
        """The program's viewable windows other than the settings window (a menu)."""
        out = run("xdotool", "search", "--onlyvisible", "--pid", str(self.app.proc.pid),
                  check=False)
        found = []
        for w in map(int, out.split()):
            info = window_info(w) or {}  # a window listed a moment ago may be gone by now
            if w != settings and info.get("viewable") and info["width"] > 50:
                found.append(w)
        return found

    @staticmethod
    def click(window, x, y, button=1):
        run("xdotool", "mousemove", "--window", str(window), str(x), str(y), "click", str(button))

    def config_text(self):
        try:
            with open(os.path.join(self.app.config_dir, "config.json")) as f:
                return f.read()
        except OSError as e:
            return str(e)

    def saved_config(self):
        try:
            config = self.app.config()
        except (FileNotFoundError, ValueError):
            return None
        return config if config.get("hotkey") == "Ctrl+Shift+K" else None

    @staticmethod
    def exists(path):
        return path if os.path.exists(path) else None


if __name__ == "__main__":
    unittest.main()
