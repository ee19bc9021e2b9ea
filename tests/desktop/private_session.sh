# Sourced by the scripts that run a command in a private session (with_desktop.sh beside this
# file, tests/store_token/with_secret_service.sh): a temporary folder holding HOME and the XDG
# folders, removed at the end with every process started here, and the pieces of a session.
#
#   session_begin NAME     the folder ($tmp), the XDG variables, the clean-up on exit
#   wait_for COMMAND...    waits up to ten seconds for the command to succeed
#   fail TEXT              says what failed, shows the logs in $tmp, exits 1
#   start_xvfb SCREEN      a display of its own (SCREEN as Xvfb takes it); exports DISPLAY
#   start_bus [DIR]        a session bus, starting services from DIR only; exports its address
#   start_login_keyring    gnome-keyring with an unlocked login keyring; exports
#                          PELLORA_TEST_KEYRING_PID
#   as_test_user SCRIPT ARGS...   run as root: runs the script again as the unprivileged user
#                          pellora-test (created when missing) and never returns; otherwise
#                          returns at once (the Wayland desktops refuse to run as root)
#   check_readable NAME FILE...   exits 1 when this user cannot read one of the files
# A process started by the caller is added to the pids array, to be stopped at the end.

test_user=pellora-test

as_test_user() {
  local script=$1
  shift
  [ "$(id -u)" = 0 ] || return 0
  if ! id -u "$test_user" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
      "$test_user" 2>/dev/null || id -u "$test_user" >/dev/null 2>&1 ||
      { echo "$(basename "$script" .sh): cannot create the user $test_user" >&2; exit 1; }
  fi
  # The temporary folder must be one the user can write to.
  if [ -n "${TMPDIR:-}" ] && ! setpriv --reuid="$test_user" --regid="$test_user" --clear-groups \
      test -w "$TMPDIR" 2>/dev/null; then
    export TMPDIR=/tmp
  fi
  # The whole environment goes along (the tests' variables included); only the identity changes.
  exec setpriv --reuid="$test_user" --regid="$test_user" --clear-groups -- \
    /usr/bin/env bash "$script" "$@"
}

# What the command runs must be readable here (a build folder of another user's may not be).
check_readable() {
  local name=$1 file
  shift
  for file in "$@"; do
    if [ -e "$file" ] && ! [ -r "$file" ]; then
      echo "$name: $(id -un) cannot read $file" >&2
      exit 1
    fi
  done
}

session_begin() {
  session_name=$1
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellora-$session_name.XXXXXX")
  pids=()
  trap session_end EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run XDG_DATA_HOME=$tmp/data \
    XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache
  mkdir -p -m 700 "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
}

session_end() {
  local i pid watchdog _
  # Last started, first stopped: the session's services before their bus, the bus before
  # the display.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -CONT "$pid" 2>/dev/null || true  # a test may have left it stopped
    kill "$pid" 2>/dev/null || true
    # A service that does not end on SIGTERM within five seconds is killed.
    (sleep 5 && kill -KILL "$pid" 2>/dev/null) &
    watchdog=$!
    wait "$pid" 2>/dev/null || true
    kill "$watchdog" 2>/dev/null || true
    wait "$watchdog" 2>/dev/null || true
  done
  # A web process of the command may still be writing its caches as it goes.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$tmp" 2>/dev/null && return 0
    sleep 0.1
  done
  rm -rf "$tmp" || true
}

