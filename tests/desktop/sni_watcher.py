#!/usr/bin/python3
"""A test panel on the session bus: a StatusNotifierWatcher that records the tray items that
register with it, reads them as a panel does, and lets tests drive them.

Like a real host it keeps what it read of each item's menu: at each registration it reads the
whole layout, then follows the menu's signals. ItemsPropertiesUpdated changes the properties of
the ids it names (a removed property goes back to its default); LayoutUpdated(revision, parent)
re-reads that part of the tree, where an id the panel knows keeps the properties it has (as
GNOME's AppIndicator extension does) and only new ids take theirs from the layout. So an entry
whose label or enabled state changes under an id the panel has read, without being announced,
stays as the panel first saw it: CachedLayout shows it so, ClickShown chooses by it.

Run it with /usr/bin/python3 (it needs python3-gi) inside a private session, e.g. under
tests/desktop/with_desktop.sh (option --panel starts one for you):

    /usr/bin/python3 tests/desktop/sni_watcher.py [--log FILE]

It owns dev.pellora.TestPanel (the control object) and then org.kde.StatusNotifierWatcher;
once the watcher name has an owner, the panel is ready. It fails with exit status 1 when either
name is taken. It ends on SIGTERM, SIGINT or the Quit method, and can be started again at once
(a panel that restarts).

The watcher signals StatusNotifierItemRegistered and StatusNotifierItemUnregistered, and each
change of its list of items as PropertiesChanged of RegisteredStatusNotifierItems (as GNOME's
AppIndicator extension does).

The log (--log, JSON lines, appended) records each registration, each item that leaves and
each signal of an item or its menu:
    {"event": "registered", "service": ":1.5/StatusNotifierItem", "bus_name": ":1.5",
     "path": "/StatusNotifierItem", "sender": ":1.5", "owner": ":1.5", "pid": 42,
     "time": 1234.5}
    {"event": "unregistered", "service": "...", "time": ...}
    {"event": "signal", "name": "NewToolTip", "service": "...", "sender": ":1.5",
     "path": "/StatusNotifierItem", "time": ...}
"time" is CLOCK_MONOTONIC in seconds (the clock of std::chrono::steady_clock).

Control interface: object /dev/pellora/TestPanel, interface dev.pellora.TestPanel. An `item`
argument names a registered item by its service text or bus name (or another name its owner
holds); "" means the latest registration still on the bus. Answers that carry data are JSON texts.

    Items() -> s               JSON list of the registrations still on the bus
                               [{"service", "bus_name", "path", "sender", "owner", "pid",
                               "time"}], oldest first
    Registrations() -> s       JSON list of every registration since start (with repeats)
    Properties(s item) -> s    the item's properties as the panel reads them (GetAll), every
                               one the item gives: Id, Category, Title, Status, WindowId,
                               ItemIsMenu, Menu, IconThemePath, IconName, OverlayIconName,
                               AttentionIconName, AttentionMovieName,
                               ToolTip {"icon_name", "icon_pixmaps", "title", "description"},
                               IconPixmap, OverlayIconPixmap, AttentionIconPixmap
                               [{"width", "height", "argb": hex of the bytes}]
    Property(s item, s name) -> s   one property read with Get, as Properties gives it (a
                               missing property fails with the item's error)
    ProvideXdgActivationToken(s item, s token)   hands the item a token, as a panel does
                               before it passes a click on
    Layout(s item) -> s        GetLayout(0, -1, []) of the item's menu, with dbusmenu's
                               defaults filled in: {"revision", "id", "children": [{"id",
                               "type", "label", "enabled", "visible", "children"}]}
    CachedLayout(s item) -> s  the menu as the panel keeps it (see above), in Layout's form
                               with "revision" the latest the panel has heard of; "children"
                               is [] until the first read is done
    MenuEvent(s item, i id, s event)   sends Event(id, event, int32 0, time) to the menu
    ClickLabel(s item, s prefix) -> i  sends "clicked" to the first entry whose label begins
                               with prefix (the label as the menu sends it); returns its id,
                               fails when there is none
    ClickShown(s item, s prefix) -> i  the same for the menu as the panel keeps it: what a user
                               clicks on what the panel shows
    DropItem(s item, b signal, i again)   forgets the item as a watcher that lost it does: takes
                               it off the list of items (PropertiesChanged of
                               RegisteredStatusNotifierItems) and, with signal, sends
                               StatusNotifierItemUnregistered for it; then drops the next
                               `again` registrations of the item the same way, each right
                               after answering it
    Activate(s item, i x, i y), SecondaryActivate(s item, i x, i y), ContextMenu(s item, i x, i y)
    Signals() -> s             JSON list of the item and menu signals seen, as in the log
    ClearSignals()
    Quit()

Signal Seen(s service, s name, d time) on the control object follows each recorded item or
menu signal, so that a test can wait for one instead of polling.

From a shell:
    gdbus call --session --dest dev.pellora.TestPanel --object-path /dev/pellora/TestPanel \\
      --method dev.pellora.TestPanel.Layout ''
"""

