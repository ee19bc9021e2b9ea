#!/usr/bin/env bash
# Runs a command on a private KDE Plasma 5.27 desktop: KWin on its virtual backend (one output of
# a fixed size, no input devices, software rendering) with its own global-shortcut service
# (kglobalaccel, inside KWin), on a D-Bus session bus of its own, with HOME and the XDG folders
# in a temporary folder that is removed at the end, with every process started here. Nothing of
# the user's real session is touched.
#
#   with_plasma.sh [--keyring] [--notify] [--panel] [--portal-kde] [--plasmashell]
#                  [--output WxH] [--] COMMAND [ARGS...]
#
#   --keyring      gnome-keyring with a login keyring, unlocked, owning org.freedesktop.secrets
#   --notify       a dbusmock notification daemon recording every Notify call (plasmashell
#                  then finds org.freedesktop.Notifications taken and leaves it be)
#   --panel        the test panel (sni_watcher.py beside this script) in place of Plasma's tray
#   --portal-kde   the desktop's portal: xdg-desktop-portal with KDE's backend
#                  (xdg-desktop-portal-kde, global shortcuts through KWin's kglobalaccel), both
#                  finding first in PATH an xdg-open that only records its arguments
#   --plasmashell  the Plasma shell with its system tray: kded5 (which owns
#                  org.kde.StatusNotifierWatcher), kactivitymanagerd and plasmashell
#   --output       the output's size in logical pixels (default 1280x1024)
#
# KWin refuses to run as root. Run as root, this script creates the system user pellora-test
# (when missing) and runs everything, the command included, as that user; otherwise it runs as
# the calling user. The command and the files it reads must be readable by that user.
#
# The installed kwin_wayland carries a file capability, and exec of such a file fails where the
# capability cannot be granted (in a container): a copy of it runs instead. KWin offers its
# fake-input protocol (keys, the pointer) only to programs that a desktop entry names: when
# KWIN_FAKE_INPUT names a program (tests/desktop/kwin_fake_input.c), such an entry is written
# for it.
#
# The command sees WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME,
# XDG_{RUNTIME,DATA,CONFIG,CACHE}_HOME, XDG_CURRENT_DESKTOP=KDE, PELLORA_TEST_TMP,
# PELLORA_TEST_OUTPUT ("WxH"), PELLORA_TEST_XDG_OPEN_LOG (with --portal-kde: one line per run
# of xdg-open, its arguments), PELLORA_TEST_PLASMASHELL (with --plasmashell: the program, for a
# test that starts the shell afresh) and, as with_desktop.sh gives them, PELLORA_TEST_NOTIFY_LOG
# and PELLORA_TEST_PANEL_LOG. No X display is set. The exit status is the command's.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/private_session.sh"
as_test_user "$here/with_plasma.sh" "$@"

keyring=0 notify=0 panel=0 portal=0 shell=0 output=1280x1024
while [ $# -gt 0 ]; do
  case "$1" in
    --keyring) keyring=1 ;;
    --notify) notify=1 ;;
    --panel) panel=1 ;;
    --portal-kde) portal=1 ;;
    --plasmashell) shell=1 ;;
    --output) output=$2; shift ;;
    --) shift; break ;;
    -*) echo "with_plasma: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "with_plasma: no command" >&2; exit 2; }
case "$output" in
  [0-9]*x[0-9]*) ;;
  *) echo "with_plasma: --output takes WxH, not $output" >&2; exit 2 ;;
esac

check_readable with_plasma "$1" ${PELLORA_BIN:+"$PELLORA_BIN"} \
  ${KWIN_FAKE_INPUT:+"$KWIN_FAKE_INPUT"}

