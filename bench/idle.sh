#!/usr/bin/env bash
# scrnpipe's cost on an idle display with the cursor shown, once started: a
# 5 s and a 65 s run on an idle 1920x1080 Xvfb, the difference of their CPU
# over the 60 s between them. Run by hand: bench/idle.sh
source "$(dirname "$0")/common.sh"
exec {dfd}< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xpid <&"$dfd"; pids+=("$xpid"); read -r num <&"$dfd"
export DISPLAY=":$num"
run() {  # seconds
  sleep "$1" | /usr/bin/time -f "%U %S" -o "$work/t" $b/scrnpipe 60 >/dev/null 2>&1 || true
  awk '{ print $1 + $2 }' "$work/t"
}
short=$(run 5)
long=$(run 65)
awk -v s="$short" -v l="$long" \
  'BEGIN { printf "idle: %.3f s CPU in 5 s, %.3f s in 65 s: %.2f%% of a core once started\n", s, l, (l - s) / 60 * 100 }'
