#!/usr/bin/env bash
# sndpipe against ffmpeg's pulse input + native AAC encoder on a private
# PulseAudio with a null output playing a tone; then the latency from a tone's
# onset to the ADTS frame that carries it.
# Run by hand (not in CI): bench/audio.sh [seconds]
seconds=${1:-30}
source "$(dirname "$0")/common.sh"

start_pulse

measure() {  # NAME COMMAND...
  local name=$1; shift
  sleep "$seconds" | /usr/bin/time -f "%U %S %M" -o "$work/$name.time" "$@" >"$work/$name.aac" 2>/dev/null || true
  local user sys rss bytes
  read -r user sys rss <"$work/$name.time"
  bytes=$(stat -c %s "$work/$name.aac")
  python3 -c "
u,s,r,b,t=$user,$sys,$rss,$bytes,$seconds
print(f'$name: cpu {u+s:.2f} s ({(u+s)/t*100:.1f}% of a core), peak RSS {r/1024:.1f} MiB, {b*8/t/1000:.0f} kbit/s')
open('/tmp/bench-$name.txt','w').write(f'{u+s} {r}\n')"
}

ffmpeg -v quiet -nostdin -re -f lavfi -i "sine=frequency=440:sample_rate=48000" -ac 2 -buffer_duration 20 \
  -f pulse default & pids+=("$!")
sleep 1
measure sndpipe $b/sndpipe
# ffmpeg as anyone would run it, and with 20 ms fragments (its latency then
# comes near ours).
measure ffmpeg-aac ffmpeg -nostdin -v error -t "$seconds" -f pulse -i null.monitor -c:a aac -b:a 96k -f adts -
measure ffmpeg-aac-20ms ffmpeg -nostdin -v error -t "$seconds" -f pulse -fragment_size 3840 -i null.monitor -c:a aac \
  -b:a 96k -f adts -
python3 -c "
s=[float(x) for x in open('/tmp/bench-sndpipe.txt').read().split()]
f=[float(x) for x in open('/tmp/bench-ffmpeg-aac.txt').read().split()]
g=[float(x) for x in open('/tmp/bench-ffmpeg-aac-20ms.txt').read().split()]
print(f'ratios sndpipe/ffmpeg: cpu {s[0]/f[0]:.2f} (20 ms fragments: {s[0]/g[0]:.2f}), peak RSS {s[1]/f[1]:.2f}')"
kill "${pids[-1]}"; sleep 0.5

echo "latency (200 ms tone bursts every second), sndpipe and, at the same time on the same tones, a raw"
echo "recorder (pacat, 20 ms fragments) as the baseline of the stimulus's own path:"
python3 bench/tone.py "$work/tone.log" "$((seconds + 2))" & pids+=("$!")
sleep 0.5
python3 bench/latency.py pcm "$work/tone.log" -- timeout "$seconds" pacat --record -d null.monitor --raw \
  --format=s16le --rate=48000 --channels=2 --latency-msec=20 >"$work/baseline.txt" &
baseline=$!
sleep "$seconds" | python3 bench/latency.py audio "$work/tone.log" -- $b/sndpipe
wait "$baseline" || true
cat "$work/baseline.txt"
