"""KWin from outside, for the tests on tests/desktop/with_plasma.sh: the windows it manages, read
by a KWin script that reports them back over D-Bus, keys and the pointer through its fake-input
protocol (KWIN_FAKE_INPUT, tests/desktop/kwin_fake_input.c), screenshots of the workspace (its
ScreenShot2 interface) and kglobalaccel's view of the shortcuts."""

import itertools
import json
import os
import subprocess
import tempfile
import threading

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


class Shot:
    """A screenshot of the whole workspace: width, height and rows of 4 bytes a pixel (B, G, R,
    A in memory, as KWin gives its 32-bit images), without the cursor."""

    def __init__(self, width, height, stride, data):
        self.width, self.height, self.stride, self.data = width, height, stride, data

    def crop(self, box):
        """The pixels of box (x, y, width, height), row after row, as bytes."""
        x, y, w, h = box
        return b"".join(self.data[(y + r) * self.stride + 4 * x:(y + r) * self.stride + 4 * (x + w)]
                        for r in range(h))

    def differs_from(self, other, box=None):
        """The bounding box (x, y, width, height) of the pixels in box (the whole screen when
        None) that differ from other's, or None when there are none."""
        bx, by, bw, bh = box or (0, 0, self.width, self.height)

        def row(shot, y):
            return shot.data[y * shot.stride + 4 * bx:y * shot.stride + 4 * (bx + bw)]
        rows = [y for y in range(by, by + bh) if row(self, y) != row(other, y)]
        if not rows:
            return None
        top, bottom = rows[0], rows[-1] + 1
        a = b"".join(row(self, y) for y in range(top, bottom))
        b = b"".join(row(other, y) for y in range(top, bottom))
        # A column at a time: its bytes down the rows that differ, one slice per byte of a pixel.
        cols = [x for x in range(bw)
                if any(a[4 * x + i::4 * bw] != b[4 * x + i::4 * bw] for i in range(4))]
        return (bx + cols[0], top, cols[-1] + 1 - cols[0], bottom - top)

    def save(self, path):
        """As a PNG file."""
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf
        rgba = bytearray(len(self.data))
        for to, frm in ((0, 2), (1, 1), (2, 0), (3, 3)):
            rgba[to::4] = self.data[frm::4]
        GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgba)), GdkPixbuf.Colorspace.RGB,
                                        True, 8, self.width, self.height,
                                        self.stride).savev(path, "png", [], [])
        return path


def screenshot():
    """The workspace as it is on the screen now (KWin's ScreenShot2 interface)."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    read_end, write_end = os.pipe()
    chunks = []

    def drain():
        with os.fdopen(read_end, "rb") as f:
            chunks.append(f.read())
    reader = threading.Thread(target=drain)
    reader.start()
    try:
        fds = Gio.UnixFDList.new()
        index = fds.append(write_end)
    finally:
        os.close(write_end)
    try:
        # KWin writes the image into the pipe after it answers, from a thread of its own.
        reply, _ = bus.call_with_unix_fd_list_sync(
            "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
            "CaptureWorkspace", GLib.Variant("(a{sv}h)", ({}, index)),
            GLib.VariantType("(a{sv})"), Gio.DBusCallFlags.NONE, 15000, fds, None)
    finally:
        # Our copies of the write end go, so that the reader meets the end of the image.
        for fd in fds.steal_fds():
            os.close(fd)
        reader.join(30)
    info = reply.unpack()[0]
    if reader.is_alive() or info.get("type") != "raw":
        raise AssertionError("KWin gave no screenshot: %r" % (info,))
    shot = Shot(info["width"], info["height"], info["stride"], chunks[0])
    if len(shot.data) < shot.stride * shot.height:
        raise AssertionError("KWin's screenshot was cut short: %d bytes of %d"
                             % (len(shot.data), shot.stride * shot.height))
    return shot


def pointer_click(x, y, button="left"):
    subprocess.run([KWIN_FAKE_INPUT, "click", str(x), str(y), button], check=True)


def pointer_move(x, y):
    subprocess.run([KWIN_FAKE_INPUT, "move", str(x), str(y)], check=True)
