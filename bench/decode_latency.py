#!/usr/bin/env python3
"""Decode-side latency of a client reading scrnpipe's stream live.

Feeds the access units of a recorded stream to a decoder's standard input at
60 a second, and times, for each unit, its write against the moment the
decoder's standard output holds the whole picture it decodes to (raw 8-bit
grey, width x height bytes a picture). Prints median and p95.

Usage: bench/decode_latency.py STREAM.h264 WIDTH HEIGHT -- DECODER ARGS...
"""
import os, statistics, subprocess, sys, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'scripts'))
from demo_host import delimiters

path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
cmd = sys.argv[sys.argv.index("--") + 1:]
data = open(path, "rb").read()
starts = delimiters(data, b"\x00\x00\x00\x01\x09\xf0")
units = [data[s:e] for s, e in zip(starts, starts[1:] + [len(data)])]

proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
sent, got = [], []
frame = width * height

def read():
    have = 0
    while True:
        chunk = proc.stdout.read1(1 << 20)
        if not chunk:
            return
        have += len(chunk)
        while have >= frame:
            have -= frame
            got.append(time.monotonic())

reader = threading.Thread(target=read)
reader.start()
t0 = time.monotonic()
for i, u in enumerate(units):
    delay = t0 + i / 60 - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    sent.append(time.monotonic())
    proc.stdin.write(u)
    proc.stdin.flush()
time.sleep(1)
proc.stdin.close()
reader.join()
proc.wait()
# The last unit is complete only when the stream ends; leave it out.
lat = [(g - s) * 1000 for s, g in zip(sent[:-1], got)]
lat.sort()
print(f"{len(got)} of {len(units)} pictures; latency median {statistics.median(lat):.1f} ms, "
      f"p95 {lat[int(len(lat) * 0.95)]:.1f} ms")
