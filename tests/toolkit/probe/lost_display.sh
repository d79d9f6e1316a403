#!/bin/sh
# Starts an X server of its own and the probe on it, waits until the probe
# listens, then kills the X server under it. Exits 0 when the probe ends by
# itself with 0 and has removed its socket.  $1 probe, $2 runtime dir.
probe=$1; dir=$2
export XDG_RUNTIME_DIR=$dir SDL_AUDIODRIVER=dummy BRIVANE_SCREEN=240x320
# Libraries SDL loads for X11 keep memory the leak checker cannot name.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
sock=$dir/brivane/BRIVANE_EMBED_WINDOW
# The server writes its display number when it is ready for clients.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" & xpid=$!
i=0
while [ ! -s "$dir/display" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
[ -s "$dir/display" ] || { echo "X server did not start"; kill $xpid; exit 2; }
export DISPLAY=:$(cat "$dir/display")
timeout -k 5 60 "$probe" & pid=$!
i=0
while [ ! -S "$sock" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
[ -S "$sock" ] || { echo "probe did not listen"; kill $pid $xpid; exit 3; }
# The window is up once a second start finds the first and has it raised;
# a first that listens but is still opening its window refuses, so ask until
# it takes the request (bounded). Killing the server before that would test
# the toolkit's start-up, not the loss of a running window's display.
i=0
until "$probe" >/dev/null; do
    i=$((i+1))
    [ $i -lt 300 ] || { echo "probe did not answer"; kill $pid $xpid; exit 3; }
    sleep 0.1
done
kill -9 $xpid
wait $pid; rc=$?
wait $xpid 2>/dev/null
echo "probe exited with $rc"
[ -e "$sock" ] && { echo "socket left behind"; exit 5; }
exit $rc