# A program of the desktop: the first of the places Debian puts it.
program() {
  local name=$1 dir
  for dir in /usr/bin /usr/libexec /usr/lib/x86_64-linux-gnu/libexec /usr/lib/*/libexec; do
    if [ -x "$dir/$name" ]; then echo "$dir/$name"; return 0; fi
  done
  echo "with_plasma: $name is not installed" >&2
  exit 1
}
kwin_program=$(program kwin_wayland)
[ "$portal" = 0 ] || portal_programs="$(program xdg-desktop-portal) $(program xdg-desktop-portal-kde) $(program xdg-permission-store)"
[ "$shell" = 0 ] || shell_programs="$(program kded5) $(program kactivitymanagerd) $(program plasmashell)"

# The desktop's programs take their time on a loaded machine: up to a minute.
wait_long() {
  local _
  for _ in $(seq 600); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

session_begin plasma
export PELLORA_TEST_TMP=$tmp PELLORA_TEST_OUTPUT=$output
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK \
  DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER SWAYSOCK I3SOCK KDE_FULL_SESSION
# Services the bus starts get the bus's environment, so this goes first.
export NO_AT_BRIDGE=1 GTK_A11Y=none GDK_BACKEND=wayland QT_QPA_PLATFORM=wayland \
  XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE XDG_SESSION_DESKTOP=KDE KDE_SESSION_VERSION=5

mkdir -p "$tmp/bin" "$XDG_DATA_HOME/applications"
# KWin's own platform plugin loads only into a program named kwin_wayland.
cp "$kwin_program" "$tmp/bin/kwin_wayland"
if [ -n "${KWIN_FAKE_INPUT:-}" ]; then
  cat >"$XDG_DATA_HOME/applications/pellora-test-fake-input.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Test keys
Exec=$(readlink -f "$KWIN_FAKE_INPUT")
NoDisplay=true
X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input
ENTRY
fi

start_bus
# Session services (kactivitymanagerd among them) read the activation environment.
dbus-update-activation-environment --all >>"$tmp/bus.log" 2>&1 ||
  fail "dbus-update-activation-environment failed"

width=${output%x*} height=${output#*x}
# KWin lets only programs that a desktop entry names take screenshots; the tests' screenshots
# come from the Python interpreter, whose entry would allow any script: here the check is off.
KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 "$tmp/bin/kwin_wayland" --virtual --width "$width" --height "$height" --no-lockscreen \
  --socket wayland-plasma >"$tmp/kwin.log" 2>&1 &
pids+=($!)
kwin_ready() {
  [ -S "$XDG_RUNTIME_DIR/wayland-plasma" ] && has_name org.kde.KWin &&
    has_name org.kde.kglobalaccel
}
wait_long kwin_ready || fail "KWin did not start"
export WAYLAND_DISPLAY=wayland-plasma

if [ "$keyring" = 1 ]; then start_login_keyring; fi
if [ "$notify" = 1 ]; then start_notify_daemon; fi
if [ "$panel" = 1 ]; then start_test_panel; fi

if [ "$portal" = 1 ]; then
  read -r portal_program kde_program store_program <<<"$portal_programs"
  # The portal opens the desktop's shortcut settings through xdg-open; here that is recorded.
  export PELLORA_TEST_XDG_OPEN_LOG=$tmp/xdg-open.log
  mkdir -p "$tmp/open-bin"
  cat >"$tmp/open-bin/xdg-open" <<'OPEN'
#!/bin/sh
printf '%s\n' "$*" >>"$PELLORA_TEST_XDG_OPEN_LOG"
OPEN
  chmod +x "$tmp/open-bin/xdg-open"
  : >"$PELLORA_TEST_XDG_OPEN_LOG"
  portal_path=$tmp/open-bin:$PATH
  "$store_program" --replace >"$tmp/permission-store.log" 2>&1 &
  pids+=($!)
  wait_long has_name org.freedesktop.impl.portal.PermissionStore ||
    fail "the permission store did not start"
  PATH=$portal_path "$kde_program" >"$tmp/portal-kde.log" 2>&1 &
  pids+=($!)
  wait_long has_name org.freedesktop.impl.portal.desktop.kde || fail "the KDE portal did not start"
  PATH=$portal_path "$portal_program" --replace >"$tmp/portal.log" 2>&1 &
  pids+=($!)
  wait_long has_name org.freedesktop.portal.Desktop || fail "the desktop portal did not start"
fi

if [ "$shell" = 1 ]; then
  read -r kded_program activities_program plasmashell_program <<<"$shell_programs"
  # The activity manager first: what kded and plasmashell start asks it for the activities.
  "$activities_program" >"$tmp/activities.log" 2>&1 &
  pids+=($!)
  wait_long has_name org.kde.ActivityManager || fail "kactivitymanagerd did not start"
  # kded would first run the configuration updates of every KDE program (kconf_update), which
  # a fresh home does not need.
  printf '[General]\nCheckUpdates=false\n' >"$XDG_CONFIG_HOME/kded5rc"
  "$kded_program" >"$tmp/kded.log" 2>&1 &
  pids+=($!)
  wait_long has_name org.kde.kded5 || fail "kded did not start"
  # The tray watcher is a module of kded's second phase, which the session manager starts.
  dbus-send --session --print-reply --dest=org.kde.kded5 /kded org.kde.kded5.loadModule \
    string:statusnotifierwatcher >>"$tmp/kded.log" 2>&1 || fail "kded did not load its tray watcher"
  wait_long has_name org.kde.StatusNotifierWatcher || fail "kded did not start its tray watcher"
  "$plasmashell_program" --no-respawn >"$tmp/plasmashell.log" 2>&1 &
  pids+=($!)
  wait_long has_name org.kde.plasmashell || fail "plasmashell did not start"
  export PELLORA_TEST_PLASMASHELL=$plasmashell_program
fi

set +e
"$@"
status=$?
set -e
exit "$status"
