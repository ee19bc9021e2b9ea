#!/usr/bin/env bash
# Runs a command on a private Wayland desktop: sway on its headless backend (one output of a fixed
# size, no input devices, software rendering) and a D-Bus session bus of its own, with HOME and
# the XDG folders in a temporary folder that is removed at the end, with every process started
# here. Nothing of the user's real session is touched.
#
#   with_wayland.sh [--keyring] [--notify] [--panel] [--portal] [--output WxH] [--] COMMAND [ARGS...]
#
#   --keyring   gnome-keyring with a login keyring, unlocked, owning org.freedesktop.secrets
#   --notify    a dbusmock notification daemon recording every Notify call
#   --panel     the test panel (sni_watcher.py beside this script)
#   --portal    the test desktop portal with global shortcuts (test_portal.py beside this
#               script)
#   --output    the output's size in logical pixels (default 1280x1024)
#
# sway refuses to run as root. Run as root, this script creates the system user pellora-test
# (when missing) and runs everything, the command included, as that user; otherwise it runs as
# the calling user. The command and the files it reads must be readable by that user.
#
# The command sees WAYLAND_DISPLAY, SWAYSOCK (for swaymsg), DBUS_SESSION_BUS_ADDRESS, HOME,
# XDG_{RUNTIME,DATA,CONFIG,CACHE}_HOME, PELLORA_TEST_TMP, PELLORA_TEST_OUTPUT ("WxH") and, as
# with_desktop.sh gives them, PELLORA_TEST_NOTIFY_LOG, PELLORA_TEST_PANEL_LOG and
# PELLORA_TEST_PORTAL_LOG. No X display is set. The exit status is the command's.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/private_session.sh"
as_test_user "$here/with_wayland.sh" "$@"

keyring=0 notify=0 panel=0 portal=0 output=1280x1024
while [ $# -gt 0 ]; do
  case "$1" in
    --keyring) keyring=1 ;;
    --notify) notify=1 ;;
    --panel) panel=1 ;;
    --portal) portal=1 ;;
    --output) output=$2; shift ;;
    --) shift; break ;;
    -*) echo "with_wayland: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "with_wayland: no command" >&2; exit 2; }
case "$output" in
  [0-9]*x[0-9]*) ;;
  *) echo "with_wayland: --output takes WxH, not $output" >&2; exit 2 ;;
esac

check_readable with_wayland "$1" ${PELLORA_BIN:+"$PELLORA_BIN"}

session_begin wayland
export PELLORA_TEST_TMP=$tmp PELLORA_TEST_OUTPUT=$output
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK \
  DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER SWAYSOCK I3SOCK
# Services the bus starts get the bus's environment, so this goes first.
export NO_AT_BRIDGE=1 GTK_A11Y=none GDK_BACKEND=wayland XDG_SESSION_TYPE=wayland \
  XDG_CURRENT_DESKTOP=sway

start_bus

# sway: headless (no GPU, no input devices), pixman rendering, no X server, no bar, no input devices;
# the output at a fixed size and scale 1, so that logical and physical pixels agree. GTK and
# WebKitGTK run on it with no setting of their own (no GPU: both draw in software).
cat >"$tmp/sway.config" <<CONFIG
xwayland disable
output HEADLESS-1 mode --custom ${output}@60Hz position 0 0 scale 1
focus_follows_mouse no
default_border normal 2
CONFIG
export SWAYSOCK=$XDG_RUNTIME_DIR/sway-ipc.sock
WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=1 WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  sway --config "$tmp/sway.config" >"$tmp/sway.log" 2>&1 &
pids+=($!)
sway_ready() {
  swaymsg -t get_outputs -r 2>/dev/null | grep -q '"active": true' &&
    ls "$XDG_RUNTIME_DIR" | grep -q '^wayland-[0-9]*$'
}
wait_for sway_ready || fail "sway did not start"
WAYLAND_DISPLAY=$(ls "$XDG_RUNTIME_DIR" | grep '^wayland-[0-9]*$' | head -n 1)
export WAYLAND_DISPLAY
# A seat with no input devices has no keyboard, and each wtype run would plug one in and pull
# it out again (a focus loss for the focused surface, which a desktop never sees). A virtual
# keyboard that stays for the session stands for the real one; wtype's own come and go beside it.
wtype -s 2000000000 >"$tmp/keyboard.log" 2>&1 &
pids+=($!)
has_keyboard() { swaymsg -t get_inputs -r 2>/dev/null | grep -q '"type": "keyboard"'; }
wait_for has_keyboard || fail "the session keyboard did not appear"

if [ "$keyring" = 1 ]; then start_login_keyring; fi
if [ "$notify" = 1 ]; then start_notify_daemon; fi
if [ "$panel" = 1 ]; then start_test_panel; fi
if [ "$portal" = 1 ]; then start_test_portal; fi

set +e
"$@"
status=$?
set -e
exit "$status"
