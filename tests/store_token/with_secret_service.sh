#!/usr/bin/env bash
# Runs a command inside a private D-Bus session bus with a Secret Service of its own, so that
# tests never touch the user's real session or keyrings.
#
#   with_secret_service.sh MODE COMMAND [ARGS...]
#
# MODE:
#   unlocked    gnome-keyring with a login keyring, unlocked from standard input
#   locked      the same, with a token stored and the login keyring then locked
#   prompt      gnome-keyring with no keyring at all, so that storing asks for a new one through
#               the keyring's password prompt, shown on a private Xvfb display
#   no-service  a bus on which nothing provides the Secret Service
#   no-bus      no bus at all: the bus address names a socket that does not exist
#
# HOME and the XDG folders point into a temporary folder that is removed at the end, with
# every process started here. DISPLAY is unset except in prompt mode, where it names the
# private display. The bus starts nothing on demand but, in prompt mode, the keyring's prompter.
# The command learns the mode from PELLORA_TEST_SECRET_SERVICE and the keyring daemon's process
# id from PELLORA_TEST_KEYRING_PID.
set -euo pipefail

mode=$1
shift
case "$mode" in
  unlocked | locked | prompt | no-service | no-bus) ;;
  *) echo "with_secret_service: unknown mode $mode" >&2; exit 2 ;;
esac

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellora-secret-service.XXXXXX")
pids=()
cleanup() {
  local pid
  # Last started, first stopped: the keyring before its bus, the bus before the display.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -CONT "$pid" 2>/dev/null || true  # a test may have left it stopped
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # A web process of the command may still be writing its caches as it goes.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$tmp" 2>/dev/null && return 0
    sleep 0.1
  done
  rm -rf "$tmp" || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "with_secret_service: $1" >&2
  local log
  for log in "$tmp"/*.log; do [ -s "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }; done
  exit 1
}

# Waits up to five seconds for a command to succeed.
wait_for() {
  local _
  for _ in $(seq 250); do
    if "$@"; then return 0; fi
    sleep 0.02
  done
  return 1
}

export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config \
  XDG_CACHE_HOME=$tmp/cache
mkdir -p -m 700 "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DBUS_SESSION_BUS_ADDRESS
export NO_AT_BRIDGE=1
export PELLORA_TEST_SECRET_SERVICE=$mode

if [ "$mode" = no-bus ]; then
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/no-such-bus"
  "$@"
  exit $?
fi

# The prompter inherits the bus's environment, so the display comes first.
service_dir=
if [ "$mode" = prompt ]; then
  prompter=/usr/share/dbus-1/services/org.gnome.keyring.SystemPrompter.service
  [ -f "$prompter" ] || fail "no $prompter (package gcr)"
  service_dir="<servicedir>$tmp/services</servicedir>"
  mkdir -p "$tmp/services"
  cp "$prompter" "$tmp/services/"
  . "$(dirname "$0")/../desktop/start_xvfb.sh"
  start_xvfb 1024x768x24
fi

cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$XDG_RUNTIME_DIR</listen>
  <auth>EXTERNAL</auth>
  $service_dir
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

dbus-daemon --config-file="$tmp/bus.conf" --nofork --print-address=3 3>"$tmp/bus.address" 2>"$tmp/bus.log" &
pids+=($!)
wait_for test -s "$tmp/bus.address" || fail "the bus did not start"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$tmp/bus.address")
export DBUS_SESSION_BUS_ADDRESS

secrets_call() {
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    "org.freedesktop.Secret.Service.$1" "${@:2}"
}
has_login_keyring() { secrets_call ReadAlias string:default 2>/dev/null | grep -q '/collection/login'; }
answers() { secrets_call ReadAlias string:default >/dev/null 2>&1; }

case "$mode" in
  unlocked | locked)
    # The password is read from standard input; the login keyring is created with it.
    printf '%s' "pellora-test-keyring" >"$tmp/password"
    gnome-keyring-daemon --foreground --unlock --components=secrets <"$tmp/password" >"$tmp/keyring.log" 2>&1 &
    pids+=($!)
    export PELLORA_TEST_KEYRING_PID=$!
    wait_for has_login_keyring || fail "gnome-keyring did not start"
    if [ "$mode" = locked ]; then
      printf '%s' "tok_locked" | secret-tool store --label=device-token.dev.pellora.desktop \
        service dev.pellora.desktop username device-token
      secrets_call Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
    fi
    ;;
  prompt)
    gnome-keyring-daemon --foreground --components=secrets </dev/null >"$tmp/keyring.log" 2>&1 &
    pids+=($!)
    export PELLORA_TEST_KEYRING_PID=$!
    wait_for answers || fail "gnome-keyring did not start"
    ;;
esac

"$@"