fail() {
  echo "$session_name: $1" >&2
  local log
  for log in "$tmp"/*.log; do [ -s "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }; done
  exit 1
}

wait_for() {
  local _
  for _ in $(seq 500); do
    if "$@"; then return 0; fi
    sleep 0.02
  done
  return 1
}

# Display numbers are shared by every test running at once. Letting Xvfb scan upward from 0
# hands a test the number another test's server gave up an instant before, and that server's
# exit can still remove the socket file the new one just made, leaving a display nobody can
# open. So each try starts at a random number, and a display only counts once a client has
# opened it. The server never resets: a reset as the last client leaves (a probe such as
# xprop) refuses the next client that connects meanwhile, the window manager as it starts.
start_xvfb() {
  local screen=$1 attempt number pid _
  for attempt in 1 2 3 4 5 6 7 8; do
    number=$((200 + RANDOM % 3800))
    : >"$tmp/display"
    Xvfb ":$number" -noreset -displayfd 4 -screen 0 "$screen" -nolisten tcp 4>"$tmp/display" \
      2>>"$tmp/xvfb.log" &
    pid=$!
    for _ in $(seq 500); do
      if [ -s "$tmp/display" ] || ! kill -0 "$pid" 2>/dev/null; then break; fi
      sleep 0.02
    done
    if [ -s "$tmp/display" ] && DISPLAY=":$number" xdpyinfo >/dev/null 2>&1; then
      pids+=("$pid")
      export DISPLAY=":$number"
      return 0
    fi
    echo "start_xvfb: display :$number failed on try $attempt" >>"$tmp/xvfb.log"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  fail "Xvfb did not start"
}

start_bus() {
  local service_dir=
  [ $# -gt 0 ] && service_dir="<servicedir>$1</servicedir>"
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
  dbus-daemon --config-file="$tmp/bus.conf" --nofork --print-address=3 3>"$tmp/bus.address" \
    2>"$tmp/bus.log" &
  pids+=($!)
  wait_for test -s "$tmp/bus.address" || fail "the bus did not start"
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$tmp/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
}

secrets_call() {
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    "org.freedesktop.Secret.Service.$1" "${@:2}"
}

start_login_keyring() {
  # The password is read from standard input; the login keyring is created with it.
  printf '%s' "pellora-test-keyring" >"$tmp/password"
  gnome-keyring-daemon --foreground --unlock --components=secrets <"$tmp/password" \
    >"$tmp/keyring.log" 2>&1 &
  pids+=($!)
  export PELLORA_TEST_KEYRING_PID=$!
  has_login_keyring() { secrets_call ReadAlias string:default 2>/dev/null | grep -q '/collection/login'; }
  wait_for has_login_keyring || fail "gnome-keyring did not start"
}

has_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# The test desktop's services beside this script, each started on the session bus and waited for.
desktop_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

start_notify_daemon() {
  export PELLORA_TEST_NOTIFY_LOG=$tmp/notify-calls.log
  /usr/bin/python3 -m dbusmock --template notification_daemon -l "$PELLORA_TEST_NOTIFY_LOG" \
    >"$tmp/notify.log" 2>&1 &
  pids+=($!)
  wait_for has_name org.freedesktop.Notifications || fail "the notification daemon did not start"
}

start_test_panel() {
  export PELLORA_TEST_PANEL_LOG=$tmp/panel-events.log
  /usr/bin/python3 "$desktop_dir/sni_watcher.py" --log "$PELLORA_TEST_PANEL_LOG" \
    >"$tmp/panel.log" 2>&1 &
  pids+=($!)
  wait_for has_name org.kde.StatusNotifierWatcher || fail "the test panel did not start"
}

# start_test_portal [--no-shortcuts]
# The portal finds first in its PATH an xdg-open that only records its arguments, one line a
# run, in PELLORA_TEST_XDG_OPEN_LOG (what the portal's KDE mode opens).
start_test_portal() {
  export PELLORA_TEST_PORTAL_LOG=$tmp/portal-calls.log
  export PELLORA_TEST_XDG_OPEN_LOG=$tmp/xdg-open.log
  mkdir -p "$tmp/portal-bin"
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\n' "$PELLORA_TEST_XDG_OPEN_LOG" \
    >"$tmp/portal-bin/xdg-open"
  chmod +x "$tmp/portal-bin/xdg-open"
  PATH="$tmp/portal-bin:$PATH" \
    /usr/bin/python3 "$desktop_dir/test_portal.py" --log "$PELLORA_TEST_PORTAL_LOG" "$@" \
    >"$tmp/portal.log" 2>&1 &
  pids+=($!)
  wait_for has_name org.freedesktop.portal.Desktop || fail "the test portal did not start"
}
