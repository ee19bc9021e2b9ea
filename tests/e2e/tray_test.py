#!/usr/bin/python3
"""The tray of the real program as a panel sees it: each state's menu and tooltip, the timer
item's request, open, settings and quit."""

import datetime
import os
import shutil
import unittest

from companion import (TOKEN, CompanionTest, FakeService, store_token, viewable, wait_for)


def iso(minutes_ago):
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=minutes_ago)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def now_answer(items, status=200):
    return {"responses": [{"method": "GET", "path": "/api/v1/now", "status": status,
                           "body": items}]}


class TrayTest(CompanionTest):

    def start_with(self, answers):
        """A fresh fake service with these answers, and the program against it."""
        self.fake.stop()
        self.fake = FakeService(self.home, answers)
        self.app.write_config(self.fake.url)
        self.app.start("--minimized")
        return self.tray_item()

    def tooltip(self, item):
        return self.panel.properties(item)["ToolTip"]["title"]

    def test_icon_name_only_for_an_installed_icon(self):
        # The program's icon in the user's icon theme, as an installation puts it there.
        icon_dir = os.path.join(self.home, "data", "icons", "hicolor", "32x32", "apps")
        icon = os.path.join(os.path.dirname(__file__), "..", "..", "icons", "32x32.png")
        for installed in (False, True):
            with self.subTest(installed=installed):
                if installed:
                    os.makedirs(icon_dir)
                    shutil.copy(icon, os.path.join(icon_dir, "dev.pellora.desktop.png"))
                item = self.start_with(now_answer({"items": []}))
                props = self.panel.properties(item)
                self.assertEqual(props["IconName"], "dev.pellora.desktop" if installed else "")
                self.assertEqual(props["IconThemePath"], "")
                self.assertTrue(props["IconPixmap"], "the images stay")
                self.quit_from_tray(item)

    def test_running_timer_of_mine(self):
        store_token(TOKEN)
        item = self.start_with(now_answer({"items": [
            {"id": "t/1", "title": "  Write the quarterly report  ",
             "running_timer": {"actor_id": "actor-me", "started_at": iso(65)}}]}))
        entries = self.menu_when(item, lambda e: e[0][0].startswith("●"), "the running timer")
        self.assertRegex(entries[0][0], r"^● Write the quarterly report  ·  1h 0[56]m$")
        self.assertEqual(entries[1], ("Stop timer", True))
        wait_for("the tooltip", lambda: self.tooltip(item).startswith("Pellora — "))
        self.assertRegex(self.tooltip(item), r"^Pellora — Write the quarterly report · 1h 0[56]m$")
        # The timer item stops it, with the id as one encoded path segment, and refreshes.
        before = len(self.fake.requests("/api/v1/now"))
        self.panel.click(item, "Stop timer")
        stop = wait_for("the stop request", lambda: self.fake.requests(
            "/api/v1/tasks/t%2F1/timer/stop", "POST"))
        self.assertEqual(stop[0]["header"]["authorization"], "Bearer " + TOKEN)
        wait_for("the refresh after it", lambda: len(self.fake.requests("/api/v1/now")) > before)
        self.quit_from_tray(item)

    def test_next_task_then_open_settings_and_quit(self):
        store_token(TOKEN)
        item = self.start_with(now_answer({"items": [
            {"id": "t-2", "title": "Plan the week", "reason": "due today"}]}))
        entries = self.menu_when(item, lambda e: e[0][0].startswith("Next:"), "the next task")
        self.assertEqual(entries, [
            ("Next: Plan the week  (due today)", False),
            ("Start timer: Plan the week", True),
            ("-", True),
            ("Quick capture\tCtrl+Alt+Space", True),
            ("Open Pellora", True),
            ("Settings…", True),
            ("-", True),
            ("Quit Pellora", True),
        ])
        self.assertEqual(self.tooltip(item), "Pellora")
        self.panel.click(item, "Start timer")
        wait_for("the start request",
                 lambda: self.fake.requests("/api/v1/tasks/t-2/timer/start", "POST"))

        self.panel.click(item, "Open Pellora")
        wait_for("the main window", lambda: viewable("Pellora"))
        self.panel.click(item, "Settings…")
        wait_for("the settings window", lambda: viewable("Pellora settings"))
        # A left click on the icon brings the main window up too (it is up already: no change).
        self.panel.activate(item)
        self.quit_from_tray(item)

    def test_offline(self):
        store_token(TOKEN)
        item = self.start_with({"responses": [], "fail": ["/api/v1/now"]})
        entries = self.menu_when(item, lambda e: e[0][0].startswith("Offline: "), "offline")
        self.assertFalse(entries[0][1])
        self.assertEqual(entries[1], ("Start timer", False))
        self.assertEqual(self.tooltip(item), "Pellora")
        self.quit_from_tray(item)


if __name__ == "__main__":
    unittest.main()
