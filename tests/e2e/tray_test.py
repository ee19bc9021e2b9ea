#!/usr/bin/python3
"""The tray of the real program as a panel sees it: each state's menu and tooltip, the timer
item's request, open, settings and quit."""

import datetime
import json
import os
import shutil
import time
import unittest

from gi.repository import GLib

from companion import (TOKEN, CompanionTest, FakeService, clear_token, store_token, viewable,
                       wait_for)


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

    def test_a_panel_that_keeps_what_it_read_follows_the_work(self):
        # The panel reads the first menu while the first refresh waits on the service, as a
        # panel that is quicker than the service does.
        store_token(TOKEN)
        report = {"id": "t1", "title": "Write the quarterly report", "reason": "Due today"}
        answers = now_answer({"items": [report]})
        answers["stall"] = {"/api/v1/now": 3000}
        item = self.start_with(answers)
        wait_for("the first menu read", lambda: self.panel.entries(item, "CachedLayout")[:2] == [
            ("Nothing on deck", False), ("Start timer", False)])
        # The first refresh enables the timer entry.
        wait_for("the first refresh shown", lambda: self.panel.shows_the_menu(item)
                 and self.panel.entries(item, "CachedLayout")[1]
                 == ("Start timer: Write the quarterly report", True))
        shown_start = json.loads(self.panel.call("CachedLayout", item))["children"][1]["id"]

        # The service now has a timer of the user's own running on another task; before the
        # program hears of it, the user chooses what the panel shows.
        port = int(self.fake.url.rsplit(":", 1)[1])
        self.fake.stop()
        self.fake = FakeService(self.home, now_answer({"items": [
            {"id": "tsk_run", "title": "Review the budget",
             "running_timer": {"actor_id": "actor-me", "started_at": iso(3)}}, report]}),
            port=port)
        self.panel.call("ClickShown", item, "Start timer: Write the quarterly report")
        wait_for("the start request",
                 lambda: self.fake.requests("/api/v1/tasks/t1/timer/start", "POST"))
        wait_for("the running timer shown", lambda: self.panel.shows_the_menu(item)
                 and self.panel.entries(item, "CachedLayout")[1] == ("Stop timer", True))
        self.assertRegex(self.panel.entries(item, "CachedLayout")[0][0],
                         r"^● Review the budget  ·  [34]m$")
        # A choice a panel sends late for the entry that showed "Start timer: …" reaches
        # nothing: it cannot stop the other task's timer.
        with self.assertRaises(GLib.Error):
            self.panel.call("MenuEvent", item, shown_start, "clicked")

        # The token is cleared; the next refresh (after this choice) shows the way to Settings.
        clear_token()
        self.panel.call("ClickShown", item, "Stop timer")
        wait_for("the no-token menu shown", lambda: self.panel.shows_the_menu(item)
                 and self.panel.entries(item, "CachedLayout")[:2] == [
                     ("Add a device token in Settings…", True), ("Start timer", False)])
        self.assertEqual(self.fake.requests("/api/v1/tasks/tsk_run/timer/stop", "POST"), [])
        self.assertEqual(len(self.fake.requests("/api/v1/tasks/t1/timer/start", "POST")), 1)
        self.quit_from_tray(item)

    def test_a_watcher_that_forgets_the_item_gets_it_again_once(self):
        item = self.start_with(now_answer({"items": []}))
        wait_for("the menu shown", lambda: self.panel.shows_the_menu(item))
        self.panel.call("DropItem", item, True, 0)
        wait_for("the item registered again", lambda: len(self.panel.registrations(item)) == 2)
        time.sleep(1.5)
        self.assertEqual(len(self.panel.registrations(item)), 2)
        self.assertEqual(self.panel.item_of(self.app.proc.pid), item)
        wait_for("the menu shown again", lambda: self.panel.shows_the_menu(item))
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
