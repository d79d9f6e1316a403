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
fail() { echo "$2"; kill $pid; wait $pid; exit $1; }
# Waits up to $2 seconds until the probe reports the state $1, running $3
# (if given) between two looks.
wait_state() {
    end=$(($(date +%s) + $2))
    while [ "$("$probe" --state)" != "$1" ]; do
        [ "$(date +%s)" -lt "$end" ] || return 1
        ${3:-true}
        sleep 0.1
    done
}
# Each hand-over of the focus restarts the probe's own wait for it: hand it
# over only while the server has it elsewhere.
give_focus() {
    [ "$(xdotool getwindowfocus)" = "$wid" ] || timeout 10 xdotool windowfocus --sync "$wid"
}
"$probe" & pid=$!
i=0
while [ ! -S "$sock" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
[ -S "$sock" ] || fail 2 "probe did not listen"
wid=$(timeout 60 xdotool search --sync --onlyvisible --class BRIVANE_EMBED_WINDOW | head -n1)
[ -n "$wid" ] || fail 3 "window not found"
# Keys typed before the probe has the keyboard focus go nowhere.
wait_state "focus=1 keyboard=1" 30 give_focus || fail 3 "probe never got the keyboard focus: $("$probe" --state)"
# One key at a time, each handled before the next is sent.
timeout 10 xdotool key Tab
wait_state "focus=2 keyboard=1" 30 || fail 7 "first Tab not handled: $("$probe" --state)"
timeout 10 xdotool key Tab
wait_state "focus=3 keyboard=1" 30 || fail 7 "second Tab not handled: $("$probe" --state)"
"$probe" --send hello || fail 4 "frame not acknowledged"
"$probe" || fail 5 "second start did not find the first"
"$probe" --dump "$png" || fail 6 "dump failed"
wait $pid; rc=$?
[ $rc -eq 0 ] || echo "probe exited with $rc"
exit $rc
