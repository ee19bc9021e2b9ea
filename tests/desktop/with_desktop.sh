#!/usr/bin/env bash
# Runs a command on a private desktop: an Xvfb display and a D-Bus session bus of its own, with
# HOME and the XDG folders in a temporary folder that is removed at the end, with every process
# started here. Nothing of the user's real session is touched.
#
#   with_desktop.sh [--keyring] [--notify] [--panel] [--portal | --portal-no-shortcuts]
#                   [--wm [openbox|xfwm4|mutter]] [--dock] [--screen WxH] [--] COMMAND [ARGS...]
#
#   --keyring   gnome-keyring with a login keyring, unlocked, owning org.freedesktop.secrets
#   --notify    a dbusmock notification daemon recording every Notify call
#   --panel     the test panel (sni_watcher.py beside this script) owning
#               org.kde.StatusNotifierWatcher and dev.pellora.TestPanel
#   --portal    the test desktop portal (test_portal.py beside this script) owning
#               org.freedesktop.portal.Desktop, with global shortcuts, and dev.pellora.TestPortal
#   --portal-no-shortcuts   the same portal without its GlobalShortcuts interface
#   --wm [NAME] a window manager (focus and stacking as a desktop has them): openbox unless
#               NAME says xfwm4 (which keeps a window larger than the screen as asked) or
#               mutter (in X11 mode, whose focus-stealing prevention refuses to raise a window
#               presented with an old time, or none)
#   --dock      a 32-pixel panel along the bottom edge (dock.py beside this script) that reserves
#               its strip, so the window manager's work area is smaller than the screen (with --wm)
#   --screen    the screen size (default 1280x1024)
#
# The command sees DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME, XDG_{RUNTIME,DATA,CONFIG,CACHE}_HOME,
# PELLORA_TEST_TMP (the temporary folder, for the command's own files) and, with --notify,
# PELLORA_TEST_NOTIFY_LOG (the daemon's log: one line per call, "... Notify ..." with its
# arguments) and, with --panel, PELLORA_TEST_PANEL_LOG (the panel's JSON-lines log; its usage
# is at the top of sni_watcher.py) and, with a portal, PELLORA_TEST_PORTAL_LOG (one JSON line
# per call, see test_portal.py). The exit status is the command's.
set -euo pipefail

keyring=0 notify=0 panel=0 portal= wm= dock=0 screen=1280x1024
while [ $# -gt 0 ]; do
  case "$1" in
    --keyring) keyring=1 ;;
    --notify) notify=1 ;;
    --panel) panel=1 ;;
    --portal) portal=shortcuts ;;
    --portal-no-shortcuts) portal=no-shortcuts ;;
    --wm)
      wm=openbox
      case "${2:-}" in openbox | xfwm4 | mutter) wm=$2; shift ;; esac
      ;;
    --dock) dock=1 ;;
    --screen) screen=$2; shift ;;
    --) shift; break ;;
    -*) echo "with_desktop: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "with_desktop: no command" >&2; exit 2; }

. "$(dirname "$0")/private_session.sh"
session_begin desktop
export PELLORA_TEST_TMP=$tmp
unset WAYLAND_DISPLAY XAUTHORITY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DBUS_SESSION_BUS_ADDRESS
unset SESSION_MANAGER XDG_SESSION_TYPE XDG_CURRENT_DESKTOP
# Services the bus starts get the bus's environment, so this goes first.
export NO_AT_BRIDGE=1 GTK_A11Y=none GDK_BACKEND=x11

start_xvfb "${screen}x24"
start_bus

if [ "$keyring" = 1 ]; then start_login_keyring; fi
if [ "$notify" = 1 ]; then start_notify_daemon; fi
if [ "$panel" = 1 ]; then start_test_panel; fi
if [ "$portal" = shortcuts ]; then start_test_portal; fi
if [ "$portal" = no-shortcuts ]; then start_test_portal --no-shortcuts; fi

if [ -n "$wm" ]; then
  case "$wm" in
    openbox) openbox --sm-disable >"$tmp/openbox.log" 2>&1 & ;;
    xfwm4) xfwm4 --compositor=off --sm-client-disable >"$tmp/xfwm4.log" 2>&1 & ;;
    # An X11 window and compositing manager on the Xvfb display, with no session manager.
    mutter) mutter --x11 --replace --sm-disable >"$tmp/mutter.log" 2>&1 & ;;
  esac
  pids+=($!)
  wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  wait_for wm_ready || fail "$wm did not start"
fi

if [ "$dock" = 1 ]; then
  /usr/bin/python3 "$(dirname "$0")/dock.py" >"$tmp/dock.log" 2>&1 &
  pids+=($!)
  screen_height=${screen#*x}
  # _NET_WORKAREA = x, y, width, height: the height shrinks once the manager counts the strip.
  work_area_shrunk() {
    local height
    height=$(xprop -root _NET_WORKAREA 2>/dev/null | awk -F'[=,]' '{print $5 + 0}')
    [ -n "$height" ] && [ "$height" -gt 0 ] && [ "$height" -lt "$screen_height" ]
  }
  wait_for work_area_shrunk || fail "the dock reserved no space"
fi

set +e
"$@"
status=$?
set -e
exit "$status"
