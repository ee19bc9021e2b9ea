"""Small helpers for driving the real program from outside, on the private desktop of
tests/desktop/with_desktop.sh (run with --keyring --notify --panel --wm): the program and the
fake service as processes, the test panel over D-Bus, windows through X, keys through XTEST.

Environment: PELLORA_BIN (the program), FAKE_PELLORA (the fake service), GRAB_CLIENT (a second
X client that grabs a key combination), and what with_desktop.sh exports.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from gi.repository import Gio, GLib

PELLORA_BIN = os.environ.get("PELLORA_BIN", "")
FAKE_PELLORA = os.environ.get("FAKE_PELLORA", "")
GRAB_CLIENT = os.environ.get("GRAB_CLIENT", "")
TMP = os.environ.get("PELLORA_TEST_TMP", tempfile.gettempdir())

DEADLINE = 30.0  # generous: the machine may be loaded
TOKEN = "plr_e2e_device_token"
ID = "dev.pellora.desktop"

# X modifier masks for the grab client.
SHIFT, CONTROL, ALT = 1, 4, 8


def wait_for(what, condition, timeout=DEADLINE, interval=0.05):
    """Waits until condition() gives a true value and returns it; fails the test otherwise."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def run(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True).stdout


# ---- Keyring ---------------------------------------------------------------------------------

def store_token(token):
    subprocess.run(["secret-tool", "store", "--label=Pellora device token", "service", ID,
                    "username", "device-token"], input=token, text=True, check=True)


def stored_token():
    r = subprocess.run(["secret-tool", "lookup", "service", ID, "username", "device-token"],
                       capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else None


def clear_token():
    subprocess.run(["secret-tool", "clear", "service", ID, "username", "device-token"])


# ---- The fake service ------------------------------------------------------------------------

class FakeService:
    """fake-pellora with canned answers (FakeService::load_rules_json format) and its log."""

    def __init__(self, folder, answers=None, port=None):
        self.log_path = os.path.join(folder, "fake-requests.log")
        argv = [FAKE_PELLORA, "--log", self.log_path]
        if port is not None:  # a service that comes back on the same address
            argv += ["--port", str(port)]
        if answers is not None:
            path = os.path.join(folder, "fake-answers.json")
            with open(path, "w") as f:
                json.dump(answers, f)
            argv += ["--answers", path]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            raise AssertionError("fake-pellora did not start")

    def requests(self, path=None, method=None):
        try:
            with open(self.log_path) as f:
                lines = [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []
        out = []
        for r in lines:
            r["path"] = r["target"].split("?")[0]
            r["header"] = {k.lower(): v for k, v in r["headers"]}
            if (path is None or r["path"] == path) and (method is None or r["method"] == method):
                out.append(r)
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


# ---- The program -----------------------------------------------------------------------------

class Companion:
    """One run of the program with a home of its own (settings, data, cache, autostart)."""

    def __init__(self, home):
        self.home = home
        self.config_dir = os.path.join(home, "config", ID)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
        })
        self.proc = None
        self.err_path = None

    # Files.
    def write_config(self, server_url, hotkey="Ctrl+Alt+Space", notifications=True,
                     last_event_id=None):
        os.makedirs(self.config_dir, exist_ok=True)
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            json.dump({"server_url": server_url, "hotkey": hotkey,
                       "notifications": notifications, "last_event_id": last_event_id}, f)

    def config(self):
        with open(os.path.join(self.config_dir, "config.json")) as f:
            return json.load(f)

    def window_state_text(self):
        try:
            with open(os.path.join(self.config_dir, ".window-state.json")) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def autostart_file(self):
        return os.path.join(self.home, "config", "autostart", "Pellora.desktop")

    # Process.
    def start(self, *args):
        n = len([p for p in os.listdir(self.home) if p.startswith("stderr")])
        self.err_path = os.path.join(self.home, "stderr-%d.txt" % n)
        with open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([PELLORA_BIN, *args], env=self.env, cwd=self.home,
                                         stdout=subprocess.DEVNULL, stderr=err)
        return self

    def launch_again(self, *args):
        """A second process of the program; returns (exit code, stderr)."""
        r = subprocess.run([PELLORA_BIN, *args], env=self.env, cwd=self.home,
                           capture_output=True, text=True, timeout=DEADLINE)
        return r.returncode, r.stderr

    def stderr(self):
        """What the program wrote to standard error, without the two lines WebKit writes of
        a known bug of its own ("internallyFailedLoadTimerFired"; seen under heavy load)."""
        with open(self.err_path) as f:
            lines = f.read().splitlines(keepends=True)
        out, i = [], 0
        while i < len(lines):
            if (lines[i].startswith("ERROR: WebKit encountered an internal error.")
                    and i + 1 < len(lines)
                    and "internallyFailedLoadTimerFired" in lines[i + 1]):
                i += 2
                continue
            out.append(lines[i])
            i += 1
        return "".join(out)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout=DEADLINE):
        return self.proc.wait(timeout)

    def stop(self):
        if self.running():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---- The test panel --------------------------------------------------------------------------

