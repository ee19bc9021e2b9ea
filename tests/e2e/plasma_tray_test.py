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
timer. The notification's Notify call carries the program's desktop entry and an icon.

The menu is also read back from the screen (KWin's screenshots, the pointer through KWin's fake
input): opened with a right click on the program's icon in the panel after the work changed, it
must look as it does when a plasmashell started afresh (which reads the whole menu anew) opens
it, and a click on the line that shows "Start timer: …" starts that task's timer."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from gi.repository import Gio, GLib

import kwin
from companion import wait_for
from hosts import MENU_IFACE, HostMenuView, HostTrayTest, NotifyCalls, next_task_state, work

WATCHER = "org.kde.StatusNotifierWatcher"
HOST = "org.kde.plasmashell"


def registered_items():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = bus.call_sync(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                          "Get", GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")),
                          GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 10000, None)
    return reply.unpack()[0]


def _owner_pid(name):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)),
                         GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 10000,
                         None).unpack()[0]


def _has_name(name):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"),
                         Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]


# The plasmashells the tests started in place of the desktop's, stopped at the end.
_shells = []


def tearDownModule():
    for proc in _shells:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def restart_plasmashell():
    """A fresh plasmashell in place of the running one, once it has the shell's name."""
    pid = _owner_pid(HOST)
    os.kill(pid, signal.SIGTERM)
    wait_for("the old plasmashell to leave the bus", lambda: not _has_name(HOST), 30)
    log = open(os.path.join(os.environ["PELLORA_TEST_TMP"], "plasmashell-%d.log" % len(_shells)),
               "w")
    _shells.append(subprocess.Popen([os.environ["PELLORA_TEST_PLASMASHELL"], "--no-respawn"],
                                    stdout=log, stderr=subprocess.STDOUT))
    log.close()
    wait_for("the new plasmashell", lambda: _has_name(HOST), 60)


# What the screen may take to settle (a popup fading in, a panel drawing) on a loaded machine.
SETTLE = 30.0


def settled_screen():
    """A screenshot once two in a row are the same: nothing on the screen moving."""
    last = [kwin.screenshot()]

    def same():
        shot = kwin.screenshot()
        still = shot.data == last[0].data
        last[0] = shot
        return shot if still else None
    return wait_for("the screen to settle", same, SETTLE, 0.1)


def panel():
    found = [w for w in kwin.KWin().windows()
             if w["resourceClass"] == "org.kde.plasmashell" and w["caption"] == "Plasma"]
    return (found[0]["x"], found[0]["y"], found[0]["width"], found[0]["height"]) if found else None


def popups():
    """The boxes (x, y, width, height) of plasmashell's popups on the screen (menus)."""
    return [(w["x"], w["y"], w["width"], w["height"]) for w in kwin.KWin().windows()
            if w["resourceClass"] == "plasmashell" and not w["normal"]]


def tray_icon_box(shot, area):
    """The box of the rightmost coloured spot in the panel's area: the program's icon in the
    system tray, at the panel's right end (Breeze draws the panel, the tray's other icons and
    the clock in greys; the launchers with coloured icons are at the left end). None when there
    is none."""
    ax, ay, aw, ah = area
    columns = {}
    for y in range(ay, ay + ah):
        row = shot.data[y * shot.stride:y * shot.stride + 4 * shot.width]
        for x in range(ax, ax + aw):
            px = row[4 * x:4 * x + 3]
            if max(px) - min(px) > 80:
                columns.setdefault(x, []).append(y)
    if not columns:
        return None
    # The spot: columns with coloured pixels, leftwards from the rightmost, without a gap.
    right = left = max(columns)
    while any(x in columns for x in range(left - 4, left)):
        left = max(x for x in range(left - 4, left) if x in columns)
    ys = [y for x in range(left, right + 1) for y in columns.get(x, [])]
    return (left, min(ys), right + 1 - left, max(ys) + 1 - min(ys))