import argparse
import json
import os
import signal
import sys
import time

from gi.repository import Gio, GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PANEL_NAME = "dev.pellora.TestPanel"
PANEL_PATH = "/dev/pellora/TestPanel"
PANEL_IFACE = "dev.pellora.TestPanel"
CALL_TIMEOUT_MS = 10000

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="dev.pellora.TestPanel">
    <method name="Items"><arg type="s" direction="out"/></method>
    <method name="Registrations"><arg type="s" direction="out"/></method>
    <method name="Properties"><arg name="item" type="s" direction="in"/><arg type="s" direction="out"/></method>
    <method name="Property">
      <arg name="item" type="s" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="ProvideXdgActivationToken">
      <arg name="item" type="s" direction="in"/><arg name="token" type="s" direction="in"/>
    </method>
    <method name="Layout"><arg name="item" type="s" direction="in"/><arg type="s" direction="out"/></method>
    <method name="MenuEvent">
      <arg name="item" type="s" direction="in"/><arg name="id" type="i" direction="in"/>
      <arg name="event" type="s" direction="in"/>
    </method>
    <method name="ClickLabel">
      <arg name="item" type="s" direction="in"/><arg name="prefix" type="s" direction="in"/>
      <arg type="i" direction="out"/>
    </method>
    <method name="CachedLayout"><arg name="item" type="s" direction="in"/><arg type="s" direction="out"/></method>
    <method name="ClickShown">
      <arg name="item" type="s" direction="in"/><arg name="prefix" type="s" direction="in"/>
      <arg type="i" direction="out"/>
    </method>
    <method name="DropItem">
      <arg name="item" type="s" direction="in"/><arg name="signal" type="b" direction="in"/>
      <arg name="again" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="item" type="s" direction="in"/><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="item" type="s" direction="in"/><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="ContextMenu">
      <arg name="item" type="s" direction="in"/><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Signals"><arg type="s" direction="out"/></method>
    <method name="ClearSignals"/>
    <method name="Quit"/>
    <signal name="Seen">
      <arg name="service" type="s"/><arg name="name" type="s"/><arg name="time" type="d"/>
    </signal>
  </interface>
</node>
"""


class PanelError(Exception):
    pass


def now():
    return time.monotonic()


def entry_json(item_id, props, children):
    """One menu entry as JSON, with dbusmenu's default property values."""
    entry = {
        "id": item_id,
        "type": props.get("type", "standard"),
        "label": props.get("label", ""),
        "enabled": props.get("enabled", True),
        "visible": props.get("visible", True),
        "children": children,
    }
    for key in ("toggle-type", "toggle-state", "shortcut", "children-display"):
        if key in props:
            entry[key] = props[key]
    return entry


def menu_entry(node):
    """A GetLayout node (ia{sv}av) as JSON."""
    item_id, props, children = node
    return entry_json(item_id, props, [menu_entry(c) for c in children])


