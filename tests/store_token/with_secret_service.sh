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

. "$(dirname "$0")/../desktop/private_session.sh"
session_begin secret-service
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DBUS_SESSION_BUS_ADDRESS
export NO_AT_BRIDGE=1
export PELLORA_TEST_SECRET_SERVICE=$mode

if [ "$mode" = no-bus ]; then
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/no-such-bus"
  "$@"
  exit $?
fi

# The prompter inherits the bus's environment, so the display comes first.
if [ "$mode" = prompt ]; then
  prompter=/usr/share/dbus-1/services/org.gnome.keyring.SystemPrompter.service
  [ -f "$prompter" ] || fail "no $prompter (package gcr)"
  mkdir -p "$tmp/services"
  cp "$prompter" "$tmp/services/"
  start_xvfb 1024x768x24
  start_bus "$tmp/services"
else
  start_bus
fi

answers() { secrets_call ReadAlias string:default >/dev/null 2>&1; }

case "$mode" in
  unlocked | locked)
    start_login_keyring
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
