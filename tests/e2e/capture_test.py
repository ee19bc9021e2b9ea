#!/usr/bin/python3
"""The quick-capture road on the real program: hotkey, the window centred on top and focused,
typing, the parse after the pause, Enter, the quick add with its key and token, the window
hiding; Escape; a focus loss."""

import json
import re
import time
import unittest

from companion import (TOKEN, CompanionTest, active_window, key, net_wm_state, run,
                       store_token, type_text, viewable, wait_for, window_info)

SCREEN_W, SCREEN_H = 1280, 1024
UUID4 = r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"


class CaptureTest(CompanionTest):

    def open_capture(self):
        key("ctrl+alt+space")
        wid = wait_for("the capture window", lambda: viewable("Pellora quick capture"))[0]
        wait_for("the capture window focused", lambda: active_window() == wid)
        return wid

    def wait_page_ready(self):
        """The capture page loads while the window is hidden; keys typed before it listens are
        lost, as for a user who presses the hotkey at once. The page hides its window on Escape
        once loaded: probe with that until it does."""
        def probe():
            wid = self.open_capture()
            key("Escape")
            try:
                wait_for("Escape", lambda: not window_info(wid)["viewable"], timeout=2)
                return True
            except AssertionError:
                key("ctrl+alt+space")  # toggles it hidden again
                wait_for("the capture window to hide", lambda: not window_info(wid)["viewable"])
                return False
        wait_for("the capture page to load", probe, interval=0)

    def test_quick_capture_road(self):
        self.app.write_config(self.fake.url)
        store_token(TOKEN)
        self.app.start("--minimized")
        item = self.tray_item()

        self.wait_page_ready()
        wid = self.open_capture()
        info = window_info(wid)
        # Centred on the screen, 640 x 176, above the others.
        self.assertEqual((info["width"], info["height"]), (640, 176))
        self.assertLessEqual(abs(info["x"] - (SCREEN_W - 640) // 2), 2, info)
        self.assertLessEqual(abs(info["y"] - (SCREEN_H - 176) // 2), 2, info)
        self.assertIn("_NET_WM_STATE_ABOVE", net_wm_state(wid))

        # Typing: the page asks for a parse once typing pauses.
        type_text("Buy oat milk")
        parse = wait_for("the parse request", lambda: [
            r for r in self.fake.requests("/api/v1/parse", "POST")
            if json.loads(r["body"]) == {"text": "Buy oat milk"}])
        self.assertEqual(parse[-1]["header"]["authorization"], "Bearer " + TOKEN)

        # Enter: one quick add with an idempotency key and the token; the window then hides.
        key("Return")
        adds = wait_for("the quick add", lambda: self.fake.requests("/api/v1/tasks/quick", "POST"))
        self.assertEqual(json.loads(adds[0]["body"]), {"text": "Buy oat milk"})
        self.assertRegex(adds[0]["header"]["idempotency-key"], UUID4)
        self.assertEqual(adds[0]["header"]["authorization"], "Bearer " + TOKEN)
        wait_for("the capture window to hide after the confirmation",
                 lambda: not window_info(wid)["viewable"])
        self.assertEqual(len(self.fake.requests("/api/v1/tasks/quick")), 1)
        # The add started a tray refresh beside the periodic one.
        wait_for("a refresh after the add", lambda: len(self.fake.requests("/api/v1/now")) >= 2)

        # Escape hides it, and nothing is added.
        wid = self.open_capture()
        key("Escape")
        wait_for("Escape to hide it", lambda: not window_info(wid)["viewable"])

        # The hotkey hides it again, also once the 400 ms are over: the key grab of its own
        # hotkey is no focus loss that would hide it first and let the press show it again.
        wid = self.open_capture()
        time.sleep(0.6)
        key("ctrl+alt+space")
        wait_for("the hotkey to hide it", lambda: not window_info(wid)["viewable"])

        # A focus loss hides it once it has been shown for 400 ms: open the settings window
        # from the tray, then bring the capture window up over it and give the focus back.
        self.panel.click(item, "Settings…")
        settings = wait_for("the settings window", lambda: viewable("Pellora settings"))[0]
        wait_for("the settings window focused", lambda: active_window() == settings)
        wid = self.open_capture()
        time.sleep(0.6)  # past the 400 ms in which a focus loss is ignored
        self.assertTrue(window_info(wid)["viewable"])
        run("xdotool", "windowactivate", str(settings))
        wait_for("the focus loss to hide it", lambda: not window_info(wid)["viewable"])
        self.assertEqual(len(self.fake.requests("/api/v1/tasks/quick")), 1)
        self.assertEqual(self.app.stderr(), "")


if __name__ == "__main__":
    unittest.main()
