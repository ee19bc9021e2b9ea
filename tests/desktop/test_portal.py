#!/usr/bin/python3
"""A test desktop portal on the session bus: global shortcuts as a Wayland desktop's portal
offers them, written from the portal's published D-Bus interfaces, with a control object that
lets tests press and release the shortcuts that a client bound.

Run it with /usr/bin/python3 (it needs python3-gi) inside a private session, e.g. under
tests/desktop/with_desktop.sh (options --portal and --portal-no-shortcuts start one for you):

    /usr/bin/python3 tests/desktop/test_portal.py [--log FILE] [--no-shortcuts] [--mode kde]

It owns dev.pellora.TestPortal (the control object) and then org.freedesktop.portal.Desktop;
once the portal name has an owner, the portal is ready. On /org/freedesktop/portal/desktop it
exports:
    org.freedesktop.portal.GlobalShortcuts (version 1; left out with --no-shortcuts)
    org.freedesktop.host.portal.Registry (version 1)
Each CreateSession, BindShortcuts and ListShortcuts call answers with a Request object
(/org/freedesktop/portal/desktop/request/SENDER/TOKEN, SENDER the caller's unique name without
':' and with '.' as '_', TOKEN the handle_token option or a token of our own) whose Response
signal follows the method's return. Sessions live at .../session/SENDER/TOKEN and export
org.freedesktop.portal.Session; only the caller that created a session may bind, list or close
it (others get org.freedesktop.DBus.Error.AccessDenied), a session takes one BindShortcuts, and a session
ends when it is closed or its owner leaves the bus.

Two ways of answering, as real desktops do (--mode, or SetMode):
    published  the interface as published: BindShortcuts binds the shortcuts it is given; what
               an application bound is kept for it (by its registered app id, else by its
               session_handle_token) across sessions and restarts, so that ListShortcuts of a
               new session lists it, as current desktops keep their shortcuts.
    kde        as KDE Plasma 5.27's portal: the shortcuts are taken only from CreateSession's
               `shortcuts` option into a component named after the app id or, without one, the
               session_handle_token (a trigger the component has already stays, as the user's
               keys do); ListShortcuts lists the session's; BindShortcuts ignores its list,
               answers with the session's shortcuts and runs
               `xdg-open systemsettings://kcm_keys/COMPONENT` (found in PATH, so a test can put
               a recording script first).

The log (--log, JSON lines, appended) has one line per method call, portal and control alike:
    {"call": "Register", "interface": "...", "sender": ":1.5", "app_id": "...", "time": 12.5}
    {"call": "CreateSession", "sender": ..., "options": {...}, "handle": "...", "time": ...}
    {"call": "BindShortcuts", "sender": ..., "session": "...", "shortcuts": [{"id": "...",
     "description": "...", "preferred_trigger": "..."}], "parent_window": "",
     "options": {...}, "handle": "...", "response": 0, "time": ...}
    {"call": "Close", "interface": "org.freedesktop.portal.Session", "session": "...", ...}
"time" is CLOCK_MONOTONIC in seconds. A call refused with an error carries "error".

Control interface: object /dev/pellora/TestPortal, interface dev.pellora.TestPortal.

    Activate(s shortcut_id, s activation_token)  Activated, then 50 ms later Deactivated, for
                               the newest session that bound that id ("" token: no
                               activation_token option); fails when no session bound it
    Press(s shortcut_id, s activation_token)     Activated only
    Release(s shortcut_id)                       Deactivated only
    SetNextResponse(u code)    the next BindShortcuts or CreateSession answers with code
                               (1 cancelled, 2 failed) instead of 0
    SetBindResponse(u code)    the next BindShortcuts answers with code
    Sessions() -> as           the handles of the open sessions, oldest first
    SetMode(s mode)            "published" or "kde" (above)
    SetBindDelay(i ms)         BindShortcuts answers after ms (-1: never, as a dialog left
                               open); its Close ends the wait unanswered
    SetCreateDelay(i ms)       CreateSession makes its session at once but answers after ms
                               (-1: never)
    CloseSession(s handle)     the portal ends the session: Closed on it
    Reset()                    published mode, no delays, nothing kept for any application
    Restart(u gap_ms)          the portal leaves the bus (its sessions and registrations end)
                               and owns its name again after gap_ms, as a restarted portal

From a shell:
    gdbus call --session --dest dev.pellora.TestPortal --object-path /dev/pellora/TestPortal \\
      --method dev.pellora.TestPortal.Activate quick-capture ''
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

from gi.repository import Gio, GLib

PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS_IFACE = "org.freedesktop.portal.GlobalShortcuts"
REGISTRY_IFACE = "org.freedesktop.host.portal.Registry"
REQUEST_IFACE = "org.freedesktop.portal.Request"
SESSION_IFACE = "org.freedesktop.portal.Session"
CONTROL_NAME = "dev.pellora.TestPortal"
CONTROL_PATH = "/dev/pellora/TestPortal"
CONTROL_IFACE = "dev.pellora.TestPortal"

SHORTCUTS_XML = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/><arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

REGISTRY_XML = """
<node>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