class MenuCache:
    """What a host keeps of one item's menu: id -> [properties, child ids]."""

    def __init__(self, owner, path):
        self.owner, self.path = owner, path
        self.entries = {}
        self.revision = 0
        self.pending = []     # parent ids whose subtree is to be read, in order
        self.reading = False

    def take_layout(self, node):
        """A GetLayout node: known ids keep their properties; new ids take the layout's."""
        item_id, props, children = node
        known = self.entries.get(item_id)
        child_ids = [self.take_layout(c) for c in children]
        if known is None:
            self.entries[item_id] = [dict(props), child_ids]
        else:
            known[1] = child_ids
        return item_id

    def forget_unreachable(self):
        reachable, todo = set(), [0]
        while todo:
            item_id = todo.pop()
            if item_id in reachable or item_id not in self.entries:
                continue
            reachable.add(item_id)
            todo.extend(self.entries[item_id][1])
        self.entries = {k: v for k, v in self.entries.items() if k in reachable}

    def update_properties(self, updated, removed):
        for item_id, props in updated:
            if item_id in self.entries:
                self.entries[item_id][0].update(props)
        for item_id, names in removed:
            if item_id in self.entries:
                for name in names:
                    self.entries[item_id][0].pop(name, None)

    def json(self, item_id=0):
        props, children = self.entries.get(item_id, ({}, []))
        return entry_json(item_id, props, [self.json(c) for c in children])


def pixmaps(value):
    return [{"width": w, "height": h, "argb": bytes(data).hex()} for (w, h, data) in value]


PIXMAP_PROPERTIES = ("IconPixmap", "OverlayIconPixmap", "AttentionIconPixmap")


def property_json(name, value):
    """An item property's unpacked value as JSON."""
    if name in PIXMAP_PROPERTIES:
        return pixmaps(value)
    if name == "ToolTip":
        icon_name, icon_pixmaps, title, description = value
        return {"icon_name": icon_name, "icon_pixmaps": pixmaps(icon_pixmaps), "title": title,
                "description": description}
    return value


