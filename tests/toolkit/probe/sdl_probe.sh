#!/bin/sh
# Runs inside xvfb-run: starts the probe, types Tab twice with xdotool, sends a
# frame over the socket, checks that a second start finds the first, and has
# the probe write its back buffer to $2.  $1 probe, $2 PNG, $3 runtime dir.
probe=$1; png=$2
export XDG_RUNTIME_DIR=$3 SDL_AUDIODRIVER=dummy BRIVANE_SCREEN=240x320
# Libraries SDL loads and unloads for X11 keep memory the leak checker cannot
# name; our own leaks are checked by the null-host tests.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
sock=$3/brivane/BRIVANE_EMBED_WINDOW
"$probe" & pid=$!
i=0
while [ ! -S "$sock" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
[ -S "$sock" ] || { echo "probe did not listen"; kill $pid; exit 2; }
wid=$(timeout 10 xdotool search --sync --class BRIVANE_EMBED_WINDOW | head -n1)
[ -n "$wid" ] || { echo "window not found"; kill $pid; exit 3; }
timeout 10 xdotool windowfocus --sync "$wid" || true
# On a loaded machine the window manager-less server takes a while to hand
# the focus over; keys typed before that go nowhere.
sleep 1
timeout 10 xdotool key --delay 80 Tab Tab
sleep 0.3
"$probe" --send hello || { echo "frame not acknowledged"; kill $pid; exit 4; }
"$probe" || { echo "second start did not find the first"; kill $pid; exit 5; }
sleep 0.5
"$probe" --dump "$png" || { echo "dump failed"; kill $pid; exit 6; }
wait $pid; rc=$?
[ $rc -eq 0 ] || echo "probe exited with $rc"
exit $rc
