#!/usr/bin/python3
"""The service's page in the real program's main window, seen from outside: a page whose web
process crashes twice at once is given up, and comes back when the user turns to its window."""

import os
import signal
import time
import unittest

from companion import CompanionTest, active_window, run, viewable, wait_for

# The service's page: it reports each time it has loaded and run.
PAGE = """<!doctype html><title>service</title><body style="min-height: 100vh">
<script>addEventListener('load', () => fetch('/loaded'));</script>"""

GIVEN_UP = ("main window: the page stopped again right after it was reloaded; it is loaded "
            "again when the window is next shown, focused or clicked")


def web_processes(pid, settled=0.0):
    """The web processes the program started (WebKit names them by their program's name) that
    have run for at least `settled` seconds."""
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    ticks = os.sysconf("SC_CLK_TCK")
    out = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.find("(") + 1:stat.rfind(")")]
        fields = stat[stat.rfind(")") + 2:].split()
        ppid, started = int(fields[1]), int(fields[19]) / ticks
        if (ppid == pid and comm.startswith("WebKitWebProces")
                and uptime - started >= settled):
            out.add(int(entry))
    return out


class ServicePageTest(CompanionTest):

    answers = {"responses": [{"method": "GET", "path": "/", "status": 200,
                              "content_type": "text/html; charset=utf-8", "body_text": PAGE}]}

    def loads(self):
        return len(self.fake.requests("/loaded"))

    def crash(self):
        """Kills the program's web processes once they have settled: WebKit ends the whole
        program when one of its processes dies while it is being started."""
        def settled():
            pids = web_processes(self.app.proc.pid)
            return pids if pids and pids == web_processes(self.app.proc.pid, 0.5) else None
        pids = wait_for("settled web processes", settled)
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        return pids

    def give_up(self):
        """Crashes within the reload gap (5 s) after the last reload: the page is reloaded after
        a crash that follows none, and given up after the next, with one line on standard
        error. Returns the page's loads so far."""
        given_up = lambda: self.app.stderr().count(GIVEN_UP) == lines + 1
        lines = self.app.stderr().count(GIVEN_UP)
        for _ in range(2):
            loads = self.loads()
            killed = self.crash()
            reloaded = lambda: (self.loads() > loads
                                and web_processes(self.app.proc.pid) - killed)
            wait_for("the page reloaded or given up", lambda: given_up() or reloaded())
            if given_up():
                break
        self.assertTrue(given_up(), "the second crash at once gives the page up")
        # Nothing brings it back while the user does nothing.
        loads = self.loads()
        time.sleep(1)
        self.assertEqual(self.loads(), loads)
        return loads

    def test_page_given_up_on_screen_comes_back_on_a_click_or_an_activation(self):
        self.app.write_config(self.fake.url)
        self.app.start()
        item = self.tray_item()
        main = wait_for("the main window", lambda: viewable("Pellora"))[0]
        wait_for("the main window focused", lambda: active_window() == main)
        wait_for("the page", lambda: self.loads() == 1)

        # Given up while the window is in front: a click into it brings the page back.
        loads = self.give_up()
        self.assertEqual(active_window(), main)
        run("xdotool", "mousemove", "--window", str(main), "400", "300", "click", "1")
        wait_for("the page back after a click", lambda: self.loads() == loads + 1)

        # Given up while another window is in front: activating the window (as a task bar or
        # the window switcher does) brings it back.
        self.panel.click(item, "Settings…")
        settings = wait_for("the settings window", lambda: viewable("Pellora settings"))[0]
        wait_for("the settings window focused", lambda: active_window() == settings)
        loads = self.give_up()
        run("xdotool", "windowactivate", str(main))
        wait_for("the main window activated", lambda: active_window() == main)
        wait_for("the page back on activation", lambda: self.loads() == loads + 1)
        self.assertEqual(self.app.stderr().count(GIVEN_UP), 2)


if __name__ == "__main__":
    unittest.main()
