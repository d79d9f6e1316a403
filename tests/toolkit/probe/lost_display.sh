#!/bin/sh
# Kills the X server under a probe that repaints all the time, at many
# moments of its painting: for each delay, an X server of its own and the
# probe on it; once the probe listens and its window answers, the server is
# killed after the delay. Exits 0 when every time the probe ended by itself
# with 0, in order, and removed its socket.  $1 probe, $2 runtime dir.
probe=$1; dir=$2
export XDG_RUNTIME_DIR=$dir SDL_AUDIODRIVER=dummy BRIVANE_SCREEN=240x320 BRIVANE_PROBE_REPAINT=1
# Libraries SDL loads for X11 keep memory the leak checker cannot name.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
sock=$dir/brivane/BRIVANE_EMBED_WINDOW
round=0
for delay in 0 0.01 0.03 0.07 0.15 0.3; do
  round=$((round+1))
  rm -f "$dir/display"
  # The server writes its display number when it is ready for clients.
  Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" & xpid=$!
  i=0
  while [ ! -s "$dir/display" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
  [ -s "$dir/display" ] || { echo "X server did not start:"; cat "$dir/xvfb.log"; kill $xpid; exit 2; }
  export DISPLAY=:$(cat "$dir/display")
  timeout -k 5 60 "$probe" >"$dir/probe.out" 2>&1 & pid=$!
  i=0
  while [ ! -S "$sock" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
  [ -S "$sock" ] || { echo "probe did not listen"; kill $pid $xpid; exit 3; }
  # The window is up once a second start finds the first and has it raised.
  "$probe" >/dev/null || { echo "probe did not answer"; kill $pid $xpid; exit 3; }
  sleep "$delay"
  kill -9 $xpid
  wait $pid; rc=$?
  wait $xpid 2>/dev/null
  cat "$dir/probe.out"
  echo "round $round (after ${delay}s): probe exited with $rc"
  [ $rc -eq 0 ] || exit $rc
  grep -q "shut down in order" "$dir/probe.out" || { echo "no orderly shut-down"; exit 4; }
  [ -e "$sock" ] && { echo "socket left behind"; exit 5; }
done
echo "every round ended in order"
exit 0
