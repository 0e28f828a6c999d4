#!/usr/bin/env bash
# How soon after launch the first bytes come: sndpipe against parec (a plain
# PulseAudio recorder, 20 ms fragments), alternating, on a private PulseAudio
# whose null output plays a tone. Run by hand: bench/first_frame.sh [launches]
source "$(dirname "$0")/common.sh"
start_pulse
ffmpeg -v quiet -nostdin -re -f lavfi -i "sine=frequency=440:sample_rate=48000" -ac 2 -buffer_duration 20 \
  -f pulse default & pids+=("$!")
sleep 2
python3 - "${1:-10}" "$b/sndpipe" <<'PY'
import select, statistics, subprocess, sys, time
def first(cmd):
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ready = select.select([p.stdout], [], [], 5)[0]
    t = (time.monotonic() - t0) * 1000 if ready else float("nan")
    p.kill()
    p.wait()
    return t
tools = {"sndpipe": [sys.argv[2]],
         "parec": ["parec", "--latency-msec=20", "--format=float32le", "--rate=48000", "--channels=2", "-d", "null.monitor"]}
got = {name: [] for name in tools}
for _ in range(int(sys.argv[1])):
    for name, cmd in tools.items():
        got[name].append(first(cmd))
for name, ts in got.items():
    print(f"{name}: first bytes after median {statistics.median(ts):.1f} ms (min {min(ts):.1f}, max {max(ts):.1f})")
PY
