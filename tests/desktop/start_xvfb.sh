# Sourced by the private-desktop scripts: start_xvfb SCREEN starts Xvfb on a free display,
# adds its process id to the caller's pids array and exports DISPLAY. Needs the caller's $tmp
# and fail.
#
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
