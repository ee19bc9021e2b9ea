#!/usr/bin/python3
"""The real program on a Wayland desktop (sway, from tests/desktop/with_wayland.sh, with the test
desktop portal): the capture window as an overlay centred on the output, above the windows and
taking the keyboard, shown and hidden again from the tray and by the portal's shortcut; the main
window placed and focused by the compositor; the window-state file keeping
sizes and the maximised flag (positions stay as they were: a Wayland client has none)."""

import json
import os
import subprocess
import time
import unittest

from companion import TOKEN, CompanionTest, TestPortal, store_token, wait_for

OUT_W, OUT_H = (int(v) for v in os.environ.get("PELLORA_TEST_OUTPUT", "1280x1024").split("x"))
CAPTURE_W, CAPTURE_H = 640, 176
CAPTURE_RECT = ((OUT_W - CAPTURE_W) // 2, (OUT_H - CAPTURE_H) // 2, CAPTURE_W, CAPTURE_H)


# ---- The compositor ----------------------------------------------------------------------------

def sway(*args):
    return subprocess.run(["swaymsg", *args], check=True, capture_output=True, text=True).stdout


def views():
    """Every window sway manages: {name, app_id, pid, focused, visible, rect, ...}."""
    out = []

    def walk(node):
        if node.get("type") in ("con", "floating_con") and node.get("pid"):
            out.append(node)
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            walk(child)
    walk(json.loads(sway("-t", "get_tree", "-r")))
    return out


def view_of(pid, name):
    for v in views():
        if v["pid"] == pid and v.get("name") == name:
            return v
    return None


class Shot:
    """A screenshot of the output (grim), as rows of (r, g, b)."""

    def __init__(self):
        ppm = subprocess.run("grim -t ppm -", shell=True, check=True, capture_output=True).stdout
        # Binary PPM: "P6\n<w> <h>\n<max>\n" then the pixels.
        fields, pos = [], 0
        while len(fields) < 4:
            while ppm[pos:pos + 1].isspace():
                pos += 1
            start = pos
            while not ppm[pos:pos + 1].isspace():
                pos += 1
            fields.append(ppm[start:pos])
        self.width, self.height = int(fields[1]), int(fields[2])
        self.data = ppm[pos + 1:]

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def region(self, rect):
        x0, y0, w, h = rect
        return [self.data[((y0 + y) * self.width + x0) * 3:((y0 + y) * self.width + x0 + w) * 3]
                for y in range(h)]


# The colour a window shows where its page is not drawn: the web views' own background. A shown
# window shows it until WebKit has painted the page (again, after the window was hidden), and
# where the page still has the size the window had before the compositor resized it.
GROUND = bytes((0x07, 0x09, 0x0A))


def shows_ground(shot):
    at = shot.data.find(GROUND)
    while at >= 0:
        if at % 3 == 0:
            return True
        at = shot.data.find(GROUND, at + 1)
    return False


def settled_shot(what, ready):
    """A screenshot once what it is taken for shows: ready(shot), every window's page drawn over
    the whole window (no pixel of the bare ground), and two shots 200 ms apart agree. A loaded
    machine can leave a window blank, or its page at an earlier size, for a while."""
    def settled():
        first = Shot()
        if shows_ground(first) or not ready(first):
            return None
        time.sleep(0.2)
        return first if first.data == Shot().data else None
    return wait_for(what, settled, interval=0)


def main_page_shot(what):
    """A screenshot of the main window (tiled over the output) once its page shows: the fake
    service's answer, a line of text at the top left of the view."""
    def shows_text(shot):
        strip = b"".join(shot.region((4, 30, 600, 30)))
        return len({strip[i:i + 3] for i in range(0, len(strip), 3)}) > 1
    return settled_shot(what, shows_text)


def differing_box(a, b):
    """The smallest rectangle (x, y, w, h) holding every pixel that differs; None if none do."""
    xs, ys = [], []
    row = a.width * 3
    for y in range(a.height):
        ra, rb = a.data[y * row:(y + 1) * row], b.data[y * row:(y + 1) * row]
        if ra == rb:
            continue
        ys.append(y)
        first = next(i for i in range(0, row, 3) if ra[i:i + 3] != rb[i:i + 3])
        last = next(i for i in range(row - 3, -1, -3) if ra[i:i + 3] != rb[i:i + 3])
        xs += [first // 3, last // 3]
    if not ys:
        return None
    return (min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)


def ring(shot, rect):
    """The pixels of the rectangle's outermost rows and columns."""
    rows = shot.region(rect)
    return (rows[0], rows[-1], b"".join(r[:3] for r in rows), b"".join(r[-3:] for r in rows))


def grown(rect, by):
    x, y, w, h = rect
    return (x - by, y - by, w + 2 * by, h + 2 * by)


def wtype(*args):
    subprocess.run(["wtype", *args], check=True)


# ---- Tests -------------------------------------------------------------------------------------

class WaylandTest(CompanionTest):

    def capture_shown(self, bare, shot=None):
        """Whether the overlay is on the output: it alone changes the centred rectangle of the
        output `bare` showed without it."""
        return differing_box(bare, shot or Shot()) == CAPTURE_RECT

    def capture_shot(self, bare):
        """The overlay over the bare output once its page shows in it."""
        return settled_shot("the capture page drawn", lambda shot: self.capture_shown(bare, shot))

    def capture_gone(self, bare):
        return differing_box(bare, Shot()) is None

    def show_capture(self, item, bare):
        self.panel.click(item, "Quick capture")
        wait_for("the capture overlay", lambda: self.capture_shown(bare))

    def wait_page_ready(self, item, bare):
        """Keys typed before the page listens are lost, as for a user who is that quick. The
        page hides its window on Escape once loaded: probe with that until it does."""
        def probe():
            self.show_capture(item, bare)
            wtype("-k", "Escape")
            try:
                wait_for("Escape", lambda: self.capture_gone(bare), timeout=2)
                return True
            except AssertionError:
                self.panel.click(item, "Quick capture")  # shown again: stays up
                return False
        wait_for("the capture page to load", probe, interval=0)

    @staticmethod
    def over(alone, under):
        """Whether the overlay shows as it did over the bare output (its edge), centred over
        what `under` showed (the pixels just outside it)."""
        shot = Shot()
        return (ring(shot, CAPTURE_RECT) == ring(alone, CAPTURE_RECT) and
                ring(shot, grown(CAPTURE_RECT, 1)) == ring(under, grown(CAPTURE_RECT, 1)))

    def parses(self, text):
        return [r for r in self.fake.requests("/api/v1/parse", "POST")
                if json.loads(r["body"]) == {"text": text}]

    def test_capture_overlay_centred_above_and_typed_into(self):
        self.app.write_config(self.fake.url)
        store_token(TOKEN)
        bare = Shot()
        self.app.start("--minimized")
        item = self.tray_item()
        self.assertEqual(views(), [])  # the overlay is no window the compositor tiles

        self.wait_page_ready(item, bare)
        self.show_capture(item, bare)
        # The overlay over the bare output: exactly 640 x 176, centred.
        alone = self.capture_shot(bare)
        wtype("Buy oat milk")
        wait_for("the parse of the typed text", lambda: self.parses("Buy oat milk"))

        # Hidden and shown again: the text is still there, and the keyboard is the overlay's.
        wtype("-k", "Escape")
        wait_for("Escape to hide it", lambda: self.capture_gone(bare))
        self.show_capture(item, bare)  # the page selects its text as it comes up
        wtype("-k", "End", " today")
        wait_for("the parse of the longer text", lambda: self.parses("Buy oat milk today"))
        wtype("-k", "Escape")
        wait_for("Escape to hide it", lambda: self.capture_gone(bare))

        # With the main window up and focused, the overlay shows above it, still centred.
        self.panel.click(item, "Open Pellora")
        main = wait_for("the main window focused",
                        lambda: (lambda v: v if v and v["focused"] else None)(
                            view_of(self.app.proc.pid, "Pellora")))
        self.assertTrue(main["visible"])
        under = main_page_shot("the main window painted")
        self.panel.click(item, "Quick capture")
        # Its edge is where it was over the bare output; just outside it, the main window.
        wait_for("the overlay over the main window", lambda: self.over(alone, under))
        wtype("-k", "End", " again")
        wait_for("the parse over the main window", lambda: self.parses("Buy oat milk today again"))

        # The focus going to the main window after the first 400 ms hides the overlay.
        time.sleep(0.6)
        sway("[pid=%d title=\"^Pellora$\"]" % self.app.proc.pid, "focus")
        wait_for("the focus loss to hide it", lambda: differing_box(under, Shot()) is None)
        self.assertEqual(self.fake.requests("/api/v1/tasks/quick"), [])
        self.assertEqual(self.app.stderr(), "")

    def test_portal_shortcut_toggles_the_overlay(self):
        self.app.write_config(self.fake.url)
        store_token(TOKEN)
        portal = TestPortal()
        bare = Shot()
        self.app.start("--minimized")
        item = self.tray_item()
        wait_for("the hotkey bound at the portal", portal.sessions)

        def probe():  # the page hides its window on Escape once it has loaded
            portal.activate()
            wait_for("the capture overlay", lambda: self.capture_shown(bare))
            wtype("-k", "Escape")
            try:
                wait_for("Escape", lambda: self.capture_gone(bare), timeout=2)
                return True
            except AssertionError:
                portal.activate()  # toggles it hidden again
                wait_for("the overlay to hide", lambda: self.capture_gone(bare))
                return False
        wait_for("the capture page to load", probe, interval=0)

        # Activated shows it centred and with the keyboard; Deactivated does nothing.
        portal.press()
        alone = self.capture_shot(bare)
        portal.release()
        wtype("Call the bank")
        wait_for("the parse of the typed text", lambda: self.parses("Call the bank"))
        self.assertTrue(self.capture_shown(bare))
        # Activated again, past the first 400 ms: it hides.
        time.sleep(0.5)
        portal.activate()
        wait_for("the shortcut to hide it", lambda: self.capture_gone(bare))

        # Over the focused main window: above it, centred, with the keyboard; then hidden, with
        # the main window as it was.
        self.panel.click(item, "Open Pellora")
        self.main_view("the main window focused")
        under = main_page_shot("the main window painted")
        portal.activate("token-of-the-press")
        wait_for("the overlay over the main window", lambda: self.over(alone, under))
        wtype("-k", "End", " today")
        wait_for("the parse over the main window", lambda: self.parses("Call the bank today"))
        portal.activate()
        wait_for("the shortcut to hide it", lambda: differing_box(under, Shot()) is None)
        self.main_view("the main window focused again")
        self.assertEqual(self.app.stderr(), "")

    def main_view(self, what, predicate=lambda v: v["focused"]):
        return wait_for(what, lambda: (lambda v: v if v and predicate(v) else None)(
            view_of(self.app.proc.pid, "Pellora")))

    def test_launch_token_spent_only_by_the_launch(self):
        # The compositor's activation requests as the program makes them (libwayland's log).
        self.app.write_config(self.fake.url)
        store_token(TOKEN)
        self.app.env["WAYLAND_DEBUG"] = "client"

        def activations(token):
            with open(self.app.err_path, errors="replace") as f:
                return f.read().count('.activate("%s"' % token)
        # Shown at start, the main window comes up with the launch's token; a start in the
        # tray drops it unused, so the later tray click (which brings no token) does not spend
        # it.
        for flags, spent in (((), 1), (("--minimized",), 0)):
            with self.subTest(flags=flags):
                token = "launch-token-%d" % len(flags)
                self.app.env["XDG_ACTIVATION_TOKEN"] = token
                self.app.start(*flags)
                item = self.tray_item()
                if flags:
                    self.panel.click(item, "Open Pellora")
                self.main_view("the main window focused")
                self.assertEqual(activations(token), spent)
                self.panel.click(item, "Quit Pellora")
                self.assertEqual(self.app.wait_exit(), 0)

    def test_window_state_keeps_size_and_maximised_flag(self):
        self.app.write_config(self.fake.url)
        store_token(TOKEN)
        kept = {"width": 1000, "height": 700, "x": 40, "y": 30, "prev_x": 20, "prev_y": 10,
                "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
        os.makedirs(self.app.config_dir, exist_ok=True)
        with open(os.path.join(self.app.config_dir, ".window-state.json"), "w") as f:
            json.dump({"main": kept}, f)

        # Floated and resized by the user: the new size and "not maximised" are kept; the
        # position, which a Wayland client never learns, stays as the file had it.
        self.app.start()
        item = self.tray_item()
        self.main_view("the main window focused")
        match = '[pid=%d title="^Pellora$"]' % self.app.proc.pid
        sway(match, "floating", "enable")
        self.main_view("the main window floating", lambda v: v["type"] == "floating_con")
        # A resize that meets the window still answering the float is asked again.
        resized = self.main_view("the floating main window resized", lambda v: (
            v["type"] == "floating_con" and v["window_rect"]["width"] < 1000) or sway(
                match, "resize", "set", "width", "900", "px", "height", "600", "px") and False)
        size = (resized["window_rect"]["width"], resized["window_rect"]["height"])
        time.sleep(0.3)  # the window's own configure follows the compositor's tree
        self.panel.click(item, "Quit Pellora")
        self.assertEqual(self.app.wait_exit(), 0)
        self.assertEqual(json.loads(self.app.window_state_text()),
                         {"main": dict(kept, width=size[0], height=size[1])})

        # Tiled, which sway reports to the window as maximised: the flag is kept, the size the
        # window had when it was last not maximised too.
        self.app.start()
        item = self.tray_item()
        self.main_view("the tiled main window focused",
                       lambda v: v["focused"] and v["type"] == "con")
        self.panel.click(item, "Quit Pellora")
        self.assertEqual(self.app.wait_exit(), 0)
        self.assertEqual(json.loads(self.app.window_state_text()),
                         {"main": dict(kept, width=size[0], height=size[1], maximized=True)})
        self.assertEqual(self.app.stderr(), "")


if __name__ == "__main__":
    unittest.main()
