#!/usr/bin/env bash
# scrnpipe against ffmpeg's x11grab + libx264 on a private 1920x1080 Xvfb with
# a full-screen moving picture at 60 fps; then scrnpipe on an idle screen; then
# the latency of both from a change on screen to the access unit carrying it.
# Run by hand (not in CI): bench/video.sh [seconds]
seconds=${1:-20}
source "$(dirname "$0")/common.sh"

exec {dfd}< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xpid <&"$dfd"; pids+=("$xpid"); read -r num <&"$dfd"
export DISPLAY=":$num"

# measure NAME COMMAND...: runs COMMAND for $seconds s; prints frames, CPU
# seconds per frame, peak RSS and mean bitrate.
measure() {
  local name=$1; shift
  sleep "$seconds" | /usr/bin/time -f "%U %S %M" -o "$work/$name.time" "$@" >"$work/$name.h264" 2>/dev/null || true
  local frames bytes user sys rss
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$work/$name.h264")
  bytes=$(stat -c %s "$work/$name.h264")
  read -r user sys rss <"$work/$name.time"
  python3 - "$name" "$frames" "$bytes" "$user" "$sys" "$rss" "$seconds" <<'PY'
import sys
name, frames, size, user, sys_, rss, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), *map(float, sys.argv[4:7]), float(sys.argv[7])
cpu = user + sys_
print(f"{name}: {frames} frames ({frames/secs:.1f}/s), cpu {cpu:.2f} s = {cpu/frames*1000:.2f} ms/frame "
      f"({cpu/secs*100:.0f}% of a core), peak RSS {rss/1024:.0f} MiB, {size*8/secs/1e6:.2f} Mbit/s")
open(f"/tmp/bench-{name}.txt", "w").write(f"{frames} {cpu} {rss} {size}\n")
PY
}

sleep 300 | $b/testpic full 60 >/dev/null & pids+=("$!")
sleep 1
measure scrnpipe $b/scrnpipe 60
measure ffmpeg ffmpeg -nostdin -v error -t "$seconds" -f x11grab -framerate 60 -video_size 1920x1080 -i "$DISPLAY" -c:v libx264 \
  -preset ultrafast -tune zerolatency -pix_fmt yuv420p -b:v 6M -g 120 -bf 0 -f h264 -
python3 - <<'PY'
s = [float(x) for x in open('/tmp/bench-scrnpipe.txt').read().split()]
f = [float(x) for x in open('/tmp/bench-ffmpeg.txt').read().split()]
print(f"ratios scrnpipe/ffmpeg: cpu per frame {(s[1]/s[0])/(f[1]/f[0]):.2f}, frames {s[0]/f[0]:.2f}, "
      f"peak RSS {s[2]/f[2]:.2f}, bitrate {s[3]/f[3]:.2f}")
PY

kill "${pids[-1]}"; sleep 1
echo "idle screen:"
measure scrnpipe-idle $b/scrnpipe 60

echo "latency (screen flashes every 250 ms):"
sleep 300 | $b/testpic flash 250 >"$work/flash.log" & pids+=("$!")
sleep 0.5
sleep "$seconds" | python3 bench/latency.py video "$work/flash.log" -- $b/scrnpipe 60
kill "${pids[-1]}"; sleep 0.5
sleep 300 | $b/testpic flash 250 >"$work/flash2.log" & pids+=("$!")
sleep 0.5
sleep "$seconds" | python3 bench/latency.py video "$work/flash2.log" -- ffmpeg -nostdin -v error -t "$seconds" -f x11grab \
  -framerate 60 -video_size 1920x1080 -i "$DISPLAY" -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p \
  -b:v 6M -g 120 -bf 0 -x264-params aud=1 -flush_packets 1 -f h264 -
