#!/usr/bin/env python3
"""Latency from a change on screen or in sound to the unit of output that
carries it.

    latency.py video EVENTS -- COMMAND...   H.264 Annex-B with access unit delimiters
    latency.py audio EVENTS -- COMMAND...   ADTS
    latency.py pcm EVENTS -- COMMAND...     raw s16le stereo at 48000 Hz, in blocks of 1024
                                            frames (a baseline: pacat --record)
    latency.py gray EVENTS -- COMMAND...    raw 8-bit grey pictures of 32x18 (a baseline: the
                                            pictures as a consumer gets them, before any encoder)

COMMAND's standard output is read as it arrives; every read is stamped with
CLOCK_MONOTONIC. EVENTS is a file of lines "<kind> <level> <ns>" written by
the stimulus (testpic flash, or tone.py) with the same clock: the moment the
change was made. The stream is then decoded with ffmpeg, and for each event
the first unit whose decoded content shows the new level is found; its
arrival time less the event time is that event's latency (for pictures,
which turn black and white in turn, the n-th turn in the output is taken
for the n-th change, however far behind the client runs). COMMAND runs until
its standard input (this script's) ends. LATENCY_CROP=W:H:X:Y looks only at
that rectangle of each picture (a small change); LATENCY_EACH=1 also prints
every event's latency in order.
"""
import os, statistics, subprocess, sys, time

def main():
    kind, events_path = sys.argv[1], sys.argv[2]
    cmd = sys.argv[sys.argv.index('--') + 1:]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    data = bytearray()
    stamps = []  # (offset of the end of this read, ns)
    while True:
        chunk = os.read(proc.stdout.fileno(), 1 << 20)
        if not chunk:
            break
        data += chunk
        stamps.append((len(data), time.monotonic_ns()))
    proc.wait()

    # Unit boundaries: access unit delimiters, or ADTS frame lengths.
    starts = []
    if kind == 'video':
        aud = b'\x00\x00\x00\x01\x09'  # a delimiter, whatever picture types it names
        at = data.find(aud)
        while at >= 0:
            starts.append(at)
            at = data.find(aud, at + 1)
    elif kind == 'pcm':
        starts = list(range(0, len(data) - 4095, 4096))
    elif kind == 'gray':
        starts = list(range(0, len(data) - 575, 576))
    else:
        at = 0
        while at + 7 <= len(data):
            starts.append(at)
            at += ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
    ends = [s + 4096 for s in starts] if kind == 'pcm' else [s + 576 for s in starts] if kind == 'gray' \
        else starts[1:] + [len(data)]
    arrival, i = [], 0
    for end in ends:  # a unit has arrived with the read that holds its last byte
        while stamps[i][0] < end:
            i += 1
        arrival.append(stamps[i][1])

    # Decoded level per unit: mean luma of a frame, or peak of 1024 samples.
    if kind == 'gray':
        levels = [sum(data[k:k + 576]) / 576 for k in starts]
        high = lambda v: v > 128
    elif kind == 'video':
        crop = os.environ.get('LATENCY_CROP')
        graph = ('crop=%s,' % crop if crop else '') + 'scale=32:18'
        raw = subprocess.run(['ffmpeg', '-v', 'error', '-f', 'h264', '-i', '-', '-vf', graph,
                              '-pix_fmt', 'gray', '-f', 'rawvideo', '-'], input=bytes(data),
                             capture_output=True).stdout
        n = 32 * 18
        levels = [sum(raw[k:k + n]) / n for k in range(0, len(raw), n)]
        high = lambda v: v > 128
    else:
        if kind == 'pcm':
            raw = bytes(data[:len(data) // 4 * 4])
            samples = memoryview(raw).cast('h')[::2]
        else:
            raw = subprocess.run(['ffmpeg', '-v', 'error', '-f', 'aac', '-i', '-', '-ac', '1', '-f', 's16le', '-'],
                                 input=bytes(data), capture_output=True).stdout
            samples = memoryview(raw).cast('h')
        levels = [max((abs(x) for x in samples[k:k + 1024]), default=0) for k in range(0, len(samples), 1024)]
        high = lambda v: v > 3000

    events = []
    for line in open(events_path):
        parts = line.split()
        # For sound only onsets count: the end of a tone is no new sound.
        if len(parts) == 3 and (kind in ('video', 'gray') or parts[1] == '1'):
            events.append((int(parts[1]), int(parts[2])))
    # Changes made before the first unit came were made while the command was
    # still starting: they measure its start, not its latency.
    events = [(level, t) for level, t in events if arrival and t >= arrival[0]]
    latencies = []
    n = min(len(levels), len(arrival))
    if kind in ('video', 'gray'):
        # Pictures turn black and white in turn: the turns in what came out
        # show the changes one by one, in order, however many units behind
        # the client runs (matching a change to the next picture of its
        # level would take a client two changes behind for one that is not
        # behind). Which change the first turn shows: the latest that all
        # turns can show (each of its level, none before its change).
        turns = [u for u in range(1, n) if high(levels[u]) != high(levels[u - 1])]
        changes = [(int(p[1]), int(p[2])) for p in (l.split() for l in open(events_path)) if len(p) == 3]
        best = None
        for first in range(len(changes)):
            pairs = list(zip(changes[first:], turns))
            if pairs and all(high(levels[u]) == bool(lv) and arrival[u] >= t for (lv, t), u in pairs):
                best = pairs
        events = [e for e, _ in best] if best else events
        latencies = [(arrival[u] - t) / 1e6 for (_, t), u in best or []]
    else:
        for level, t in events:
            for u in range(n):
                if arrival[u] >= t and high(levels[u]) == bool(level):
                    latencies.append((arrival[u] - t) / 1e6)
                    break
    if not latencies:
        print('no event matched')
        return 1
    if os.environ.get('LATENCY_EACH'):
        print('each, in order: ' + ' '.join('%.1f' % ms for ms in latencies))
    latencies.sort()
    p95 = latencies[min(len(latencies) - 1, int(round(0.95 * (len(latencies) - 1))))]
    print(f'{kind} latency over {len(latencies)} of {len(events)} events: '
          f'median {statistics.median(latencies):.1f} ms, p95 {p95:.1f} ms, '
          f'min {latencies[0]:.1f} ms, max {latencies[-1]:.1f} ms')
    return 0

sys.exit(main())
