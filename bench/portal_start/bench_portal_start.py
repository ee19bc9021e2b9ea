#!/usr/bin/python3
"""Start-up to the tray icon's registration on a Wayland session (the program with
XDG_SESSION_TYPE=wayland on a private desktop with the test portal), in one run:
  - working:  the portal answers every call at once;
  - unanswered: the portal never answers the hotkey's bind (as a confirmation dialog left open).
Each start is timed from the program's launch to its StatusNotifierItem registering with the
test panel; starts of the two kinds alternate. Printed: the median of each and their ratio
(the goal: at most 1.1).

  bench_portal_start --program PELLORA --desktop DIR [--runs N]
DIR holds with_desktop.sh and test_portal.py.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

from gi.repository import Gio, GLib


def control(bus, method, sig=None, *args):
    bus.call_sync("dev.pellora.TestPortal", "/dev/pellora/TestPortal", "dev.pellora.TestPortal",
                  method, GLib.Variant(sig, args) if sig else None, None,
                  Gio.DBusCallFlags.NONE, 15000, None)


def panel_items(bus):
    reply = bus.call_sync("dev.pellora.TestPanel", "/dev/pellora/TestPanel",
                          "dev.pellora.TestPanel", "Items", None, None,
                          Gio.DBusCallFlags.NONE, 15000, None)
    return json.loads(reply.unpack()[0])


def one_start(program, env, bus):
    t0 = time.monotonic()
    proc = subprocess.Popen([program, "--minimized"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    end = t0 + 60
    try:
        while True:
            if any(i["pid"] == proc.pid for i in panel_items(bus)):
                return (time.monotonic() - t0) * 1000
            if time.monotonic() > end or proc.poll() is not None:
                sys.exit("bench_portal_start: no tray icon from the program")
            time.sleep(0.005)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def measure(program, runs):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    home = os.path.join(os.environ["PELLORA_TEST_TMP"], "home")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_SESSION_TYPE="wayland")
    env.pop("WAYLAND_DISPLAY", None)
    config = os.path.join(home, "config", "dev.pellora.desktop")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "config.json"), "w") as f:
        # A server that is not there: the tray's first refresh fails fast, the same each time.
        json.dump({"server_url": "http://127.0.0.1:9", "hotkey": "Ctrl+Alt+Space",
                   "notifications": False, "last_event_id": None}, f)
    times = {"working": [], "unanswered": []}
    one_start(program, env, bus)  # warm the caches
    for _ in range(runs):
        for kind in ("working", "unanswered"):
            control(bus, "Reset")  # nothing kept: every start binds
            control(bus, "SetBindDelay", "(i)", -1 if kind == "unanswered" else 0)
            times[kind].append(one_start(program, env, bus))
    print("RESULT " + json.dumps(times), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--desktop", required=True)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--inside", action="store_true")
    args, _ = parser.parse_known_args()  # scripts/bench passes its own arguments to all
    if args.inside:
        measure(args.program, args.runs)
        return
    r = subprocess.run([os.path.join(args.desktop, "with_desktop.sh"), "--keyring", "--panel",
                        "--portal", "--wm", "--", "/usr/bin/python3", os.path.abspath(__file__),
                        "--program", args.program, "--desktop", args.desktop,
                        "--runs", str(args.runs), "--inside"],
                       capture_output=True, text=True)
    times = None
    for line in r.stdout.splitlines():
        if line.startswith("RESULT "):
            times = json.loads(line[len("RESULT "):])
    if times is None:
        sys.exit("bench_portal_start: the run failed:\n%s%s" % (r.stdout, r.stderr))
    working = statistics.median(times["working"])
    unanswered = statistics.median(times["unanswered"])
    print("start to the tray icon on a Wayland session (median of %d starts each)" % args.runs)
    print("  portal answers the bind at once     %8.1f ms" % working)
    print("  portal never answers the bind       %8.1f ms" % unanswered)
    print("  ratio %.2f (goal: at most 1.10)" % (unanswered / working))


if __name__ == "__main__":
    main()
