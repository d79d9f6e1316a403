#!/bin/sh
# Runs inside xvfb-run: starts the input probe, finds its dialog, types at
# the end of the text it shows and presses Enter, once. Every wait is bounded.
# $1 probe, $2 file for the probe's output.
probe=$1; out=$2
# The dialog toolkit's built-in input method, which takes ctrl+shift+u and a code.
export SDL_AUDIODRIVER=dummy BRIVANE_SCREEN=240x320 GTK_IM_MODULE=gtk-im-context-simple
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
timeout 90 "$probe" >"$out" 2>&1 & pid=$!
# The dialog program loads a whole toolkit: on a machine busy with the rest
# of the suite its window can take tens of seconds to appear.
wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^My Dialog$' | head -n1)
[ -n "$wid" ] || { echo "dialog not found"; kill $pid; wait $pid; exit 3; }
# Keys typed before the server has handed the focus over go nowhere: hand it
# over until the server says the dialog has it.
end=$(($(date +%s) + 30))
until [ "$(xdotool getwindowfocus)" = "$wid" ]; do
    [ "$(date +%s)" -lt "$end" ] || { echo "dialog never got the focus"; kill $pid; wait $pid; exit 3; }
    timeout 10 xdotool windowfocus --sync "$wid"
    sleep 0.1
done
# xdotool types a character missing from the keyboard map by binding it to a
# spare key for the moment of the stroke; a dialog slow to reread the map reads
# the key as nothing or as the next character.  Enter the characters by their
# code instead, with keys the map already has.
timeout 10 xdotool key End ctrl+shift+u 4 e 0 b space ctrl+shift+u 8 f 7 d space Return
wait $pid; rc=$?
[ $rc -eq 0 ] || echo "probe exited with $rc"
exit $rc
