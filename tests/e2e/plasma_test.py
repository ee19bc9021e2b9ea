#!/usr/bin/python3
"""The real program on the real KDE Plasma 5.27 stack (tests/desktop/with_plasma.sh: KWin on its
virtual backend with its kglobalaccel, xdg-desktop-portal with KDE's backend, the test panel for
the tray): the quick-capture shortcut bound through KDE's portal into kglobalaccel and pressed as
a user presses it (keys through KWin), the capture overlay centred and taking the keyboard at
once, hidden by Escape and by a second press; a second start binding nothing anew (KDE's portal
opens the shortcut settings at each bind); the main window wholly on the output."""

import json
import os
import unittest

import kwin
from companion import TOKEN, CompanionTest, store_token, wait_for

OUT_W, OUT_H = (int(v) for v in os.environ.get("PELLORA_TEST_OUTPUT", "1280x800").split("x"))
CAPTURE_W, CAPTURE_H = 640, 176

# Ctrl+Alt+Space as kglobalaccel keeps it: Qt's modifier bits and key code.
QT_CTRL, QT_ALT, QT_KEY_SPACE = 0x04000000, 0x08000000, 0x20


def xdg_opens():
    with open(os.environ["PELLORA_TEST_XDG_OPEN_LOG"]) as f:
        return f.read().splitlines()


class PlasmaTest(CompanionTest):

    def setUp(self):
        self.kwin = kwin.KWin()
        super().setUp()

    def start(self, *args):
        self.app.write_config(self.fake.url)
        store_token(TOKEN)
        self.app.start(*args)
        return self.tray_item()

    def capture(self):
        """The overlay as KWin has it, or None while it is hidden."""
        found = [w for w in self.kwin.windows_of(self.app.proc.pid)
                 if (w["width"], w["height"]) == (CAPTURE_W, CAPTURE_H)]
        return found[0] if found else None

    def parses(self, text):
        return [r for r in self.fake.requests("/api/v1/parse", "POST")
                if json.loads(r["body"]) == {"text": text}]

    def assert_centred(self, window):
        self.assertEqual((window["x"], window["y"]),
                         ((OUT_W - CAPTURE_W) // 2, (OUT_H - CAPTURE_H) // 2))

    def show_capture(self, show):
        """Shows the overlay with show() and returns it as KWin has it. A press that meets the
        program still opening its portal session (at a start) is lost, as it would be for the
        user: show() is tried again."""
        def attempt():
            if not self.capture():
                show()
            try:
                return wait_for("the capture overlay", self.capture, timeout=5)
            except AssertionError:
                return None
        return wait_for("the capture overlay", attempt, interval=0)

    def show_until_page_listens(self, show):
        """Shows the overlay with show() until its page has loaded, which hides the overlay on
        Escape (keys typed before the page listens are lost, as for a user who is that quick).
        Leaves it hidden."""
        def probe():
            self.show_capture(show)
            kwin.keys("Escape")
            try:
                wait_for("Escape", lambda: self.capture() is None, timeout=3)
                return True
            except AssertionError:
                return False  # shown and staying up: Escape again at the next try
        wait_for("the capture page to load", probe, interval=0)

    def test_capture_overlay_takes_the_keyboard_at_once(self):
        item = self.start("--minimized")
        self.assertEqual(self.kwin.windows_of(self.app.proc.pid), [])
        show = lambda: self.panel.click(item, "Quick capture")
        self.show_until_page_listens(show)

        # Shown: centred, and what is typed right away reaches its page with no click.
        self.assert_centred(self.show_capture(show))
        kwin.type_text("Buy oat milk")
        wait_for("the parse of the typed text", lambda: self.parses("Buy oat milk"))
        # Escape hides it, and nothing of it stays above the other windows.
        kwin.keys("Escape")
        wait_for("Escape to hide it", lambda: self.capture() is None)

        # With the main window up, the overlay comes above it with the keyboard; once hidden,
        # the keyboard is the main window's again.
        self.panel.click(item, "Open Pellora")
        wait_for("the main window active", lambda: [
            w for w in self.kwin.windows_of(self.app.proc.pid, "Pellora") if w["active"]])
        self.show_capture(show)
        kwin.keys("End")
        kwin.type_text(" today")
        wait_for("the parse over the main window", lambda: self.parses("Buy oat milk today"))
        kwin.keys("Escape")
        wait_for("Escape to hide it", lambda: self.capture() is None)
        wait_for("the main window active again", lambda: [
            w for w in self.kwin.windows_of(self.app.proc.pid, "Pellora") if w["active"]])
        self.assertEqual(self.fake.requests("/api/v1/tasks/quick"), [])
        self.assertNotIn("layer", self.app.stderr().lower())

    def assert_on_output(self, window):
        self.assertGreaterEqual(window["x"], 0)
        self.assertGreaterEqual(window["y"], 0)
        self.assertLessEqual(window["x"] + window["width"], OUT_W)
        self.assertLessEqual(window["y"] + window["height"], OUT_H)

    def active_window(self, caption):
        return wait_for("the window %r active" % caption, lambda: [
            w for w in self.kwin.windows_of(self.app.proc.pid, caption) if w["active"]])[0]

    def test_windows_lie_on_the_output(self):
        # A first run opens the settings window, which fits with KWin's title bar: its own
        # width, wholly on the output.
        self.app.start()
        settings = self.active_window("Pellora settings")
        self.assert_on_output(settings)
        self.assertEqual(settings["width"], 540)
        self.app.stop()
        # 1280 x 820 with its title bar does not fit: it opens maximised, title bar and all
        # on the output.
        self.start()
        self.assert_on_output(self.active_window("Pellora"))

    def quick_capture_shortcut(self):
        """kglobalaccel's action for the program's shortcut: ((component, action), keys)."""
        found = [(action, keys) for action, keys in kwin.global_shortcuts().items()
                 if action[1] == "quick-capture"]
        return found[0] if len(found) == 1 else None

    def test_shortcut_bound_in_kglobalaccel_and_pressed(self):
        self.start("--minimized")
        action, keys = wait_for("the shortcut in kglobalaccel", self.quick_capture_shortcut)
        self.assertEqual(keys, [QT_CTRL | QT_ALT | QT_KEY_SPACE])

        press = lambda: kwin.keys("ctrl+alt+space")
        self.show_until_page_listens(press)
        # A press shows it centred with the keyboard; a second press hides it.
        self.assert_centred(self.show_capture(press))
        kwin.type_text("Call the bank")
        wait_for("the parse of the typed text", lambda: self.parses("Call the bank"))
        press()
        wait_for("the second press to hide it", lambda: self.capture() is None)
        # kglobalaccel's own invocation is a press as well.
        kwin.invoke_shortcut(*action)
        wait_for("the capture overlay", self.capture)
        kwin.keys("Escape")
        wait_for("Escape to hide it", lambda: self.capture() is None)
        self.assertEqual(self.app.stderr(), "")

        # A second start with the same settings finds the shortcut bound: no new bind, so the
        # portal opens no shortcut settings, and the same action still answers the keys.
        opened = len(xdg_opens())
        self.quit_from_tray(self.tray_item())
        self.start("--minimized")
        self.show_capture(press)
        self.assertEqual(self.quick_capture_shortcut(), (action, keys))
        self.assertEqual(len(xdg_opens()), opened)
        self.assertEqual(self.app.stderr(), "")


if __name__ == "__main__":
    unittest.main()
