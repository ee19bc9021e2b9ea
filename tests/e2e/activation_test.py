#!/usr/bin/python3
"""Windows brought to the front under a strict window manager (mutter in X11 mode, run by
with_desktop.sh --wm mutter): a second launch and a tray click while the user works in another
program's window. mutter refuses to raise a window presented with a time older than the user's
latest input (or with none), and marks it "demands attention" instead."""

import os
import subprocess
import threading
import unittest

from companion import (DEADLINE, PELLORA_BIN, CompanionTest, active_window, run, viewable,
                       wait_for, window_info, x_property)

OTHER_CLIENT = r'''
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk

window = Gtk.Window(title="Other client")
window.set_default_size(360, 240)
window.move(40, 40)
window.connect("destroy", Gtk.main_quit)
window.show_all()

def answer(source, condition):
    # Each line asks for the X server's time now.
    if not sys.stdin.readline():
        Gtk.main_quit()
        return False
    print(GdkX11.x11_get_server_time(window.get_window()), flush=True)
    return True

GLib.io_add_watch(sys.stdin, GLib.IO_IN, answer)
print(window.get_window().get_xid(), flush=True)
Gtk.main()
'''


class OtherClient:
    """Another program's window, which the user clicks into (through XTEST) to work there."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", OTHER_CLIENT],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.wid = int(self.proc.stdout.readline())

    def server_time(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        return int(self.proc.stdout.readline())

    def click_into(self):
        click_into(self.wid)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdin.close()
        self.proc.stdout.close()


def click_into(wid):
    """Brings the window up (as a taskbar does) and clicks into it: the user's latest input is
    now there."""
    wait_for("the window on screen", lambda: (window_info(wid) or {}).get("viewable"))
    run("xdotool", "windowactivate", "--sync", str(wid))
    run("xdotool", "mousemove", "--window", str(wid), "60", "60", "click", "1")
    wait_for("the window focused", lambda: active_window() == wid)


def demands_attention(wid):
    return "_NET_WM_STATE_DEMANDS_ATTENTION" in x_property(wid, "_NET_WM_STATE")


class ActivationTest(CompanionTest):

    def setUp(self):
        super().setUp()
        self.other = None

    def tearDown(self):
        try:
            if self.other:
                self.other.stop()
        finally:
            super().tearDown()

    def start_with_main(self):
        self.app.write_config(self.fake.url)
        self.app.start()
        main = wait_for("the main window shown", lambda: viewable("Pellora"))[0]
        # The user worked in the main window, then went over to another program.
        self.other = OtherClient()
        self.other.click_into()  # once it is settled on screen
        click_into(main)
        self.other.click_into()
        return main

    def second_launch(self, startup_id=None):
        """A second process of the program, as a launcher starts it; (exit code, stderr)."""
        env = dict(self.app.env)
        env.pop("DESKTOP_STARTUP_ID", None)
        env.pop("XDG_ACTIVATION_TOKEN", None)
        if startup_id is not None:
            env["DESKTOP_STARTUP_ID"] = startup_id
        r = subprocess.run([PELLORA_BIN], env=env, cwd=self.home, capture_output=True,
                           text=True, timeout=DEADLINE)
        return r.returncode, r.stderr

    def launch_again(self, startup_id=None):
        self.assertEqual(self.second_launch(startup_id), (0, ""))

    def assert_in_front(self, main):
        wait_for("the main window focused", lambda: active_window() == main)
        self.assertTrue(window_info(main)["viewable"])
        self.assertFalse(demands_attention(main))

    def test_a_second_launch_with_a_startup_id_comes_to_the_front(self):
        main = self.start_with_main()
        # Behind the other window, and then closed (hidden) as well.
        for closed in (False, True):
            with self.subTest(closed=closed):
                if closed:
                    # The user closes it (Alt+F4; mutter now and then misses a key pressed
                    # right after a click, so it is pressed again while the window stays).
                    for _ in range(5):
                        click_into(main)
                        run("xdotool", "key", "alt+F4")
                        try:
                            wait_for("the main window hidden",
                                     lambda: not window_info(main)["viewable"], timeout=5)
                            break
                        except AssertionError:
                            pass
                    self.assertFalse(window_info(main)["viewable"])
                    self.other.click_into()
                startup_id = "test-launch-%d_TIME%d" % (int(closed), self.other.server_time())
                self.launch_again(startup_id)
                self.assert_in_front(main)
                self.assertEqual(x_property(main, "_NET_STARTUP_ID"),
                                 '_NET_STARTUP_ID(UTF8_STRING) = "%s"' % startup_id)
                self.other.click_into()
        self.assertEqual(self.app.stderr(), "")

    def test_a_second_launch_without_a_startup_id_only_demands_attention(self):
        # Without an id there is no time of the launch: mutter keeps the user where they are
        # and marks the main window instead.
        main = self.start_with_main()
        self.launch_again()
        wait_for("the main window marked", lambda: demands_attention(main))
        self.assertEqual(active_window(), self.other.wid)
        self.assertEqual(x_property(main, "_NET_STARTUP_ID"),
                         "_NET_STARTUP_ID:  not found.")

    def test_a_tray_click_comes_to_the_front(self):
        main = self.start_with_main()
        item = self.tray_item()
        # A plain click (the panel gives no time), then one the panel hands a token for.
        for token in (None, "panel-token-1"):
            with self.subTest(token=token):
                if token:
                    self.panel.call("ProvideXdgActivationToken", item, token)
                self.panel.activate(item)
                self.assert_in_front(main)
                self.other.click_into()
        # A menu choice that opens a new window: the settings window comes up in front too.
        self.panel.click(item, "Settings…")
        settings = wait_for("the settings window", lambda: viewable("Pellora settings"))[0]
        self.assert_in_front(settings)
        self.assertEqual(self.app.stderr(), "")

    def test_every_launch_ends_its_startup_notification(self):
        # A launcher shows the launch as busy until the program says it is up: the "remove"
        # message on the root window (_NET_STARTUP_INFO_BEGIN), one per launch.
        log = os.path.join(self.home, "xev.txt")
        with open(log, "w") as out:
            xev = subprocess.Popen(["xev", "-root", "-event", "property"], stdout=out,
                                   stderr=subprocess.STDOUT)
        try:
            def removes():
                with open(log) as f:
                    return f.read().count("_NET_STARTUP_INFO_BEGIN")
            self.app.write_config(self.fake.url)
            for n, flags in enumerate(([], ["--minimized"])):
                with self.subTest(flags=flags):
                    before = removes()
                    self.app.env["DESKTOP_STARTUP_ID"] = "first-%d_TIME0" % n
                    try:
                        self.app.start(*flags)
                        self.tray_item()
                        wait_for("the launch ended", lambda: removes() > before)
                        before = removes()
                        self.launch_again("second-%d_TIME0" % n)
                        wait_for("the second launch ended", lambda: removes() > before)
                    finally:
                        del self.app.env["DESKTOP_STARTUP_ID"]
                        self.app.stop()
        finally:
            xev.terminate()
            xev.wait(10)

    def test_launches_and_tray_clicks_at_once_leave_the_main_window_in_front(self):
        main = self.start_with_main()
        item = self.tray_item()
        for round_ in range(8):
            time = self.other.server_time()
            results = []
            launches = [threading.Thread(target=lambda sid: results.append(self.second_launch(sid)),
                                         args=("race-%d-%d_TIME%d" % (round_, n, time),))
                        for n in range(3)]
            for t in launches:
                t.start()
            for n in range(3):
                self.panel.call("ProvideXdgActivationToken", item, "race-token-%d-%d" % (round_, n))
                self.panel.activate(item)
            for t in launches:
                t.join()
            self.assertEqual(results, [(0, "")] * 3)
            self.assert_in_front(main)
            self.other.click_into()
        # Nothing of the race is left over: a launch without an id is as it always is.
        self.launch_again()
        wait_for("the main window marked", lambda: demands_attention(main))
        self.assertEqual(active_window(), self.other.wid)
        self.assertEqual(self.app.stderr(), "")


if __name__ == "__main__":
    unittest.main()