class Panel:
    def __init__(self, log_path):
        self.log = open(log_path, "a", buffering=1) if log_path else None
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.node = Gio.DBusNodeInfo.new_for_xml(XML)
        self.items = []          # registrations still on the bus, oldest first
        self.registrations = []  # every registration since start
        self.menus = {}          # service -> MenuCache of the registered items
        self.drops = {}          # service -> [signal, how many registrations more to drop]
        self.signals = []
        self.loop = GLib.MainLoop()
        self.reg_ids = []
        for iface, handler in ((self.node.interfaces[0], self.watcher_call),
                               (self.node.interfaces[1], self.panel_call)):
            self.reg_ids.append(self.bus.register_object(
                WATCHER_PATH if iface.name == WATCHER_NAME else PANEL_PATH,
                iface, handler, self.watcher_property, None))
        self.bus.signal_subscribe(None, ITEM_IFACE, None, None, None,
                                  Gio.DBusSignalFlags.NONE, self.item_signal)
        self.bus.signal_subscribe(None, MENU_IFACE, None, None, None,
                                  Gio.DBusSignalFlags.NONE, self.item_signal)
        self.bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus",
                                  "NameOwnerChanged", "/org/freedesktop/DBus", None,
                                  Gio.DBusSignalFlags.NONE, self.name_owner_changed)

    # ---- names --------------------------------------------------------------------------

    def own(self, name):
        # DO_NOT_QUEUE: a name already taken is a start failure, not a wait.
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "RequestName",
                                   GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                                   Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        if reply.unpack()[0] != 1:
            sys.stderr.write("sni_watcher: the name %s is taken\n" % name)
            sys.exit(1)

    def record(self, entry):
        if self.log:
            self.log.write(json.dumps(entry, ensure_ascii=False) + "\n")

    # ---- the watcher ----------------------------------------------------------------------

    def watcher_property(self, conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [i["service"] for i in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def watcher_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
            return
        service = params.unpack()[0]
        # A path registers the sender's object; a bus name its /StatusNotifierItem.
        if service.startswith("/"):
            bus_name, item_path = sender, service
        else:
            bus_name, item_path = service, "/StatusNotifierItem"
        try:
            owner = self.name_owner(bus_name)
        except GLib.Error as e:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.InvalidArgs",
                                         "no such item %s: %s" % (bus_name, e.message))
            return
        full = bus_name + item_path
        self.items = [i for i in self.items if i["service"] != full]
        entry = {"service": full, "bus_name": bus_name, "path": item_path, "sender": sender,
                 "owner": owner, "pid": self.pid_of(owner), "time": now()}
        self.items.append(entry)
        self.registrations.append(entry)
        self.record(dict(event="registered", **entry))
        invocation.return_value(None)
        self.bus.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (full,)))
        self.list_changed()
        drop = self.drops.get(full)
        if drop and drop[1] > 0:
            drop[1] -= 1
            self.forget(entry, drop[0])
            return
        self.read_menu(entry)

    def emit(self, iface, name, params):
        try:
            self.bus.emit_signal(None, WATCHER_PATH, iface, name, params)
        except GLib.Error:
            pass  # the bus is going away with the session

    def list_changed(self):
        self.emit("org.freedesktop.DBus.Properties", "PropertiesChanged",
                  GLib.Variant("(sa{sv}as)", (WATCHER_NAME, {
                      "RegisteredStatusNotifierItems": GLib.Variant(
                          "as", [i["service"] for i in self.items])}, [])))

    def forget(self, item, signal_it):
        self.items.remove(item)
        self.menus.pop(item["service"], None)
        self.record({"event": "unregistered", "service": item["service"], "time": now()})
        if signal_it:
            self.emit(WATCHER_NAME, "StatusNotifierItemUnregistered",
                      GLib.Variant("(s)", (item["service"],)))
        self.list_changed()

    # ---- the menus, as a host keeps them ---------------------------------------------------

    def read_menu(self, item):
        """Reads the item's Menu property, then its whole layout."""
        service = item["service"]

        def got(conn, result):
            try:
                path = conn.call_finish(result).unpack()[0]
            except GLib.Error:
                return  # no menu: nothing to keep
            if self.find_registered(service) is not item:
                return
            cache = MenuCache(item["owner"], path)
            self.menus[service] = cache
            self.read_layout(cache, 0)
        self.bus.call(item["owner"], item["path"], "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", (ITEM_IFACE, "Menu")), GLib.VariantType("(v)"),
                      Gio.DBusCallFlags.NO_AUTO_START, CALL_TIMEOUT_MS, None, got)

    def find_registered(self, service):
        return next((i for i in self.items if i["service"] == service), None)

    def read_layout(self, cache, parent):
        """Queues a read of the subtree under `parent`; reads run one after the other."""
        if parent not in cache.pending:
            cache.pending.append(parent)
        if cache.reading:
            return
        parent = cache.pending.pop(0)
        cache.reading = True

        def got(conn, result):
            cache.reading = False
            try:
                revision, node = conn.call_finish(result).unpack()
            except GLib.Error:
                node = None  # an id gone meanwhile: a later LayoutUpdated tells
            if node is not None:
                cache.revision = max(cache.revision, revision)
                cache.take_layout(node)
                cache.forget_unreachable()
            if cache.pending:
                self.read_layout(cache, cache.pending[0])
        self.bus.call(cache.owner, cache.path, MENU_IFACE, "GetLayout",
                      GLib.Variant("(iias)", (parent, -1, [])),
                      GLib.VariantType("(u(ia{sv}av))"), Gio.DBusCallFlags.NO_AUTO_START,
                      CALL_TIMEOUT_MS, None, got)

    def menu_signal(self, sender, path, name, params):
        for cache in self.menus.values():
            if cache.owner != sender or cache.path != path:
                continue
            if name == "LayoutUpdated":
                revision, parent = params.unpack()
                cache.revision = max(cache.revision, revision)
                self.read_layout(cache, parent)
            elif name == "ItemsPropertiesUpdated":
                updated, removed = params.unpack()
                cache.update_properties(updated, removed)

    def pid_of(self, name):
        """The process of a connection, or 0 when the bus does not know it."""
        try:
            reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                       GLib.Variant("(s)", (name,)), GLib.VariantType("(u)"),
                                       Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        except GLib.Error:
            return 0
        return reply.unpack()[0]

    def name_owner(self, name):
        if name.startswith(":"):
            return name
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetNameOwner",
                                   GLib.Variant("(s)", (name,)), GLib.VariantType("(s)"),
                                   Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        return reply.unpack()[0]

    def name_owner_changed(self, conn, sender, path, iface, signal_name, params):
        name, old, new = params.unpack()
        if new:
            return
        gone = [i for i in self.items if i["bus_name"] == name or i["owner"] == name]
        for item in gone:
            self.forget(item, True)

    def item_signal(self, conn, sender, path, iface, name, params):
        t = now()
        if iface == MENU_IFACE:
            self.menu_signal(sender, path, name, params)
        owner_items = [i for i in self.items if i["owner"] == sender]
        service = owner_items[-1]["service"] if owner_items else ""
        entry = {"event": "signal", "name": name, "service": service, "sender": sender,
                 "path": path, "time": t}
        self.signals.append(entry)
        self.record(entry)
        self.bus.emit_signal(None, PANEL_PATH, PANEL_IFACE, "Seen",
                             GLib.Variant("(ssd)", (service, name, t)))

    # ---- the control object ---------------------------------------------------------------

    def find(self, item):
        for entry in reversed(self.items):
            if item in ("", entry["service"], entry["bus_name"], entry["owner"]):
                return entry
        # Another name of the item's connection (one registered by path).
        if item and not item.startswith(":") and "/" not in item:
            try:
                owner = self.name_owner(item)
            except GLib.Error:
                owner = None
            for entry in reversed(self.items):
                if entry["owner"] == owner:
                    return entry
        raise PanelError("no registered item %r" % item)

    def call(self, entry, path, iface, method, args, reply_type, done, invocation):
        """An asynchronous call to an item; `done(reply)` answers the invocation."""
        def finish(conn, result):
            try:
                reply = conn.call_finish(result)
                done(reply)
            except GLib.Error as e:
                invocation.return_dbus_error("dev.pellora.TestPanel.Error.ItemCall",
                                             "%s.%s: %s" % (iface, method, e.message))
            except PanelError as e:
                invocation.return_dbus_error("dev.pellora.TestPanel.Error.Failed", str(e))
        self.bus.call(entry["owner"], path, iface, method, args,
                      GLib.VariantType(reply_type) if reply_type else None,
                      Gio.DBusCallFlags.NO_AUTO_START, CALL_TIMEOUT_MS, None, finish)

    def with_menu(self, entry, then, invocation):
        """Reads the item's Menu property, then calls then(menu_path)."""
        def done(reply):
            then(reply.unpack()[0])
        self.call(entry, entry["path"], "org.freedesktop.DBus.Properties", "Get",
                  GLib.Variant("(ss)", (ITEM_IFACE, "Menu")), "(v)", done, invocation)

    def panel_call(self, conn, sender, path, iface, method, params, invocation):
        try:
            self.panel_method(method, params.unpack(), invocation)
        except PanelError as e:
            invocation.return_dbus_error("dev.pellora.TestPanel.Error.Failed", str(e))

    def panel_method(self, method, args, invocation):
        def answer_json(value):
            invocation.return_value(GLib.Variant("(s)", (json.dumps(value, ensure_ascii=False),)))

        def answer_none(_reply=None):
            invocation.return_value(None)

        if method == "Items":
            return answer_json(self.items)
        if method == "Registrations":
            return answer_json(self.registrations)
        if method == "Signals":
            return answer_json(self.signals)
        if method == "ClearSignals":
            self.signals = []
            return answer_none()
        if method == "Quit":
            answer_none()
            self.bus.flush_sync(None)
            self.loop.quit()
            return None

        entry = self.find(args[0])
        if method == "Properties":
            def got(reply):
                props = reply.unpack()[0]
                out = {k: property_json(k, v) for k, v in props.items()}
                out.setdefault("IconPixmap", [])
                answer_json(out)
            return self.call(entry, entry["path"], "org.freedesktop.DBus.Properties", "GetAll",
                             GLib.Variant("(s)", (ITEM_IFACE,)), "(a{sv})", got, invocation)
        if method == "Property":
            name = args[1]
            return self.call(entry, entry["path"], "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", (ITEM_IFACE, name)), "(v)",
                             lambda reply: answer_json(property_json(name, reply.unpack()[0])),
                             invocation)
        if method == "ProvideXdgActivationToken":
            return self.call(entry, entry["path"], ITEM_IFACE, method,
                             GLib.Variant("(s)", (args[1],)), None, answer_none, invocation)
        if method in ("Activate", "SecondaryActivate", "ContextMenu"):
            return self.call(entry, entry["path"], ITEM_IFACE, method,
                             GLib.Variant("(ii)", (args[1], args[2])), None, answer_none,
                             invocation)
        if method == "Layout":
            def read(menu_path):
                def got(reply):
                    revision, root = reply.unpack()
                    tree = menu_entry(root)
                    answer_json({"revision": revision, "id": tree["id"],
                                 "children": tree["children"]})
                self.call(entry, menu_path, MENU_IFACE, "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))", got, invocation)
            return self.with_menu(entry, read, invocation)
        if method == "CachedLayout":
            cache = self.menus.get(entry["service"])
            tree = cache.json() if cache else entry_json(0, {}, [])
            return answer_json({"revision": cache.revision if cache else 0, "id": 0,
                                "children": tree["children"]})
        if method == "ClickShown":
            cache = self.menus.get(entry["service"])
            found = first_with_label(cache.json()["children"] if cache else [], args[1])
            if found is None:
                raise PanelError("the panel shows no menu entry with a label beginning %r"
                                 % args[1])
            return self.send_event(entry, cache.path, found, "clicked",
                                   lambda _r: invocation.return_value(
                                       GLib.Variant("(i)", (found,))), invocation)
        if method == "DropItem":
            signal_it, again = args[1], args[2]
            self.drops[entry["service"]] = [signal_it, again]
            self.forget(entry, signal_it)
            return answer_none()
        if method == "MenuEvent":
            item_id, event = args[1], args[2]
            return self.with_menu(entry, lambda menu_path: self.send_event(
                entry, menu_path, item_id, event, answer_none, invocation), invocation)
        if method == "ClickLabel":
            prefix = args[1]

            def read(menu_path):
                def got(reply):
                    _revision, root = reply.unpack()
                    found = first_with_label(menu_entry(root)["children"], prefix)
                    if found is None:
                        raise PanelError("no menu entry with a label beginning %r" % prefix)
                    self.send_event(entry, menu_path, found, "clicked",
                                    lambda _r: invocation.return_value(
                                        GLib.Variant("(i)", (found,))), invocation)
                self.call(entry, menu_path, MENU_IFACE, "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))", got, invocation)
            return self.with_menu(entry, read, invocation)
        raise PanelError("unknown method %s" % method)

    def send_event(self, entry, menu_path, item_id, event, done, invocation):
        self.call(entry, menu_path, MENU_IFACE, "Event",
                  GLib.Variant("(isvu)", (item_id, event, GLib.Variant("i", 0),
                                          int(time.time()) & 0xFFFFFFFF)),
                  None, done, invocation)

    def run(self):
        self.own(PANEL_NAME)
        self.own(WATCHER_NAME)
        self.bus.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierHostRegistered",
                             None)
        for signum in (signal.SIGTERM, signal.SIGINT):
            GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, self.stop)
        self.loop.run()
        for reg in self.reg_ids:
            self.bus.unregister_object(reg)
        self.bus.flush_sync(None)

    def stop(self):
        self.loop.quit()
        return GLib.SOURCE_REMOVE


def first_with_label(entries, prefix):
    for e in entries:
        if e["type"] != "separator" and e["label"].startswith(prefix):
            return e["id"]
        found = first_with_label(e["children"], prefix)
        if found is not None:
            return found
    return None


def main():
    parser = argparse.ArgumentParser(description="A StatusNotifierWatcher test panel.")
    parser.add_argument("--log", help="JSON-lines log of registrations and signals")
    args = parser.parse_args()
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        sys.stderr.write("sni_watcher: no session bus (DBUS_SESSION_BUS_ADDRESS)\n")
        return 1
    Panel(args.log).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