REQUEST_XML = """
<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/><arg type="a{sv}" name="results"/>
    </signal>
  </interface>
</node>
"""

SESSION_XML = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}" name="details"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

CONTROL_XML = """
<node>
  <interface name="dev.pellora.TestPortal">
    <method name="Activate">
      <arg name="shortcut_id" type="s" direction="in"/><arg name="activation_token" type="s" direction="in"/>
    </method>
    <method name="Press">
      <arg name="shortcut_id" type="s" direction="in"/><arg name="activation_token" type="s" direction="in"/>
    </method>
    <method name="Release"><arg name="shortcut_id" type="s" direction="in"/></method>
    <method name="SetNextResponse"><arg name="code" type="u" direction="in"/></method>
    <method name="Sessions"><arg type="as" direction="out"/></method>
    <method name="SetBindResponse"><arg name="code" type="u" direction="in"/></method>
    <method name="SetMode"><arg name="mode" type="s" direction="in"/></method>
    <method name="SetBindDelay"><arg name="ms" type="i" direction="in"/></method>
    <method name="SetCreateDelay"><arg name="ms" type="i" direction="in"/></method>
    <method name="CloseSession"><arg name="handle" type="s" direction="in"/></method>
    <method name="Restart"><arg name="gap_ms" type="u" direction="in"/></method>
    <method name="Reset"/>
  </interface>
</node>
"""


def iface_of(xml):
    return Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]


def sender_part(sender):
    return sender.lstrip(":").replace(".", "_")


def valid_token(token):
    return bool(token) and all(c.isalnum() or c == "_" for c in token)


def plain(value):
    """A GLib.Variant's value as JSON can hold it."""
    if isinstance(value, GLib.Variant):
        value = value.unpack()
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return value


class Refused(Exception):
    def __init__(self, name, text):
        super().__init__(text)
        self.name = name


class Session:
    def __init__(self, handle, owner):
        self.handle = handle
        self.owner = owner
        self.bound = None  # list of (id, {description, preferred_trigger}) once bound
        self.registration = 0
        self.key = ""  # whose shortcuts: the app id, else the session token
        self.bind_called = False


