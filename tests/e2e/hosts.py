"""Helpers for the tests on real desktops (tests/desktop/with_gnome.sh, with_plasma.sh): the
work as the fake service reports it, changed during a test; the program's own menu, read as a
second client of its dbusmenu; a host's view of that menu, read along on the bus; the Notify
calls on the session bus, as a bus monitor sees them; and the flow of the tray tests, which
each desktop's test runs with its own way of reading and clicking what the desktop shows."""

import datetime
import json
import os
import subprocess
import threading

from gi.repository import Gio, GLib

from companion import FAKE_PELLORA, TOKEN, CompanionTest, FakeService, store_token, wait_for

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


def _name_owner(name):
    """The unique name that owns `name` on the session bus."""
    return _bus().call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "GetNameOwner", GLib.Variant("(s)", (name,)),
                            GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 10000,
                            None).unpack()[0]


def _bus_monitor(rules, message_filter):
    """A connection of its own that monitors the session bus for `rules`, each message going
    to `message_filter` as a Gio connection filter."""
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    conn.add_filter(message_filter)
    conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                   GLib.Variant("(asu)", (list(rules), 0)), None, Gio.DBusCallFlags.NONE, 10000,
                   None)
    return conn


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

    def unique_name(self):
        """The unique name of the program's connection, which the item is registered under."""
        name = self.bus_name()
        if name is None:
            return None
        return _name_owner(name)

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
        self.server = _name_owner("org.freedesktop.Notifications")
        self.conn = _bus_monitor([self.RULE], self._filter)

    def _filter(self, _conn, message, incoming):
        # What the rule lets through are calls to others: recorded, and kept from GDBus, which
        # would answer them (and the bus ends a monitor that sends anything). The rest, the
        # reply to BecomeMonitor among them, goes on as usual.
        if not incoming or message.get_message_type() != Gio.DBusMessageType.METHOD_CALL:
            return message
        # Only the calls to the notification server (by its name or its owner's): GNOME's
        # passes each on to the shell, a second call that is not the program's.
        if message.get_destination() in ("org.freedesktop.Notifications", self.server):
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
    """What keeps a Notify call from showing the program's icon on any server, in a session
    whose icon themes do not have it (the program is not installed there): the desktop entry
    hint, and an icon given as image data of a real image or as a file that is there. Empty
    when there is nothing."""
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


class HostMenuView:
    """The program's menu as one host has read it, from everything that passed between the two
    on the bus (a bus monitor): the host's GetLayout and GetGroupProperties answers and the
    menu's ItemsPropertiesUpdated signals. A host keeps what it has read of an id: a property a
    later answer leaves out keeps the value it had (dbusmenu leaves out a property at its default
    value), one that a signal lists as removed goes back to the default. This is the view a
    host builds its menu from; a host that reads more often only sees more.

    Start it before the program, so that the host's first read is seen."""

    DEFAULTS = {"label": "", "enabled": True, "visible": True, "type": "standard"}
    RULES = ["type='method_call',interface='com.canonical.dbusmenu'",
             "type='signal',interface='com.canonical.dbusmenu'",
             "type='method_return'", "type='error'"]

    def __init__(self, host_name):
        self._lock = threading.Lock()
        self._pending = {}   # (caller, serial) -> (member, destination)
        self._answers = []   # (destination of the call, member, body) in the order answered
        self._signals = []   # (sender, member, body)
        self._log = []       # every step, oldest first
        self.host = _name_owner(host_name)
        self.conn = _bus_monitor(self.RULES, self._filter)
        self._monitoring = True

    def _filter(self, _conn, message, incoming):
        if not incoming or not getattr(self, "_monitoring", False):
            return message
        kind = message.get_message_type()
        with self._lock:
            if kind == Gio.DBusMessageType.METHOD_CALL:
                if message.get_sender() == self.host and message.get_member() in (
                        "GetLayout", "GetGroupProperties"):
                    self._pending[(self.host, message.get_serial())] = (
                        message.get_member(), message.get_destination())
            elif kind == Gio.DBusMessageType.SIGNAL:
                self._signals.append((message.get_sender(), message.get_member(),
                                      message.get_body()))
                self._log.append(("signal", message.get_sender(), message.get_member(),
                                  message.get_body()))
            elif message.get_destination() == self.host:
                call = self._pending.pop((self.host, message.get_reply_serial()), None)
                if call is not None and kind == Gio.DBusMessageType.METHOD_RETURN:
                    self._log.append(("answer", message.get_sender(), call[0],
                                      message.get_body()))
        return None

    def close(self):
        self._monitoring = False
        self.conn.close_sync(None)

    def _view(self, program):
        """(items, top): the properties the host holds of each id of the program's menu, and
        the ids at the top of the menu in order (None before the host has read the layout)."""
        items, top = {}, None

        def props_of(cid):
            return items.setdefault(cid, dict(self.DEFAULTS))

        def walk(node):
            cid, props, children = node
            props_of(cid).update(props)
            for child in children:
                walk(child)
            return cid, [child[0] for child in children]

        with self._lock:
            log = list(self._log)
        for kind, sender, member, body in log:
            if sender != program or body is None:
                continue
            value = body.unpack()
            if kind == "answer" and member == "GetLayout":
                cid, ids = walk(value[1])
                if cid == 0:
                    top = ids
            elif kind == "answer" and member == "GetGroupProperties":
                for cid, props in value[0]:
                    props_of(cid).update(props)
            elif kind == "signal" and member == "ItemsPropertiesUpdated":
                for cid, props in value[0]:
                    props_of(cid).update(props)
                for cid, names in value[1]:
                    for name in names:
                        props_of(cid).pop(name, None)
                        if name in self.DEFAULTS:
                            props_of(cid)[name] = self.DEFAULTS[name]
        return items, top

    def entries(self, program):
        """(label, enabled) of each entry the host holds at the top of the menu of the program
        (its unique bus name), separators as ("-", True); None before the host has read it."""
        items, top = self._view(program)
        if top is None:
            return None
        return [("-", True) if items[cid]["type"] == "separator"
                else (items[cid]["label"], items[cid]["enabled"])
                for cid in top if items[cid]["visible"]]

    def id_of(self, program, label):
        """The id of the entry the host shows with this label: the id its click would send."""
        items, top = self._view(program)
        found = [cid for cid in top or [] if items[cid]["visible"] and items[cid]["label"] == label]
        return found[0] if len(found) == 1 else None