class Panel:
    NAME, PATH, IFACE = "dev.pellora.TestPanel", "/dev/pellora/TestPanel", "dev.pellora.TestPanel"

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(self, method, *args):
        sig = "(" + "".join({str: "s", int: "i", bool: "b"}[type(a)] for a in args) + ")"
        reply = self.bus.call_sync(self.NAME, self.PATH, self.IFACE, method,
                                   GLib.Variant(sig, args) if args else None, None,
                                   Gio.DBusCallFlags.NONE, 15000, None)
        return reply.unpack()[0] if reply is not None and len(reply.unpack()) else None

    def items(self):
        return json.loads(self.call("Items"))

    def item_of(self, pid):
        """The registration of the process, once it has registered: the item registers by
        path, so the panel knows it by the unique name of the process's connection."""
        for item in self.items():
            if item["pid"] == pid:
                return item["bus_name"]
        return None

    def properties(self, item):
        return json.loads(self.call("Properties", item))

    def entries(self, item, method="Layout"):
        """The menu as (label, enabled) pairs, separators as ("-", True); with "CachedLayout",
        as the panel keeps it (what a panel that keeps what it read shows)."""
        layout = json.loads(self.call(method, item))
        return [("-", True) if c["type"] == "separator" else (c["label"], c["enabled"])
                for c in layout["children"]]

    def shows_the_menu(self, item):
        """The menu as the panel keeps it equals the program's menu now."""
        now = json.loads(self.call("Layout", item))["children"]
        return bool(now) and json.loads(self.call("CachedLayout", item))["children"] == now

    def registrations(self, item):
        return [r for r in json.loads(self.call("Registrations")) if r["bus_name"] == item]

    def click(self, item, label_prefix):
        # The timer entry takes a new id when its action changes: a click that meets a menu
        # changed between reading the layout and sending the event is sent again.
        for _ in range(20):
            try:
                return self.call("ClickLabel", item, label_prefix)
            except GLib.Error as e:
                if "does not refer to a menu item" not in e.message:
                    raise
                time.sleep(0.05)
        raise AssertionError("the menu kept changing under the click on " + label_prefix)

    def activate(self, item):
        self.call("Activate", item, 0, 0)


# ---- Windows ---------------------------------------------------------------------------------

class TestPortal:
    """The control object of the test desktop portal (tests/desktop/test_portal.py)."""
    NAME, PATH, IFACE = "dev.pellora.TestPortal", "/dev/pellora/TestPortal", "dev.pellora.TestPortal"

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(self, method, sig=None, *args):
        reply = self.bus.call_sync(self.NAME, self.PATH, self.IFACE, method,
                                   GLib.Variant(sig, args) if sig else None, None,
                                   Gio.DBusCallFlags.NONE, 15000, None)
        values = reply.unpack() if reply is not None else ()
        return values[0] if values else None

    def sessions(self):
        return self.call("Sessions")

    def activate(self, token=""):  # Activated, then Deactivated 50 ms later
        self.call("Activate", "(ss)", "quick-capture", token)

    def press(self, token=""):
        self.call("Press", "(ss)", "quick-capture", token)

    def release(self):
        self.call("Release", "(s)", "quick-capture")

    def calls(self, name):
        """The portal's logged calls of one method, oldest first."""
        with open(os.environ["PELLORA_TEST_PORTAL_LOG"]) as f:
            entries = [json.loads(line) for line in f if line.strip()]
        return [e for e in entries if e["call"] == name]


def windows_named(title):
    """Windows whose name is exactly `title` and that are real windows (not GTK's 1x1 or
    10x10 helper windows)."""
    out = run("xdotool", "search", "--name", "^" + re.escape(title) + "$", check=False)
    found = []
    for wid in out.split():
        info = window_info(int(wid))
        if info and info["width"] > 50:
            found.append(int(wid))
    return found


def window_info(wid):
    """Position, size and map state; None once the window is gone. xwininfo walks up to the
    root through the window manager's frame, which the manager destroys as the window hides:
    a walk that meets a frame going away (a tree or a geometry query failing) is tried again."""
    for _ in range(10):
        r = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True)
        if r.returncode == 0:
            break
        time.sleep(0.02)
    if r.returncode != 0:
        return None
    info = {}
    for key, name in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"),
                      ("width", "Width"), ("height", "Height")):
        m = re.search(r"^\s*" + re.escape(name) + r":\s+(-?\d+)", r.stdout, re.M)
        info[key] = int(m.group(1)) if m else 0
    m = re.search(r"Map State:\s+(\w+)", r.stdout)
    info["viewable"] = bool(m and m.group(1) == "IsViewable")
    return info