class Portal:
    def __init__(self, log_path, shortcuts, mode="published"):
        self.log_path = log_path
        self.offer_shortcuts = shortcuts
        self.mode = mode
        self.bind_delay = 0
        self.create_delay = 0
        self.kept = {}  # key -> {shortcut id: props}: what each application has bound
        self.name_id = 0
        self.registrations = []
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.sessions = []  # oldest first
        self.next_response = 0
        self.next_bind_response = 0
        self.counter = 0
        self.requests = {}  # path -> registration id
        self.apps = {}  # sender -> app id
        self.shortcuts_iface = iface_of(SHORTCUTS_XML)
        self.registry_iface = iface_of(REGISTRY_XML)
        self.request_iface = iface_of(REQUEST_XML)
        self.session_iface = iface_of(SESSION_XML)
        self.control_iface = iface_of(CONTROL_XML)

    # ---- bookkeeping ----

    def log(self, entry):
        if not self.log_path:
            return
        entry["time"] = time.monotonic()
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, sort_keys=True) + "\n")

    def token(self, options, key):
        token = options.get(key)
        if token is None:
            self.counter += 1
            return "t%d" % self.counter
        if not valid_token(token):
            raise Refused("org.freedesktop.DBus.Error.InvalidArgs", "invalid %s %r" % (key, token))
        return token

    def new_request(self, sender, options):
        path = "%s/request/%s/%s" % (PORTAL_PATH, sender_part(sender), self.token(options, "handle_token"))
        if path in self.requests:
            raise Refused("org.freedesktop.DBus.Error.InvalidArgs", "request %s exists" % path)
        self.requests[path] = self.bus.register_object(path, self.request_iface, self.on_request_call, None, None)
        return path

    def respond(self, path, owner, code, results, delay=0, then=None):
        """Response on the request object after the method's return (after `delay` ms; never
        when -1), then the request ends. `then` runs as the answer goes out."""
        def emit():
            if path in self.requests:
                if then:
                    then()
                self.bus.emit_signal(owner, path, REQUEST_IFACE, "Response",
                                     GLib.Variant("(ua{sv})", (code, results)))
                self.bus.unregister_object(self.requests.pop(path))
            return GLib.SOURCE_REMOVE
        if delay < 0:
            return
        if delay:
            GLib.timeout_add(delay, emit)
        else:
            GLib.idle_add(emit)

    def listed(self, shortcuts):
        return GLib.Variant("a(sa{sv})", [
            (sid, {"description": GLib.Variant("s", props.get("description", "")),
                   "trigger_description": GLib.Variant("s", props.get("preferred_trigger", ""))})
            for sid, props in shortcuts])

    def take_response(self):
        code, self.next_response = self.next_response, 0
        return code

    def owned_session(self, handle, sender):
        for s in self.sessions:
            if s.handle == handle:
                if s.owner != sender:
                    raise Refused("org.freedesktop.DBus.Error.AccessDenied", "Invalid session")
                return s
        raise Refused("org.freedesktop.DBus.Error.AccessDenied", "Invalid session")

    def close_session(self, session, notify):
        if session not in self.sessions:
            return
        self.sessions.remove(session)
        if notify:
            self.bus.emit_signal(session.owner, session.handle, SESSION_IFACE, "Closed",
                                 GLib.Variant("(a{sv})", ({},)))
        self.bus.unregister_object(session.registration)

    def on_owner_changed(self, _conn, _sender, _path, _iface, _signal, params):
        name, _old, new = params.unpack()
        if new == "" and name.startswith(":"):
            for s in [s for s in self.sessions if s.owner == name]:
                self.close_session(s, notify=False)
            self.apps.pop(name, None)

    # ---- method calls ----

    def answer(self, invocation, entry, work):
        try:
            result = work()
        except Refused as e:
            entry["error"] = str(e)
            self.log(entry)
            invocation.return_dbus_error(e.name, str(e))
            return
        self.log(entry)
        invocation.return_value(result)

    def on_portal_call(self, _conn, sender, _path, iface, method, params, invocation):
        args = params.unpack()
        entry = {"call": method, "interface": iface, "sender": sender}
        if iface == REGISTRY_IFACE and method == "Register":
            entry["app_id"] = args[0]

            def register():
                if sender in self.apps:
                    raise Refused("org.freedesktop.portal.Error.Failed",
                                  "Connection already associated with an application ID")
                self.apps[sender] = args[0]
                return None
            return self.answer(invocation, entry, register)
        if method == "CreateSession":
            options = args[0]
            entry["options"] = plain(options)

            def create():
                path = self.new_request(sender, options)
                entry["handle"] = path
                code = self.take_response()
                entry["response"] = code
                results = {}
                if code == 0:
                    token = self.token(options, "session_handle_token")
                    handle = "%s/session/%s/%s" % (PORTAL_PATH, sender_part(sender), token)
                    if any(s.handle == handle for s in self.sessions):
                        raise Refused("org.freedesktop.DBus.Error.InvalidArgs", "session %s exists" % handle)
                    session = Session(handle, sender)
                    session.key = self.apps.get(sender) or token
                    session.registration = self.bus.register_object(
                        handle, self.session_iface, self.on_session_call, self.on_session_property, None)
                    self.sessions.append(session)
                    if self.mode == "published" and self.kept.get(session.key):
                        # What the application bound before is the new session's.
                        session.bound = sorted(self.kept[session.key].items())
                    if self.mode == "kde":
                        # Into the component: a trigger it has already stays.
                        component = self.kept.setdefault(session.key, {})
                        for sid, props in options.get("shortcuts", []):
                            props = dict(props)
                            if sid in component and component[sid].get("preferred_trigger"):
                                props["preferred_trigger"] = component[sid]["preferred_trigger"]
                            component[sid] = props
                        session.bound = [(sid, dict(component[sid]))
                                         for sid, _ in options.get("shortcuts", [])]
                    entry["session"] = handle
                    results["session_handle"] = GLib.Variant("s", handle)
                self.respond(path, sender, code, results, self.create_delay)
                return GLib.Variant("(o)", (path,))
            return self.answer(invocation, entry, create)
        if method in ("BindShortcuts", "ListShortcuts"):
            handle = args[0]
            options = args[-1]
            entry["session"] = handle
            entry["options"] = plain(options)
            if method == "BindShortcuts":
                entry["shortcuts"] = [dict(id=sid, **plain(props)) for sid, props in args[1]]
                entry["parent_window"] = args[2]

            def bind_or_list():
                session = self.owned_session(handle, sender)
                kde = self.mode == "kde"
                if method == "BindShortcuts" and session.bind_called and not kde:
                    raise Refused("org.freedesktop.portal.Error.Failed", "Shortcuts already bound")
                if method == "BindShortcuts":
                    session.bind_called = True
                path = self.new_request(sender, options)
                entry["handle"] = path
                code = 0
                if method == "BindShortcuts":
                    code = self.take_response() or self.next_bind_response
                    self.next_bind_response = 0
                entry["response"] = code
                results = {}
                if method == "ListShortcuts":
                    results["shortcuts"] = self.listed(session.bound or [])
                    self.respond(path, sender, code, results)
                    return GLib.Variant("(o)", (path,))
                then = None
                if code == 0 and kde:
                    # The list is ignored: the session's shortcuts, and the desktop's settings.
                    results["shortcuts"] = self.listed(session.bound or [])
                    url = "systemsettings://kcm_keys/" + session.key

                    def then():
                        subprocess.Popen(["xdg-open", url], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                elif code == 0:
                    asked = [(sid, dict(props)) for sid, props in args[1]]
                    results["shortcuts"] = self.listed(asked)

                    def then():
                        session.bound = asked
                        self.kept.setdefault(session.key, {}).update(dict(asked))
                self.respond(path, sender, code, results, self.bind_delay, then)
                return GLib.Variant("(o)", (path,))
            return self.answer(invocation, entry, bind_or_list)
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_portal_property(self, _conn, _sender, _path, _iface, name):
        return GLib.Variant("u", 1) if name == "version" else None

    def on_request_call(self, _conn, sender, path, iface, method, _params, invocation):
        entry = {"call": method, "interface": iface, "sender": sender, "request": path}
        self.log(entry)
        if path in self.requests:
            self.bus.unregister_object(self.requests.pop(path))
        invocation.return_value(None)

    def on_session_call(self, _conn, sender, path, iface, method, _params, invocation):
        entry = {"call": method, "interface": iface, "sender": sender, "session": path}

        def close():
            self.close_session(self.owned_session(path, sender), notify=False)
            return None
        self.answer(invocation, entry, close)

    def on_session_property(self, _conn, _sender, _path, _iface, name):
        return GLib.Variant("u", 1) if name == "version" else None

    # ---- control ----

    def newest_binding(self, shortcut_id):
        for s in reversed(self.sessions):
            if s.bound and any(sid == shortcut_id for sid, _ in s.bound):
                return s
        raise Refused("org.freedesktop.DBus.Error.Failed", "no open session bound %r" % shortcut_id)

    def emit_shortcut(self, session, signal_name, shortcut_id, token):
        options = {}
        if token:
            options["activation_token"] = GLib.Variant("s", token)
        stamp = GLib.get_monotonic_time() // 1000
        self.bus.emit_signal(session.owner, PORTAL_PATH, SHORTCUTS_IFACE, signal_name,
                             GLib.Variant("(osta{sv})", (session.handle, shortcut_id, stamp, options)))

    def on_control_call(self, _conn, sender, _path, iface, method, params, invocation):
        args = params.unpack()
        entry = {"call": method, "interface": iface, "sender": sender, "args": plain(list(args))}

        def control():
            if method in ("Activate", "Press"):
                session = self.newest_binding(args[0])
                self.emit_shortcut(session, "Activated", args[0], args[1])
                if method == "Activate":
                    def release():
                        if session in self.sessions:
                            self.emit_shortcut(session, "Deactivated", args[0], "")
                        return GLib.SOURCE_REMOVE
                    GLib.timeout_add(50, release)
                return None
            if method == "Release":
                self.emit_shortcut(self.newest_binding(args[0]), "Deactivated", args[0], "")
                return None
            if method == "SetNextResponse":
                self.next_response = args[0]
                return None
            if method == "Sessions":
                return GLib.Variant("(as)", ([s.handle for s in self.sessions],))
            if method == "SetBindResponse":
                self.next_bind_response = args[0]
                return None
            if method == "SetMode":
                if args[0] not in ("published", "kde"):
                    raise Refused("org.freedesktop.DBus.Error.InvalidArgs", "mode %r" % args[0])
                self.mode = args[0]
                return None
            if method == "SetBindDelay":
                self.bind_delay = args[0]
                return None
            if method == "SetCreateDelay":
                self.create_delay = args[0]
                return None
            if method == "CloseSession":
                for s in self.sessions:
                    if s.handle == args[0]:
                        self.close_session(s, notify=True)
                        return None
                raise Refused("org.freedesktop.DBus.Error.Failed", "no session %s" % args[0])
            if method == "Restart":
                self.restart(args[0])
                return None
            if method == "Reset":
                self.mode, self.bind_delay, self.create_delay = "published", 0, 0
                self.next_response, self.next_bind_response, self.kept = 0, 0, {}
                return None
            raise Refused("org.freedesktop.DBus.Error.UnknownMethod", method)
        self.answer(invocation, entry, control)

    # ---- start ----

    def export(self):
        if self.offer_shortcuts:
            self.registrations.append(self.bus.register_object(
                PORTAL_PATH, self.shortcuts_iface, self.on_portal_call, self.on_portal_property, None))
        self.registrations.append(self.bus.register_object(
            PORTAL_PATH, self.registry_iface, self.on_portal_call, self.on_portal_property, None))

    def restart(self, gap_ms):
        """Leaves the bus name and owns it again: sessions, requests and registrations end, what
        applications bound is kept (as a desktop keeps it on disk)."""
        for s in list(self.sessions):
            self.close_session(s, notify=False)
        for path in list(self.requests):
            self.bus.unregister_object(self.requests.pop(path))
        for r in self.registrations:
            self.bus.unregister_object(r)
        self.registrations = []
        self.apps = {}
        Gio.bus_unown_name(self.name_id)

        def back():
            self.export()
            self.name_id = Gio.bus_own_name_on_connection(self.bus, PORTAL_NAME,
                                                          Gio.BusNameOwnerFlags.NONE, None, None)
            return GLib.SOURCE_REMOVE
        GLib.timeout_add(max(1, gap_ms), back)

    def start(self, loop):
        self.bus.register_object(CONTROL_PATH, self.control_iface, self.on_control_call, None, None)
        self.export()
        self.bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                  "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE,
                                  self.on_owner_changed)

        def lost(_conn, name):
            print("test_portal: could not own %s" % name, file=sys.stderr)
            loop.quit()
            sys.exit(1)

        def own_portal(_conn, _name):
            self.name_id = Gio.bus_own_name_on_connection(self.bus, PORTAL_NAME,
                                                          Gio.BusNameOwnerFlags.NONE, None, lost)
        Gio.bus_own_name_on_connection(self.bus, CONTROL_NAME, Gio.BusNameOwnerFlags.NONE,
                                       own_portal, lost)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log")
    parser.add_argument("--no-shortcuts", action="store_true",
                        help="run the portal without its GlobalShortcuts interface")
    parser.add_argument("--mode", choices=("published", "kde"), default="published")
    opts = parser.parse_args()
    loop = GLib.MainLoop()
    portal = Portal(opts.log, not opts.no_shortcuts, opts.mode)
    portal.start(loop)
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
