#!/usr/bin/env bash
# Runs a command on a private desktop: an Xvfb display and a D-Bus session bus of its own, with
# HOME and the XDG folders in a temporary folder that is removed at the end, with every process
# started here. Nothing of the user's real session is touched.
#
#   with_desktop.sh [--keyring] [--notify] [--panel] [--wm [openbox|mutter]] [--screen WxH]
#                   [--] COMMAND [ARGS...]
#
#   --keyring   gnome-keyring with a login keyring, unlocked, owning org.freedesktop.secrets
#   --notify    a dbusmock notification daemon recording every Notify call
#   --panel     the test panel (sni_watcher.py beside this script) owning
#               org.kde.StatusNotifierWatcher and dev.pellora.TestPanel
#   --wm        openbox as the window manager (focus and stacking as a desktop has them);
#               --wm mutter: mutter in X11 mode instead, whose focus-stealing prevention
#               refuses to raise a window presented with an old time (or none)
#   --screen    the screen size (default 1280x1024)
#
# The command sees DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME, XDG_{RUNTIME,DATA,CONFIG,CACHE}_HOME,
# PELLORA_TEST_TMP (the temporary folder, for the command's own files) and, with --notify,
# PELLORA_TEST_NOTIFY_LOG (the daemon's log: one line per call, "... Notify ..." with its
# arguments) and, with --panel, PELLORA_TEST_PANEL_LOG (the panel's JSON-lines log; its usage
# is at the top of sni_watcher.py). The exit status is the command's.
set -euo pipefail

keyring=0 notify=0 panel=0 wm= screen=1280x1024
while [ $# -gt 0 ]; do
  case "$1" in
    --keyring) keyring=1 ;;
    --notify) notify=1 ;;
    --panel) panel=1 ;;
    --wm)
      wm=openbox
      case "${2:-}" in openbox | mutter) wm=$2; shift ;; esac ;;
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

has_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

if [ "$keyring" = 1 ]; then start_login_keyring; fi

if [ "$notify" = 1 ]; then
  export PELLORA_TEST_NOTIFY_LOG=$tmp/notify-calls.log
  /usr/bin/python3 -m dbusmock --template notification_daemon -l "$PELLORA_TEST_NOTIFY_LOG" \
    >"$tmp/notify.log" 2>&1 &
  pids+=($!)
  wait_for has_name org.freedesktop.Notifications || fail "the notification daemon did not start"
fi

if [ "$panel" = 1 ]; then
  export PELLORA_TEST_PANEL_LOG=$tmp/panel-events.log
  /usr/bin/python3 "$(dirname "$0")/sni_watcher.py" --log "$PELLORA_TEST_PANEL_LOG" \
    >"$tmp/panel.log" 2>&1 &
  pids+=($!)
  wait_for has_name org.kde.StatusNotifierWatcher || fail "the test panel did not start"
fi

wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
if [ "$wm" = openbox ]; then
  openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
  pids+=($!)
  wait_for wm_ready || fail "openbox did not start"
elif [ "$wm" = mutter ]; then
  # An X11 window and compositing manager on the Xvfb display, with no session manager.
  mutter --x11 --replace --sm-disable >"$tmp/mutter.log" 2>&1 &
  pids+=($!)
  wait_for wm_ready || fail "mutter did not start"
fi

set +e
"$@"
status=$?
set -e
exit "$status"
