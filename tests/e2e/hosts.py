"""Helpers for the tests on real desktops (tests/desktop/with_gnome.sh, with_plasma.sh): the
work as the fake service reports it, changed during a test; the program's own menu, read as a
second client of its dbusmenu; and the Notify calls on the session bus, as a bus monitor sees
them. Whatever the desktop shows is read by each test from the desktop itself."""

import datetime
import json
import os
import subprocess
import threading

from gi.repository import Gio, GLib

from companion import FAKE_PELLORA, FakeService

MENU_IFACE = "com.canonical.dbusmenu"
ITEM_IFACE = "org.kde.StatusNotifierItem"


def iso(minutes_ago):
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=minutes_ago)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def work(now_items, doing_items=(), events=()):
    """The fake service's answers for one state of the user's work."""
    return {"responses": [
        {"method": "GET", "path": "/api/v1/now", "status": 200, "body": {"items": list(now_items)}},
        {"method": "GET", "path": "/api/v1/tasks", "status": 200,
         "body": {"items": list(doing_items)}},
        {"method": "GET", "path": "/api/v1/events", "status": 200, "body": {"items": list(events)}},
    ]}


# The three states of the work the tray tests go through: a next task; then a running timer of
# the user's own on another task; then no timer and a different next task.
REPORT = {"id": "tsk_report", "title": "Write the quarterly report", "reason": "due today"}
RUNNING = {"id": "tsk_run", "title": "Review the budget",
           "running_timer": {"actor_id": "actor-me", "started_at": None}}
PLAN = {"id": "tsk_plan", "title": "Plan the week"}


def next_task_state():
    return work([REPORT])


def running_state():
    running = dict(RUNNING, running_timer=dict(RUNNING["running_timer"], started_at=iso(5)))
    return work([REPORT], [running])


def other_next_task_state():
    return work([PLAN])


class ChangingService(FakeService):
    """fake-pellora whose answers a test changes: the service is started again with the new
    answers on the same port, appending to the same request log. A request that meets the
    moment between the two fails as with a network error (the tray shows "Offline: " until its
    next refresh)."""

    def __init__(self, folder, answers):
        self.folder = folder
        self.port = 0
        self._start(answers)

    def _start(self, answers):
        self.log_path = os.path.join(self.folder, "fake-requests.log")
        path = os.path.join(self.folder, "fake-answers.json")
        with open(path, "w") as f:
            json.dump(answers, f)
        argv = [FAKE_PELLORA, "--log", self.log_path, "--answers", path]
        if self.port:
            argv += ["--port", str(self.port)]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            raise AssertionError("fake-pellora did not start")
        self.port = int(self.url.rsplit(":", 1)[1])

    def change(self, answers):
        self.stop()
        self._start(answers)


def _bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


class ProgramMenu:
    """The program's tray menu as it stands, read from the program itself (GetLayout with every
    property): what each host should be showing."""

    def __init__(self, pid):
        self.pid = pid
        self.bus = _bus()

    def bus_name(self):
        """The program's tray item name, once it owns it."""
        names = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ListNames", None, None,
                                   Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
        prefix = "org.kde.StatusNotifierItem-%d-" % self.pid
        mine = sorted(n for n in names if n.startswith(prefix))
        return mine[0] if mine else None

    def _call(self, path, iface, method, args, reply_type):
        name = self.bus_name()
        if name is None:
            raise AssertionError("the program has no tray item on the bus")
        return self.bus.call_sync(name, path, iface, method, args,
                                  GLib.VariantType(reply_type) if reply_type else None,
                                  Gio.DBusCallFlags.NONE, 10000, None).unpack()

    def menu_path(self):
        return self._call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (ITEM_IFACE, "Menu")), "(v)")[0]

    def layout(self):
        """[{"id", "label", "enabled", "separator"}] of the top level, dbusmenu's defaults
        filled in."""
        _, root = self._call(self.menu_path(), MENU_IFACE, "GetLayout",
                             GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        out = []
        for child in root[2]:
            cid, props, _ = child
            out.append({"id": cid, "label": props.get("label", ""),
                        "enabled": props.get("enabled", True),
                        "separator": props.get("type", "standard") == "separator",
                        "visible": props.get("visible", True)})
        return out

    def entries(self):
        """(label, enabled) of each visible entry, separators as ("-", True)."""
        return [("-", True) if e["separator"] else (e["label"], e["enabled"])
                for e in self.layout() if e["visible"]]


class NotifyCalls:
    """Every Notify call to org.freedesktop.Notifications on the session bus from now on, as a
    bus monitor sees it: {"sender", "app_name", "app_icon", "summary", "body", "hints"} (hints
    unpacked; "image-data" as (width, height, rowstride, alpha, bits, channels, bytes))."""

    RULE = "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"

    def __init__(self):
        self._lock = threading.Lock()
        self._calls = []
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        self.conn = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.conn.add_filter(self._filter)
        self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                            GLib.Variant("(asu)", ([self.RULE], 0)), None,
                            Gio.DBusCallFlags.NONE, 10000, None)

    def _filter(self, _conn, message, incoming):
        # What the rule lets through are calls to others: recorded, and kept from GDBus, which
        # would answer them (and the bus ends a monitor that sends anything). The rest, the
        # reply to BecomeMonitor among them, goes on as usual.
        if not incoming or message.get_message_type() != Gio.DBusMessageType.METHOD_CALL:
            return message
        # Only the calls to the notification server: GNOME's passes each on to the shell.
        if message.get_destination() == "org.freedesktop.Notifications":
            body = message.get_body()
            if body is not None and body.get_type_string() == "(susssasa{sv}i)":
                app_name, _, app_icon, summary, text, _, hints, _ = body.unpack()
                if "image-data" in hints:
                    w, h, stride, alpha, bits, channels, data = hints["image-data"]
                    hints["image-data"] = (w, h, stride, alpha, bits, channels, bytes(data))
                with self._lock:
                    self._calls.append({"sender": message.get_sender(), "app_name": app_name,
                                        "app_icon": app_icon, "summary": summary, "body": text,
                                        "hints": hints})
        return None

    def calls(self):
        with self._lock:
            return list(self._calls)

    def close(self):
        self.conn.close_sync(None)


def icon_problems(call):
    """What keeps a Notify call from showing the program's icon on any server: the desktop
    entry hint, and an icon that does not depend on the icon theme (image data of a real
    image, or a file that is there). Empty when there is nothing."""
    problems = []
    hints = call["hints"]
    if hints.get("desktop-entry") != "dev.pellora.desktop":
        problems.append("desktop-entry hint %r" % (hints.get("desktop-entry"),))
    image = hints.get("image-data")
    icon = call["app_icon"] or hints.get("image-path", "")
    if image is not None:
        w, h, stride, _, bits, channels, data = image
        if not (w >= 16 and h >= 16 and bits == 8 and channels in (3, 4)
                and len(data) >= stride * (h - 1) + w * channels):
            problems.append("image-data that is no image: %dx%d" % (w, h))
    elif icon.startswith("file://") or icon.startswith("/"):
        path = GLib.filename_from_uri(icon)[0] if icon.startswith("file://") else icon
        if not os.path.isfile(path):
            problems.append("an icon file that is not there: " + path)
    else:
        problems.append("no icon but the theme's %r" % (icon,))
    return problems
