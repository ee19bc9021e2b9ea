"""KWin from outside, for the tests on tests/desktop/with_plasma.sh: the windows it manages, read
by a KWin script that reports them back over D-Bus, keys through its fake-input protocol
(KWIN_FAKE_INPUT, tests/desktop/kwin_fake_input.c), and kglobalaccel's view of the shortcuts."""

import itertools
import json
import os
import subprocess
import tempfile

from gi.repository import Gio, GLib

KWIN_FAKE_INPUT = os.environ.get("KWIN_FAKE_INPUT", "")

_REPORT_PATH = "/dev/pellora/KWinReport"
_REPORT_IFACE = "dev.pellora.KWinReport"
_REPORT_XML = """<node><interface name="%s">
  <method name="Windows"><arg type="s" direction="in"/></method>
</interface></node>""" % _REPORT_IFACE

# Every window KWin manages (layer-shell surfaces such as the capture overlay included), with
# its frame on the output, and the area a maximised window gets.
_SCRIPT = """
var out = [];
var list = workspace.clientList();
for (var i = 0; i < list.length; i++) {
  var c = list[i];
  var g = c.frameGeometry;
  var area = workspace.clientArea(KWin.MaximizeArea, c);
  out.push({caption: c.caption, pid: c.pid, resourceClass: String(c.resourceClass),
            x: g.x, y: g.y, width: g.width, height: g.height, active: c.active,
            minimized: c.minimized, keepAbove: c.keepAbove, normal: c.normalWindow,
            area: {x: area.x, y: area.y, width: area.width, height: area.height}});
}
callDBus("%s", "%s", "%s", "Windows", JSON.stringify(out));
"""

_counter = itertools.count()
_reports = []
_registered = []


def _on_call(connection, sender, path, iface, method, params, invocation):
    _reports.append(json.loads(params.unpack()[0]))
    invocation.return_value(None)


class KWin:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        if not _registered:  # once for the process's connection
            node = Gio.DBusNodeInfo.new_for_xml(_REPORT_XML)
            _registered.append(self.bus.register_object(
                _REPORT_PATH, node.interfaces[0], _on_call, None, None))

    def _call(self, path, iface, method, sig=None, *args, timeout=15000):
        reply = self.bus.call_sync("org.kde.KWin", path, iface, method,
                                   GLib.Variant(sig, args) if sig else None, None,
                                   Gio.DBusCallFlags.NONE, timeout, None)
        values = reply.unpack() if reply is not None else ()
        return values[0] if values else None

    def windows(self):
        """The windows KWin manages now: dicts with caption, pid, x, y, width, height (the
        frame), active, minimized, keepAbove, normal and area (the maximise area)."""
        name = "pellora-probe-%d-%d" % (os.getpid(), next(_counter))
        folder = os.environ.get("PELLORA_TEST_TMP", tempfile.gettempdir())
        path = os.path.join(folder, name + ".js")
        with open(path, "w") as f:
            f.write(_SCRIPT % (self.bus.get_unique_name(), _REPORT_PATH, _REPORT_IFACE))
        try:
            self._call("/Scripting", "org.kde.kwin.Scripting", "loadScript", "(ss)", path, name)
            _reports.clear()
            # Runs the scripts loaded and not yet running: this one.
            self._call("/Scripting", "org.kde.kwin.Scripting", "start")
            context = GLib.MainContext.default()
            end = GLib.get_monotonic_time() + 15 * 1000000
            while not _reports and GLib.get_monotonic_time() < end:
                context.iteration(False) or GLib.usleep(2000)
            if not _reports:
                raise AssertionError("KWin's script did not report the windows")
            return _reports[0]
        finally:
            self._call("/Scripting", "org.kde.kwin.Scripting", "unloadScript", "(s)", name)
            os.unlink(path)

    def windows_of(self, pid, caption=None):
        return [w for w in self.windows()
                if w["pid"] == pid and (caption is None or w["caption"] == caption)]


def keys(*combos):
    """Presses and releases each combination in turn ("ctrl+alt+space", "Escape")."""
    subprocess.run([KWIN_FAKE_INPUT, "key", *combos], check=True)


def type_text(text):
    subprocess.run([KWIN_FAKE_INPUT, "type", text], check=True)


def _accel(path, iface, method, sig=None, *args):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = bus.call_sync("org.kde.kglobalaccel", path, iface, method,
                          GLib.Variant(sig, args) if sig else None, None,
                          Gio.DBusCallFlags.NONE, 15000, None)
    values = reply.unpack() if reply is not None else ()
    return values[0] if values else None


def global_shortcuts():
    """Every action kglobalaccel knows with its keys: {(component, action): [Qt key codes]}."""
    out = {}
    for component in _accel("/kglobalaccel", "org.kde.KGlobalAccel", "allMainComponents"):
        for info in _accel("/kglobalaccel", "org.kde.KGlobalAccel", "allActionsForComponent",
                           "(as)", component):
            # Each action: component unique, action unique, component and action friendly names.
            out[(info[0], info[1])] = list(
                _accel("/kglobalaccel", "org.kde.KGlobalAccel", "shortcut", "(as)", info))
    return out


def invoke_shortcut(component, action):
    """What a press of the action's keys does, through kglobalaccel's D-Bus."""
    path = "/component/" + "".join(c if c.isalnum() else "_" for c in component)
    _accel(path, "org.kde.kglobalaccel.Component", "invokeShortcut", "(s)", action)
