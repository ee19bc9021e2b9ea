#!/usr/bin/env bash
# Runs a command inside a private D-Bus session bus with a Secret Service of its own, so that
# tests never touch the user's real session or keyrings.
#
#   with_secret_service.sh MODE COMMAND [ARGS...]
#
# MODE:
#   unlocked    gnome-keyring with a login keyring, unlocked from standard input
#   locked      the same, with a token stored and the login keyring then locked
#   no-service  a bus on which nothing provides the Secret Service
#   no-bus      no bus at all: the bus address names a socket that does not exist
#
# HOME and the XDG folders point into a temporary folder that is removed at the end, with
# every daemon started here. DISPLAY is unset, so no prompt window can ever open. The bus has no
# service folders: nothing is started on demand, the keyring's prompter included.
set -euo pipefail

mode=$1
shift

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellora-secret-service.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -CONT "$pid" 2>/dev/null || true  # a test may have left it stopped
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config \
  XDG_CACHE_HOME=$tmp/cache
mkdir -p -m 700 "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DBUS_SESSION_BUS_ADDRESS
export NO_AT_BRIDGE=1

if [ "$mode" = no-bus ]; then
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/no-such-bus"
  export PELLORA_TEST_SECRET_SERVICE=$mode
  "$@"
  exit $?
fi

cat > "$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$XDG_RUNTIME_DIR</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

dbus-daemon --config-file="$tmp/bus.conf" --nofork --print-address=3 3>"$tmp/bus.address" 2>"$tmp/bus.log" &
pids+=($!)
for _ in $(seq 250); do
  [ -s "$tmp/bus.address" ] && break
  sleep 0.02
done
[ -s "$tmp/bus.address" ] || { echo "with_secret_service: the bus did not start" >&2; exit 1; }
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$tmp/bus.address")
export DBUS_SESSION_BUS_ADDRESS

secrets_call() {
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    "org.freedesktop.Secret.Service.$1" "${@:2}"
}

if [ "$mode" = unlocked ] || [ "$mode" = locked ]; then
  # The keyring's password is read from standard input; the login keyring is created with it.
  printf '%s' "pellora-test-keyring" >"$tmp/password"
  gnome-keyring-daemon --foreground --unlock --components=secrets <"$tmp/password" \
    >"$tmp/keyring.log" 2>&1 &
  keyring_pid=$!
  pids+=("$keyring_pid")
  ready=
  for _ in $(seq 250); do
    if secrets_call ReadAlias string:default 2>/dev/null | grep -q '/collection/login'; then
      ready=1
      break
    fi
    sleep 0.02
  done
  [ -n "$ready" ] || { echo "with_secret_service: gnome-keyring did not start" >&2; cat "$tmp/keyring.log" >&2; exit 1; }
  export PELLORA_TEST_KEYRING_PID=$keyring_pid

  if [ "$mode" = locked ]; then
    printf '%s' "tok_locked" | secret-tool store --label=device-token.dev.pellora.desktop \
      service dev.pellora.desktop username device-token
    secrets_call Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
  fi
fi

export PELLORA_TEST_SECRET_SERVICE=$mode
"$@"
