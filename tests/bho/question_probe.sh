#!/bin/sh
# Runs inside xvfb-run: feeds one navigation question to the host, waits for
# its dialog, photographs the screen once the dialog shows, then answers No
# with Escape. Every wait is bounded.
# $1 host, $2 file with the question's frame, $3 picture, $4 file for the answer.
host=$1; frame=$2; png=$3; out=$4
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
timeout 90 "$host" <"$frame" >"$out" 2>"$out.err" & pid=$!
wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^提示：$' | head -n1)
[ -n "$wid" ] || { echo "dialog not found"; kill $pid; wait $pid; exit 3; }
# The window is mapped before it is drawn: photograph until the picture
# holds more than the empty screen's one or two colours.
end=$(($(date +%s) + 30))
while :; do
    import -window root "$png" 2>/dev/null
    [ "$(identify -format %k "$png" 2>/dev/null || echo 0)" -gt 16 ] && break
    [ "$(date +%s)" -lt "$end" ] || { echo "dialog never drawn"; kill $pid; wait $pid; exit 3; }
    sleep 0.2
done
end=$(($(date +%s) + 30))
until [ "$(xdotool getwindowfocus)" = "$wid" ]; do
    [ "$(date +%s)" -lt "$end" ] || { echo "dialog never got the focus"; kill $pid; wait $pid; exit 3; }
    timeout 10 xdotool windowfocus --sync "$wid"
    sleep 0.1
done
timeout 10 xdotool key Escape
wait $pid; rc=$?
[ $rc -eq 0 ] || { echo "host exited with $rc"; cat "$out.err"; }
exit $rc
