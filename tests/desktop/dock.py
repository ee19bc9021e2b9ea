#!/usr/bin/python3
# A panel along the bottom edge of the screen that reserves its strip, as a desktop's panel does
# (_NET_WM_STRUT_PARTIAL and _NET_WM_STRUT on a dock window), so that the work area the window
# manager announces is smaller than the screen.
#
#   dock.py [HEIGHT]      HEIGHT in pixels, 32 unless given; runs until it is stopped
import subprocess
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def main():
    height = int(sys.argv[1]) if len(sys.argv) > 1 else 32
    screen = Gdk.Screen.get_default()
    width, screen_height = screen.get_width(), screen.get_height()

    dock = Gtk.Window(title="test dock")
    dock.set_type_hint(Gdk.WindowTypeHint.DOCK)
    dock.set_decorated(False)
    dock.set_default_size(width, height)
    dock.move(0, screen_height - height)
    dock.realize()
    xid = str(dock.get_window().get_xid())
    # left, right, top, bottom, then the start and end of each strip along its edge
    partial = [0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1]
    for name, values in (("_NET_WM_STRUT_PARTIAL", partial), ("_NET_WM_STRUT", partial[:4])):
        subprocess.run(["xprop", "-id", xid, "-f", name, "32c", "-set", name,
                        ", ".join(map(str, values))], check=True)
    dock.show_all()
    dock.connect("destroy", Gtk.main_quit)
    Gtk.main()


if __name__ == "__main__":
    main()
