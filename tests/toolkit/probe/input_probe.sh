#!/bin/sh
# Runs inside xvfb-run: starts the input probe, finds its dialog, types at
# the end of the text it shows and presses Enter, once. Every wait is bounded.
# $1 probe, $2 file for the probe's output.
probe=$1; out=$2
export SDL_AUDIODRIVER=dummy BRIVANE_SCREEN=240x320
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
timeout 90 "$probe" >"$out" 2>&1 & pid=$!
# The dialog program loads a whole toolkit: on a machine busy with the rest
# of the suite its window can take tens of seconds to appear.
wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^My Dialog$' | head -n1)
[ -n "$wid" ] || { echo "dialog not found"; kill $pid; wait $pid; exit 3; }
timeout 10 xdotool windowfocus --sync "$wid" || true
# Keys typed before the server has handed the focus over go nowhere.
sleep 0.5
timeout 10 xdotool key --delay 80 End
timeout 10 xdotool type --delay 80 '下载'
timeout 10 xdotool key --delay 80 Return
wait $pid; rc=$?
[ $rc -eq 0 ] || echo "probe exited with $rc"
exit $rc
