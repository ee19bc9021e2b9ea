#!/usr/bin/python3
"""The real program's tray and notifications on KDE Plasma 5.27 (tests/desktop/with_plasma.sh
--plasmashell --notify --keyring): kded's StatusNotifierWatcher and plasmashell's system tray.

plasmashell shows the menu from what it has read of the program's dbusmenu, and offers no way
to read its menu from outside. So a bus monitor reads along: every answer plasmashell gets to
its GetLayout and GetGroupProperties calls and every ItemsPropertiesUpdated the menu sends, kept
as the tray keeps them (an id's property stays as last read until an answer or a signal names
it again). That view is the menu the user is shown: its labels, enabled states and order must be
the program's after each change of the work, and the entry it shows as "Start timer: …" must,
clicked as plasmashell clicks it (an Event "clicked" with the id it holds), start that task's
timer. The notification's Notify call carries the program's desktop entry and an icon."""

import time
import unittest

from gi.repository import Gio, GLib

from companion import wait_for
from hosts import MENU_IFACE, HostMenuView, HostTrayTest, NotifyCalls

WATCHER = "org.kde.StatusNotifierWatcher"
HOST = "org.kde.plasmashell"


def registered_items():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = bus.call_sync(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                          "Get", GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")),
                          GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 10000, None)
    return reply.unpack()[0]


class PlasmaTrayTest(HostTrayTest):

    def setUp(self):
        super().setUp()
        # Reading along from before the program starts, so that plasmashell's first read of the
        # menu is seen too.
        self.view = HostMenuView(HOST)
        self.addCleanup(self.view.close)

    def start(self):
        super().start()
        wait_for("the item registered with kded's watcher", self.registered)

    def registered(self):
        # Registered by path: kded lists the item under the connection's unique name.
        name = self.menu.unique_name()
        return name is not None and name + "/StatusNotifierItem" in registered_items()

    def program(self):
        """The program's unique name on the bus: what the monitor sees as the sender."""
        return self.menu.unique_name()

    def host_entries(self):
        return self.view.entries(self.program())

    def click_shown(self, label):
        cid = self.view.id_of(self.program(), label)
        self.assertIsNotNone(cid, "plasmashell shows no entry %r" % label)
        # As plasmashell's menu sends a triggered entry.
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        bus.call_sync(self.menu.bus_name(), self.menu.menu_path(), MENU_IFACE, "Event",
                      GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("s", ""), 0)),
                      None, Gio.DBusCallFlags.NONE, 10000, None)

    def test_menu_follows_the_work_and_the_click_acts_on_the_shown_task(self):
        self.start()
        self.check_menu_follows_the_work_and_the_click_acts_on_the_shown_task()

    def test_icon_stays(self):
        self.start()
        # Still registered, and its menu still held, a few seconds after it registered.
        time.sleep(4)
        self.assertTrue(self.registered(), "the item left the watcher")
        self.program_entries_when(lambda e: e[1][1], "the first refresh")
        self.assert_host_follows("the first menu")

    def test_notification_carries_the_program_identity(self):
        monitor = NotifyCalls()
        self.addCleanup(monitor.close)
        self.notify_call_of_new_event(monitor)


if __name__ == "__main__":
    unittest.main()
