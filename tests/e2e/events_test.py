#!/usr/bin/python3
"""Agent-event notifications of the real program: the first pass with no stored id only
records the newest id; a start with a stored id announces the newer events of others."""

import os
import signal
import unittest

from gi.repository import Gio, GLib

from companion import (TOKEN, CompanionTest, FakeService, notification_identities, notifications,
                       store_token, wait_for)


def events(*items):
    return {"responses": [{"method": "GET", "path": "/api/v1/events", "status": 200,
                           "body": {"items": list(items)}}]}


OLD = [
    {"id": "e1", "type": "ask_human", "actor": {"id": "agent-7", "name": "Ada"},
     "task_title": "Old question", "body": "Seen long ago"},
    {"id": "e2", "type": "comment", "actor": {"id": "agent-7", "name": "Ada"}},
]
NEW = [
    {"id": "e3", "type": "ask_human", "actor": {"id": "agent-7", "name": "Ada"},
     "task_title": "Ship the release", "body": "Which branch?"},
    {"id": "e4", "type": "suggestion", "actor": {"id": "actor-me", "name": "Sam"},
     "task_title": "My own", "body": "not announced"},
    {"id": "e5", "type": "suggestion", "actor": {"id": "agent-9"},
     "task_title": "", "body": "Split the task"},
]


class EventsTest(CompanionTest):

    answers = events(*OLD)

    def test_first_pass_records_then_newer_events_are_announced(self):
        store_token(TOKEN)
        self.app.write_config(self.fake.url)
        self.app.start("--minimized")
        self.tray_item()
        # First pass (after 5 s): no stored id, so only the newest id is recorded.
        wait_for("the first pass", lambda: self.app.config()["last_event_id"] == "e2")
        self.assertEqual(notifications(), [])
        self.app.stop()

        # The next start reads "e2" from config.json and announces what is newer, but the
        # user's own event, oldest first.
        self.fake.stop()
        self.fake = FakeService(self.home, events(*OLD, *NEW))
        self.app.write_config(self.fake.url, last_event_id="e2")
        self.app.start("--minimized")
        wait_for("the announcements", lambda: len(notifications()) >= 2)
        self.assertEqual(notifications(), [
            ("Ada needs you", "Ship the release\nWhich branch?"),
            ("An agent suggested a change", "Split the task"),
        ])
        # Each names the program's desktop entry and shows its icon, here from the program's
        # own image: this desktop's icon theme has no icon of the program.
        identities = notification_identities()
        self.assertEqual(len(identities), 2, identities)
        for who in identities:
            self.assertEqual(who["desktop_entry"], "dev.pellora.desktop")
            self.assertEqual(who["app_icon"], "")
            self.assertIsNotNone(who["image"])
            self.assertGreaterEqual(min(who["image"]), 16)
        wait_for("the newest id recorded", lambda: self.app.config()["last_event_id"] == "e5")
        request = self.fake.requests("/api/v1/events")[0]
        self.assertEqual(request["target"], "/api/v1/events?limit=20")

    def test_without_a_notification_server_stderr_tells_it_once(self):
        # The desktop's notification daemon goes away (this desktop is the test's own).
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        pid = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                            GLib.Variant("(s)", ("org.freedesktop.Notifications",)), None,
                            Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        os.kill(pid, signal.SIGTERM)
        wait_for("the notification daemon gone", lambda: not bus.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", GLib.Variant("(s)", ("org.freedesktop.Notifications",)), None,
            Gio.DBusCallFlags.NONE, 5000, None).unpack()[0])

        # Two announcements find no server: one line of the program's own, none of libnotify's.
        store_token(TOKEN)
        self.fake.stop()
        self.fake = FakeService(self.home, events(*OLD, *NEW))
        self.app.write_config(self.fake.url, last_event_id="e2")
        self.app.start("--minimized")
        wait_for("the pass", lambda: self.app.config()["last_event_id"] == "e5")
        self.assertEqual(self.app.stderr(),
                         "notifications: no desktop notification service on the session bus\n")


if __name__ == "__main__":
    unittest.main()