# How long a host may take to show what the program's menu already says: a few bus round trips,
# with plenty of room for a loaded machine. A host that keeps a stale entry never gets there.
FOLLOW = 15.0
# The tray refresh runs every 30 s; a change of the service shows at the next one, or at the
# one after when a refresh met the service between its two runs.
REFRESH = 75.0


class HostTrayTest(CompanionTest):
    """The program on a real desktop against a service whose answers change. A test class
    gives host_entries() (the program's menu as the host shows it, or None while it shows
    none) and click_shown(label) (a click on the entry the host shows with that label)."""

    answers = next_task_state()

    def setUp(self):
        super().setUp()
        self.fake.stop()
        self.fake = ChangingService(self.home, self.answers)

    def start(self):
        store_token(TOKEN)
        self.app.write_config(self.fake.url, last_event_id="ev_1")
        self.app.start("--minimized")
        self.menu = ProgramMenu(self.app.proc.pid)

    def program_entries_when(self, predicate, what, timeout=REFRESH):
        return wait_for(what, lambda: (lambda e: e if predicate(e) else None)(
            self.menu.entries()), timeout)

    def assert_host_follows(self, what):
        """The menu the host shows comes to be the program's menu, entry by entry: labels,
        enabled states, order."""
        last = {}

        def same():
            last["program"] = self.menu.entries()
            last["shown"] = self.host_entries()
            return last["shown"] == last["program"]
        try:
            wait_for(what, same, FOLLOW)
        except AssertionError:
            self.fail("%s: the host shows %r while the program's menu is %r"
                      % (what, last.get("shown"), last.get("program")))
        return last["program"]

    def check_menu_follows_the_work_and_the_click_acts_on_the_shown_task(self):
        # The first refresh enables the timer entry for the next task (the first menu, built
        # before anything was fetched, has it disabled).
        self.program_entries_when(
            lambda e: e[1] == ("Start timer: Write the quarterly report", True),
            "the first refresh")
        entries = self.assert_host_follows("the next task")
        self.assertEqual(entries[0], ("Next: Write the quarterly report  (due today)", False))

        # A timer of the user's own starts on another task (in another client).
        self.fake.change(running_state())
        self.program_entries_when(lambda e: e[1] == ("Stop timer", True), "the running timer")
        entries = self.assert_host_follows("the running timer")
        self.assertRegex(entries[0][0], r"^● Review the budget  ·  [56]m$")

        # The timer stops there and another task comes next: the shown "Start timer: …" starts
        # that task's timer and stops nobody's.
        self.fake.change(other_next_task_state())
        self.program_entries_when(lambda e: e[1] == ("Start timer: Plan the week", True),
                                  "the next task after the timer")
        self.assert_host_follows("the next task after the timer")
        self.click_shown("Start timer: Plan the week")
        wait_for("the start request",
                 lambda: self.fake.requests("/api/v1/tasks/tsk_plan/timer/start", "POST"))
        timer_posts = [r["path"] for r in self.fake.requests(method="POST")
                       if r["path"].endswith(("/timer/start", "/timer/stop"))]
        self.assertEqual(timer_posts, ["/api/v1/tasks/tsk_plan/timer/start"])

    AGENT_EVENTS = [
        {"id": "ev_1", "type": "ask_human", "actor": {"id": "agent-7", "name": "Ada"},
         "task_title": "Old question", "body": "Seen"},
        {"id": "ev_2", "type": "ask_human", "actor": {"id": "agent-7", "name": "Ada"},
         "task_title": "Ship the release", "body": "Which branch?"}]

    def notify_call_of_new_event(self, monitor):
        """Starts the program with an agent event newer than the stored one; returns the Notify
        call that announced it, after checking the call carries the program's identity."""
        self.fake.change(work([], events=self.AGENT_EVENTS))
        self.start()
        calls = wait_for("the notification", lambda: [
            c for c in monitor.calls() if c["summary"] == "Ada needs you"])
        self.assertEqual(len(calls), 1, calls)
        self.assertEqual(calls[0]["body"], "Ship the release\nWhich branch?")
        self.assertEqual(calls[0]["app_name"], "Pellora")
        self.assertEqual(icon_problems(calls[0]), [])
        return calls[0]
