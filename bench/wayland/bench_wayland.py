#!/usr/bin/python3
"""The quick-capture hotkey's road on both sessions, measured in one run:
  - X11: a private X display (Xvfb, openbox) where the program grabs the key; from the XTEST key
    press to the capture page's answer to "capture:open";
  - Wayland: sway headless with the test desktop portal, where the capture window is an overlay;
    from the portal's Activated signal to the same answer.
The page answers "capture:open" (sent once the window is shown and given the focus) by parsing
the text its input holds again; the parse request reaching a loopback server of this program is
the end of the road, timed on this program's own clock, the same way on both sessions. Printed:
the median of each road, their difference (the goal: the Wayland road within one frame, 17 ms,
of the X11 road) and their ratio.

  bench_wayland --program PELLORA --desktop DIR [--runs N]
DIR holds with_desktop.sh, with_wayland.sh and test_portal.py. Run as root, the Wayland session
runs as an unprivileged user (sway refuses root): the program must be readable by it.
"""

import argparse
import ctypes
import http.server
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

TEXT = "bench road"
FRAME_MS = 1000 / 60


# ---- Inside a session --------------------------------------------------------------------------

class Server(http.server.ThreadingHTTPServer):
    """Answers as the service would, with nothing to show; notes when each parse request came."""
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.parses = []  # (monotonic time, body)
        self.arrived = threading.Condition()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        at = time.monotonic()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        if path == "/api/v1/parse":
            with self.server.arrived:
                self.server.parses.append((at, body))
                self.server.arrived.notify_all()
            text = json.loads(body or b"{}").get("text", "")
            answer = {"parsed": {"title": text, "chips": []}}
        elif path == "/api/auth/me":
            answer = {"actor": {"id": "actor-bench", "kind": "human", "name": "Bench"}}
        else:
            answer = {"items": []}
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = answer

    def log_message(self, *args):
        pass


class X11Keys:
    """The hotkey through XTEST, as a key press of the user's."""

    def __init__(self):
        x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.x11 = x11
        self.dpy = x11.XOpenDisplay(None)
        if not self.dpy:
            sys.exit("bench_wayland: no X display")
        # Control_L, Alt_L, space
        self.codes = [x11.XKeysymToKeycode(self.dpy, k) for k in (0xffe3, 0xffe9, 0x20)]

    def trigger(self):
        for code in self.codes:
            self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        for code in reversed(self.codes):
            self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.x11.XFlush(self.dpy)

    @staticmethod
    def type(text):
        subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)


class PortalKeys:
    """The hotkey as the desktop portal reports it: Activated (then Deactivated)."""

    def __init__(self):
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(self, method, sig=None, *args):
        reply = self.bus.call_sync("dev.pellora.TestPortal", "/dev/pellora/TestPortal",
                                   "dev.pellora.TestPortal", method,
                                   self.GLib.Variant(sig, args) if sig else None, None,
                                   self.Gio.DBusCallFlags.NONE, 15000, None)
        return reply.unpack()[0] if reply is not None and len(reply.unpack()) else None

    def trigger(self):
        self.call("Activate", "(ss)", "quick-capture", "")

    @staticmethod
    def type(text):
        subprocess.run(["wtype", text], check=True)


def wait(what, condition, timeout=30.0):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            sys.exit("bench_wayland: timed out waiting for " + what)
        time.sleep(0.02)


def measure(program, road, runs):
    server = Server()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    home = os.environ["PELLORA_TEST_TMP"]
    config = os.path.join(os.environ["XDG_CONFIG_HOME"], "dev.pellora.desktop")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "config.json"), "w") as f:
        json.dump({"server_url": "http://127.0.0.1:%d" % server.server_port,
                   "hotkey": "Ctrl+Alt+Space", "notifications": False, "last_event_id": None}, f)
    subprocess.run(["secret-tool", "store", "--label=Pellora device token", "service",
                    "dev.pellora.desktop", "username", "device-token"],
                   input="plr_bench_token", text=True, check=True)
    keys = X11Keys() if road == "x11" else PortalKeys()
    with open(os.path.join(home, "program-stderr.txt"), "w") as err:
        proc = subprocess.Popen([program, "--minimized"], stdout=subprocess.DEVNULL, stderr=err)
    try:
        if road == "wayland":
            wait("the hotkey bound at the portal", lambda: keys.call("Sessions"))
        # Once the page listens, typing into the shown window gives its input the text that
        # each later showing parses again. Each try toggles the window once, so a try that
        # met it shown (the page not yet listening to hide it) is followed by one that shows it.
        def took(text):
            return any(json.loads(b or b"{}") == {"text": text} for _, b in server.parses)

        def typed():
            keys.trigger()
            time.sleep(0.5)
            keys.type(TEXT)
            end = time.monotonic() + 2
            while time.monotonic() < end and not took(TEXT):
                time.sleep(0.02)
            if took(TEXT):
                keys.trigger()  # hides it
            return took(TEXT)
        wait("the capture page to take the text", typed, timeout=90)

        times = []
        for _ in range(runs):
            time.sleep(0.3)
            with server.arrived:
                seen = len(server.parses)
                t0 = time.monotonic()
                keys.trigger()
                if not server.arrived.wait_for(lambda: len(server.parses) > seen, timeout=20):
                    sys.exit("bench_wayland: the capture page did not answer the %s hotkey" % road)
                times.append((server.parses[seen][0] - t0) * 1000)
            time.sleep(0.3)
            keys.trigger()  # hides it
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(15)
    print("RESULT " + json.dumps({"road": road, "times_ms": times}), flush=True)


# ---- Outside: one session per road -------------------------------------------------------------

def run_road(args, road):
    harness = {
        "x11": [os.path.join(args.desktop, "with_desktop.sh"), "--keyring", "--panel", "--wm"],
        "wayland": [os.path.join(args.desktop, "with_wayland.sh"), "--keyring", "--panel",
                    "--portal"],
    }[road]
    r = subprocess.run(harness + ["--", "/usr/bin/python3", os.path.abspath(__file__),
                                  "--program", args.program, "--desktop", args.desktop,
                                  "--runs", str(args.runs), "--road", road],
                       capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])["times_ms"]
    sys.exit("bench_wayland: the %s road failed:\n%s%s" % (road, r.stdout, r.stderr))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--desktop", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--road", choices=("x11", "wayland"))
    args, _ = parser.parse_known_args()  # scripts/bench passes its own arguments to all
    if args.road:
        measure(args.program, args.road, args.runs)
        return
    x11 = statistics.median(run_road(args, "x11"))
    wayland = statistics.median(run_road(args, "wayland"))
    print("capture hotkey to the page's capture:open answer (median of %d)" % args.runs)
    print("  X11 (key grab, normal window)      %8.2f ms" % x11)
    print("  Wayland (portal, overlay surface)  %8.2f ms" % wayland)
    print("  difference %+.2f ms (goal: at most %.1f ms, one frame), ratio %.2f"
          % (wayland - x11, FRAME_MS, wayland / x11))


if __name__ == "__main__":
    main()
