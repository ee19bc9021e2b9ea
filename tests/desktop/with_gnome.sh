#!/usr/bin/env bash
# Runs a command on a private GNOME Shell desktop: gnome-shell as a headless Wayland compositor
# (one virtual monitor, no X server, software rendering) with the AppIndicator extension as the
# tray, the shell's own notification service, and a D-Bus session bus of its own, with HOME and
# the XDG folders in a temporary folder that is removed at the end, with every process started
# here. Nothing of the user's real session is touched.
#
#   with_gnome.sh [--keyring] [--monitor WxH] [--] COMMAND [ARGS...]
#
#   --keyring   gnome-keyring with a login keyring, unlocked, owning org.freedesktop.secrets
#   --monitor   the virtual monitor's size (default 1280x800)
#
# The shell runs in unsafe mode (set by a small extension of the tests, gnome_test_helper/
# beside this script), so that org.gnome.Shell.Eval and org.gnome.Shell.Screenshot answer
# any caller: a test reads what the user sees from the shell's actors and acts through them.
# The welcome tour is marked as seen and the overview shown at start is closed.
#
# Run as root, this script creates the system user pellora-test (when missing) and runs
# everything, the command included, as that user; otherwise it runs as the calling user. The
# command and the files it reads must be readable by that user.
#
# The command sees WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME,
# XDG_{RUNTIME,DATA,CONFIG,CACHE}_HOME, XDG_CURRENT_DESKTOP=GNOME, GSETTINGS_BACKEND=keyfile,
# PELLORA_TEST_TMP, PELLORA_TEST_OUTPUT ("WxH") and PELLORA_TEST_SHELL_LOG (the shell's log,
# the extensions' messages included). No X display is set. The exit status is the command's.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/private_session.sh"
as_test_user "$here/with_gnome.sh" "$@"

appindicator_uuid=ubuntu-appindicators@ubuntu.com
helper_uuid=pellora-test-helper@pellora.dev

keyring=0 monitor=1280x800
while [ $# -gt 0 ]; do
  case "$1" in
    --keyring) keyring=1 ;;
    --monitor) monitor=$2; shift ;;
    --) shift; break ;;
    -*) echo "with_gnome: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "with_gnome: no command" >&2; exit 2; }
case "$monitor" in
  [0-9]*x[0-9]*) ;;
  *) echo "with_gnome: --monitor takes WxH, not $monitor" >&2; exit 2 ;;
esac
[ -d "/usr/share/gnome-shell/extensions/$appindicator_uuid" ] ||
  { echo "with_gnome: the AppIndicator extension is not installed" >&2; exit 1; }

check_readable with_gnome "$1" ${PELLORA_BIN:+"$PELLORA_BIN"}

session_begin gnome
export PELLORA_TEST_TMP=$tmp PELLORA_TEST_OUTPUT=$monitor PELLORA_TEST_SHELL_LOG=$tmp/shell.log
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK \
  DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER SWAYSOCK I3SOCK GNOME_SHELL_SESSION_MODE
# Services the bus starts get the bus's environment, so this goes first. Settings live in a
# key file in the private XDG_CONFIG_HOME (no dconf service on this bus), for the shell and
# for every program of the session alike.
export NO_AT_BRIDGE=1 GTK_A11Y=none GDK_BACKEND=wayland XDG_SESSION_TYPE=wayland \
  XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome GSETTINGS_BACKEND=keyfile

start_bus

# The shell talks to logind on the system bus at start and gives up when there is no system bus
# at all. An empty one of its own does: nobody answers there, which the shell takes in its stride.
cat >"$tmp/system-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$XDG_RUNTIME_DIR/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$tmp/system-bus.conf" --nofork --print-address=3 \
  3>"$tmp/system-bus.address" 2>"$tmp/system-bus.log" &
pids+=($!)
wait_for test -s "$tmp/system-bus.address" || fail "the system bus did not start"
DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$tmp/system-bus.address")
export DBUS_SYSTEM_BUS_ADDRESS

# The extensions, enabled before the shell reads its settings: the tray and the tests' helper.
mkdir -p "$XDG_DATA_HOME/gnome-shell/extensions"
cp -r "$here/gnome_test_helper" "$XDG_DATA_HOME/gnome-shell/extensions/$helper_uuid"
gsettings set org.gnome.shell disable-user-extensions false
gsettings set org.gnome.shell enabled-extensions "['$appindicator_uuid', '$helper_uuid']"
# No animations: a menu is there to be clicked as soon as it is open.
gsettings set org.gnome.desktop.interface enable-animations false
gsettings set org.gnome.shell welcome-dialog-last-shown-version "'$(gnome-shell --version |
  awk '{print $3}')'"

if [ "$keyring" = 1 ]; then start_login_keyring; fi

gnome-shell --wayland --headless --no-x11 --virtual-monitor "$monitor" \
  >"$PELLORA_TEST_SHELL_LOG" 2>&1 &
pids+=($!)
shell_pid=$!
# Ready once the helper has seen the shell's start-up end (and closed the overview): up to a
# minute, as the shell starts slowly on a loaded machine.
shell_ready() {
  kill -0 "$shell_pid" 2>/dev/null || fail "gnome-shell ended"
  gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
    --method org.gnome.Shell.Eval 'global.context.unsafe_mode && !Main.layoutManager._startingUp &&
      !Main.overview.visible && Main.panel.statusArea !== undefined' 2>/dev/null |
    grep -q "(true, 'true')"
}
for _ in 1 2 3 4 5 6; do shell_ready && break; wait_for shell_ready || true; done
shell_ready || fail "gnome-shell did not start"

# The shell's notification service: a gjs program that owns org.freedesktop.Notifications and
# hands each call to the shell. The shell asks the bus to start it, but this bus starts nothing;
# started here once the shell is up (it ends at once without the shell), it is ended with the rest.
gjs /usr/share/gnome-shell/org.gnome.Shell.Notifications >"$tmp/notifications.log" 2>&1 &
pids+=($!)
wait_for has_name org.freedesktop.Notifications || fail "the notification service did not start"

WAYLAND_DISPLAY=$(ls "$XDG_RUNTIME_DIR" | grep '^wayland-[0-9]*$' | head -n 1)
export WAYLAND_DISPLAY

set +e
"$@"
status=$?
set -e
exit "$status"