def centre(box):
    return box[0] + box[2] // 2, box[1] + box[3] // 2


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

    def shot(self, shot, name):
        self.shots.append(shot.save(os.path.join(self.shot_dir, name + ".png")))
        return shot

    def open_menu(self, at, name):
        """Right-clicks at the point and returns (screenshot, box) of the popup that opens."""
        kwin.pointer_click(*at, "right")
        box = wait_for("the tray menu to open", lambda: (popups() or [None])[0], SETTLE)
        return self.shot(settled_screen(), name), box

    def close_menu(self):
        kwin.keys("Escape")
        # Off the panel, where no tooltip opens.
        kwin.pointer_move(640, 400)
        wait_for("the tray menu to close", lambda: not popups(), SETTLE)

    def test_screen_shows_the_menu_a_fresh_plasmashell_shows(self):
        # The screenshots outlive the desktop's folder when the test fails.
        self.shot_dir = tempfile.mkdtemp(prefix="pellora-plasma-screenshots-")
        self.shots = []
        try:
            self.check_screen_shows_the_menu_a_fresh_plasmashell_shows()
        except BaseException:
            print("screenshots:", *self.shots, sep="\n  ")
            raise
        shutil.rmtree(self.shot_dir)

    def check_screen_shows_the_menu_a_fresh_plasmashell_shows(self):
        area = wait_for("Plasma's panel", panel, 60)
        # Nothing to do at first: the timer entry is disabled.
        self.fake.change(work([]))
        self.start()
        self.program_entries_when(lambda e: e[0][0] == "Nothing on deck" and not e[1][1],
                                  "the first refresh")
        # The program's icon in the panel, as the tray shows an active item: found in two
        # screenshots in a row at the same place.
        found = {}

        def icon():
            last = found.get("box")
            found["shot"] = settled_screen()
            found["box"] = tray_icon_box(found["shot"], area)
            box = found["box"]
            fits = box is not None and 8 <= box[2] <= 64 and 8 <= box[3] <= 64
            return box if fits and box == last else None
        try:
            box = wait_for("the program's icon in the panel", icon, 60, 0.2)
        except AssertionError:
            self.shot(found["shot"], "panel")
            raise
        icon_pixels = found["shot"].crop(box)
        # The user looks at the menu, then the work changes: a task comes next, and the program
        # enables its timer entry.
        self.open_menu(centre(box), "menu-first")
        self.close_menu()
        self.fake.change(next_task_state())
        self.program_entries_when(
            lambda e: e[1] == ("Start timer: Write the quarterly report", True), "the next task")
        shown, menu = self.open_menu(centre(box), "menu")
        self.close_menu()

        # A fresh plasmashell reads the whole menu anew: what it shows is the program's menu.
        restart_plasmashell()
        try:
            wait_for("the program's icon back in its place",
                     lambda: settled_screen().crop(box) == icon_pixels, 90, 0.2)
        except AssertionError:
            self.shot(kwin.screenshot(), "panel-fresh")
            raise
        fresh, fresh_menu = self.open_menu(centre(box), "menu-fresh")
        self.assertEqual(fresh_menu, menu, "the fresh plasmashell's menu opened elsewhere")
        self.assertTrue(shown.crop(menu) == fresh.crop(menu),
                        "the menu on the screen after the change differs from the menu a fresh "
                        "plasmashell shows")

        # The line that shows "Start timer: …": the first enabled one (the "Next: …" line above
        # it is not), where the keyboard's first step down lands.
        kwin.keys("Down")
        marked = wait_for("a line of the menu marked",
                          lambda: settled_screen().differs_from(fresh, menu), SETTLE)
        self.assertTrue(menu[1] <= marked[1] and marked[1] + marked[3] <= menu[1] + menu[3],
                        "the marked line %r is not in the menu %r" % (marked, menu))
        line = (menu[0] + menu[2] // 2, marked[1] + marked[3] // 2)
        # The pointer comes to rest on the line before it clicks, as a hand does.
        kwin.pointer_move(*line)
        self.shot(settled_screen(), "marked")
        # A click the menu takes closes it. Now and then, on a loaded machine, plasmashell's
        # menu lets a click pass (it stays open, the line marked): the user clicks again.
        for _ in range(3):
            kwin.pointer_click(*line, "left")
            try:
                wait_for("the menu to take the click", lambda: not popups(), 5)
                break
            except AssertionError:
                pass
        try:
            wait_for("the start request",
                     lambda: self.fake.requests("/api/v1/tasks/tsk_report/timer/start", "POST"))
        except AssertionError:
            self.shot(kwin.screenshot(), "clicked")
            raise
        timer_posts = [r["path"] for r in self.fake.requests(method="POST")
                       if r["path"].endswith(("/timer/start", "/timer/stop"))]
        self.assertEqual(timer_posts, ["/api/v1/tasks/tsk_report/timer/start"])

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
