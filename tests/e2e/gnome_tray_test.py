#!/usr/bin/python3
"""The real program's tray and notifications on GNOME Shell 43 with the AppIndicator extension
(tests/desktop/with_gnome.sh): the icon the extension shows, and shows again after it drops
the item; the menu the extension shows as the work changes, entry by entry as the program's
menu says; a click on the shown "Start timer: …" starting that task's timer; and an agent
event's notification carrying the program's identity and icon. What the user sees is read from
the shell's own actors (org.gnome.Shell.Eval, the shell being in unsafe mode), and the clicks
go through a virtual pointer of the shell's seat, as a user's would."""

import json
import os
import time
import unittest

from gi.repository import Gio, GLib

from companion import wait_for
from hosts import FOLLOW, HostTrayTest, NotifyCalls, ProgramMenu


class Shell:
    """The shell seen from outside, through org.gnome.Shell.Eval."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def eval(self, code):
        reply = self.bus.call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell",
                                   "Eval", GLib.Variant("(s)", (code,)),
                                   GLib.VariantType("(bs)"), Gio.DBusCallFlags.NONE, 15000, None)
        ok, text = reply.unpack()
        if not ok:
            raise AssertionError("the shell could not run a script: " + text)
        return json.loads(text) if text else None

    # The extension's icons of one process: the panel's status area keeps each under
    # "appindicator-" and the item's name, which for an item registered by path is the unique
    # name of the process's connection, "@" and the path.
    ICONS = """
      const prefix = %(prefix)s;
      const icons = Object.keys(Main.panel.statusArea)
          .filter(k => k.startsWith(prefix) && Main.panel.statusArea[k])
          .map(k => Main.panel.statusArea[k]);
    """
    # The pointer moved to the middle of an actor (point), and a press and release where it
    # is (press), through a virtual pointer of the shell's seat: the shell takes them as it
    # takes a user's.
    CLICK = """
      const { Clutter, GLib } = imports.gi;
      const pointer = globalThis.pelloraTestPointer ||
          (globalThis.pelloraTestPointer = Clutter.get_default_backend().get_default_seat()
              .create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE));
      const point = actor => {
        const [x, y] = actor.get_transformed_position();
        const [w, h] = actor.get_transformed_size();
        pointer.notify_absolute_motion(GLib.get_monotonic_time(), x + w / 2, y + h / 2);
      };
      const press = button => {
        const t = GLib.get_monotonic_time();
        pointer.notify_button(t, button, Clutter.ButtonState.PRESSED);
        pointer.notify_button(t + 1000, button, Clutter.ButtonState.RELEASED);
      };
    """

    def icons_of(self, pid):
        """ICONS for the process."""
        unique = ProgramMenu(pid).unique_name()
        prefix = "appindicator-%s@" % unique if unique else "appindicator-(none)"
        return self.ICONS % {"prefix": json.dumps(prefix)}

    def icons(self, pid):
        """Each of the process's icons in the panel: whether it is shown, and its menu as
        the extension shows it: (label, sensitive) of each entry, separators as ("-", True)."""
        return self.eval("""(() => {
          const PopupMenu = imports.ui.popupMenu;
          %s
          return icons.map(icon => ({
            shown: icon.visible && icon.is_mapped(),
            open: icon.menu.isOpen,
            entries: icon.menu._getMenuItems().filter(i => i.visible).map(i =>
              i instanceof PopupMenu.PopupSeparatorMenuItem ? ['-', true]
                                                            : [i.label.text, i.getSensitive()]),
          }));
        })()""" % (self.icons_of(pid)))

    def shown_icon(self, pid):
        """The process's one icon shown in the panel, with its entries as tuples; None when
        it shows none (or more than one)."""
        shown = [i for i in self.icons(pid) if i["shown"]]
        if len(shown) != 1:
            return None
        shown[0]["entries"] = [tuple(e) for e in shown[0]["entries"]]
        return shown[0]

    def open_menu(self, pid):
        """A right click on the program's icon, as a user opens its menu (the pointer there
        first, the button pressed once the shell has the icon under it); waits until the
        menu is open."""
        def pointed():
            return self.eval_checked("""(() => {
              %s %s
              if (icons.length !== 1) return {error: 'no icon'};
              if (icons[0].menu.isOpen || icons[0].hover) return true;
              point(icons[0]);
              return null;
            })()""" % (self.icons_of(pid), self.CLICK), "cannot open the menu")
        wait_for("the icon under the pointer", pointed, FOLLOW)
        self.eval_checked("""(() => {
          %s %s
          if (icons.length !== 1) return {error: 'no icon'};
          if (!icons[0].menu.isOpen) press(Clutter.BUTTON_SECONDARY);
          return null;
        })()""" % (self.icons_of(pid), self.CLICK), "cannot open the menu")
        wait_for("the menu to open", lambda: (self.shown_icon(pid) or {}).get("open"), FOLLOW)

    def click_entry(self, pid, label):
        """Opens the menu and clicks, with the primary button, the entry shown with this
        label, once it is laid out where the pointer lands; returns the label and sensitivity
        the entry had as it was clicked, after the shell has taken the click as a choice of
        that entry."""
        self.open_menu(pid)
        # The entry, laid out, is what the shell finds under the middle of it (a menu just
        # opened on a loaded shell may still be taking its place).
        find = """
          %s
          if (icons.length !== 1) return {error: 'no icon'};
          if (!icons[0].menu.isOpen) return {error: 'the menu closed'};
          const entry = icons[0].menu._getMenuItems().find(
              i => i.visible && i.label && i.label.text === %s);
          if (!entry) return {error: 'no such entry'};
          if (!entry.is_mapped()) return {error: 'the entry is not on screen'};
          const [ex, ey] = entry.get_transformed_position();
          const [ew, eh] = entry.get_transformed_size();
          const hit = global.stage.get_actor_at_pos(imports.gi.Clutter.PickMode.REACTIVE,
                                                    ex + ew / 2, ey + eh / 2);
          const placed = icons[0].menu.actor.has_allocation() && entry.has_allocation() &&
              hit && (hit === entry || entry.contains(hit));
        """ % (self.icons_of(pid), json.dumps(label))

        # The pointer goes to the entry first, and the button is pressed once the shell has
        # the entry under the pointer (it lights up, as a user sees before clicking): a press
        # sent with the move may reach the shell before it has taken the pointer's new place,
        # and does nothing.
        def pointed():
            return self.eval_checked("""(() => {
              %s %s
              if (!placed) return null;
              if (entry.hover) return true;
              point(entry);
              return null;
            })()""" % (find, self.CLICK), "cannot point at %r" % label)
        wait_for("the entry %r laid out under the pointer" % label, pointed, FOLLOW)
        result = self.eval_checked("""(() => {
          %s %s
          if (!placed || !entry.hover) return {error: 'the entry moved away from the pointer'};
          globalThis.pelloraTestChosen = null;
          const id = entry.connect('activate', () => {
            entry.disconnect(id);
            globalThis.pelloraTestChosen = entry.label.text;
          });
          press(Clutter.BUTTON_PRIMARY);
          return {label: entry.label.text, sensitive: entry.getSensitive()};
        })()""" % (find, self.CLICK), "cannot click %r" % label)
        chosen = wait_for("the shell to take the click on %r" % label,
                          lambda: self.eval("globalThis.pelloraTestChosen"), FOLLOW)
        if chosen != label:
            raise AssertionError("the click on %r chose %r" % (label, chosen))
        return result

    def eval_checked(self, code, what):
        """eval() of a script that answers null, a result, or {error: …}."""
        result = self.eval(code)
        if isinstance(result, dict) and "error" in result:
            raise AssertionError("%s: %s" % (what, result["error"]))
        return result

    def drop_item(self, pid):
        """Makes the extension drop the program's item as it does when it meets a fault of its
        own: the item is destroyed and the watcher signals StatusNotifierItemUnregistered while
        the program lives on."""
        dropped = self.eval("""(() => {
          %s
          icons.forEach(icon => icon._indicator.destroy());
          return icons.length;
        })()""" % (self.icons_of(pid)))
        if dropped != 1:
            raise AssertionError("the extension had %d icons of the program" % dropped)

    def notifications(self):
        """Every notification in the shell's message tray: its source (title, the desktop
        entry it found, the icon it shows) and its texts."""
        return self.eval("""(() => {
          const describe = icon => {
            if (!icon) return null;
            if (icon instanceof imports.gi.GdkPixbuf.Pixbuf)
              return {pixbuf: [icon.get_width(), icon.get_height()]};
            if (icon instanceof imports.gi.Gio.FileIcon)
              return {file: icon.get_file().get_path(),
                      exists: icon.get_file().query_exists(null)};
            if (icon instanceof imports.gi.Gio.ThemedIcon)
              return {names: icon.get_names()};
            return {other: String(icon)};
          };
          const out = [];
          Main.messageTray.getSources().forEach(source => {
            source.notifications.forEach(n => out.push({
              source: source.title,
              app: source.app ? source.app.get_id() : null,
              icon: source.app ? {app: source.app.get_id()} : describe(source._gicon),
              title: n.title,
              body: n.bannerBodyText,
            }));
          });
          return out;
        })()""")


class GnomeTrayTest(HostTrayTest):

    def setUp(self):
        super().setUp()
        self.shell = Shell()
        # What the shell logs during this test (the extension's warnings among it), shown
        # when the test fails.
        self.shell_log = os.environ["PELLORA_TEST_SHELL_LOG"]
        self.shell_log_from = os.path.getsize(self.shell_log)

    def tearDown(self):
        if self._outcome_failed():
            with open(self.shell_log, errors="replace") as f:
                f.seek(self.shell_log_from)
                print("--- the shell's log:\n" + f.read())
        super().tearDown()

    def start(self):
        super().start()
        pid = self.app.proc.pid
        return wait_for("the program's icon in the panel", lambda: self.shell.shown_icon(pid))

    def host_entries(self):
        return (self.shell.shown_icon(self.app.proc.pid) or {}).get("entries")

    def click_shown(self, label):
        clicked = self.shell.click_entry(self.app.proc.pid, label)
        self.assertEqual(clicked, {"label": label, "sensitive": True})

    def test_menu_follows_the_work_and_the_click_acts_on_the_shown_task(self):
        self.start()
        self.check_menu_follows_the_work_and_the_click_acts_on_the_shown_task()

    def test_icon_stays_and_comes_back_when_the_extension_drops_it(self):
        self.start()
        pid = self.app.proc.pid
        # The extension has been seen to drop a new item about 1.5 s after it registered.
        time.sleep(4)
        self.assertIsNotNone(self.shell.shown_icon(pid), "the icon went away")
        self.program_entries_when(lambda e: e[1][1], "the first refresh")
        self.assert_host_follows("the first menu")

        # Dropped by the extension while the program runs: registered again, once per loss.
        for _ in range(2):
            self.shell.drop_item(pid)
            wait_for("the icon back in the panel", lambda: self.shell.shown_icon(pid), FOLLOW)
            self.assert_host_follows("the menu of the icon shown again")
            self.assertEqual(len(self.shell.icons(pid)), 1)

    def test_notification_shows_the_program_icon(self):
        monitor = NotifyCalls()
        self.addCleanup(monitor.close)
        self.notify_call_of_new_event(monitor)
        shown = wait_for("the notification in the shell", lambda: [
            n for n in self.shell.notifications() if n["title"] == "Ada needs you"])
        self.assertEqual(len(shown), 1, shown)
        self.assertEqual(shown[0]["body"], "Ship the release\nWhich branch?")
        # The program's icon is in no icon theme here: a themed icon would show as the
        # shell's stand-in or as nothing.
        icon = shown[0]["icon"] or {}
        self.assertTrue(icon.get("pixbuf") or icon.get("exists") or icon.get("app"),
                        "the notification shows the icon %r" % (icon,))


if __name__ == "__main__":
    unittest.main()