def viewable(title):
    # A window listed a moment ago may be gone by now: it is not viewable.
    return [w for w in windows_named(title) if (window_info(w) or {}).get("viewable")]


def x_property(wid, name):
    return run("xprop", "-id", str(wid), name, check=False).strip()


def active_window():
    r = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True)
    return int(r.stdout) if r.returncode == 0 and r.stdout.strip() else None


def net_wm_state(wid):
    return run("xprop", "-id", str(wid), "_NET_WM_STATE", check=False)


def key(*keys):
    run("xdotool", "key", "--clearmodifiers", *keys)


def type_text(text):
    run("xdotool", "type", "--delay", "30", text)


def grab_client(action, keysym, mods):
    return subprocess.Popen([GRAB_CLIENT, action, keysym, str(mods)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)


def combination_free(keysym, mods):
    """True when another client can grab the combination now (nobody holds it)."""
    return subprocess.run([GRAB_CLIENT, "try", keysym, str(mods)]).returncode == 0


# ---- Notifications ---------------------------------------------------------------------------

def notifications():
    """(title, body) of every Notify call the daemon has logged."""
    path = os.environ["PELLORA_TEST_NOTIFY_LOG"]
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    out = []
    # dbusmock logs each call as: <time> Notify "app" replaces_id "icon" "summary" "body" ...
    for m in re.finditer(r'Notify "([^"]*)" \d+ "[^"]*" "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)"',
                         text):
        out.append((m.group(2), m.group(3)))
    return out


def notification_identities():
    """How each logged Notify call names the program: {"app_icon", "desktop_entry", "image"},
    the image's (width, height) from its image-data hint (image_data for a server that speaks
    an older version of the notifications protocol, 1.1 or before), or None."""
    with open(os.environ["PELLORA_TEST_NOTIFY_LOG"]) as f:
        text = f.read()
    out = []
    # dbusmock writes the hints as a dict after the actions, e.g. {"desktop-entry": "x",
    # "image-data": dbus.Struct((dbus.Int32(32), dbus.Int32(32), ...
    # One call per entry, each beginning with its time (a body may hold line feeds).
    for line in re.split(r"(?m)^(?=\d+\.\d+ )", text):
        m = re.match(r'\d+\.\d+ Notify "[^"]*" \d+ "([^"]*)" ', line)
        if not m:
            continue
        entry = re.search(r'"desktop-entry": "([^"]*)"', line)
        image = re.search(r'"image[-_]data": dbus\.Struct\(\(dbus\.Int32\((\d+)\), '
                          r'dbus\.Int32\((\d+)\)', line)
        out.append({"app_icon": m.group(1), "desktop_entry": entry and entry.group(1),
                    "image": image and (int(image.group(1)), int(image.group(2)))})
    return out


# ---- Test case base --------------------------------------------------------------------------

class CompanionTest(unittest.TestCase):
    """Gives each test a home, a fake service and the panel; ends what it started."""

    answers = None  # the fake service's canned answers for the class

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="e2e-", dir=TMP)
        self.fake = FakeService(self.home, self.answers)
        self.panel = Panel()
        self.app = Companion(self.home)
        clear_token()

    def tearDown(self):
        self.app.stop()
        self.fake.stop()
        if self._outcome_failed():
            print("--- the fake service's requests:")
            for r in self.fake.requests():
                print(r["method"], r["target"])
            for name in sorted(os.listdir(self.home)):
                if name.startswith("stderr"):
                    with open(os.path.join(self.home, name)) as f:
                        print("--- %s:\n%s" % (name, f.read()))
        shutil.rmtree(self.home, ignore_errors=True)

    def _outcome_failed(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        return bool(result and (result.failures or result.errors))

    # Common waits.
    def tray_item(self):
        return wait_for("the tray icon to register", lambda: self.panel.item_of(self.app.proc.pid))

    def menu_when(self, item, predicate, what):
        return wait_for(what, lambda: (lambda e: e if predicate(e) else None)(
            self.panel.entries(item)))

    def quit_from_tray(self, item):
        self.panel.click(item, "Quit Pellora")
        self.assertEqual(self.app.wait_exit(), 0)
        # The item registered by path goes with the program's connection.
        wait_for("the item off the panel",
                 lambda: all(i["bus_name"] != item for i in self.panel.items()))
