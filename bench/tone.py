#!/usr/bin/env python3
"""Plays silence with 200 ms bursts of a 1 kHz tone every second into the
default output through pacat, paced in 5 ms blocks, for SECONDS seconds.
Writes "tone <1|0> <CLOCK_MONOTONIC ns>" to EVENTS when a burst starts or
ends (the moment its first block is handed to pacat).

    tone.py EVENTS SECONDS
"""
import math, struct, subprocess, sys, time

events, seconds = open(sys.argv[1], 'w'), float(sys.argv[2])
rate, block = 48000, 240
player = subprocess.Popen(['pacat', '--playback', '--raw', '--format=s16le', '--rate=48000', '--channels=2',
                           '--latency-msec=10'], stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
silence = b'\x00' * (block * 4)
start = time.monotonic()
sent, on = 0, False
while sent < seconds * rate:
    burst = (sent % rate) < rate // 5 and sent >= rate  # from the second second on
    if burst != on:
        on = burst
        events.write(f'tone {int(on)} {time.monotonic_ns()}\n')
        events.flush()
    if on:
        frames = b''.join(struct.pack('<hh', v, v) for v in
                          (int(16000 * math.sin(2 * math.pi * 1000 * (sent + i) / rate)) for i in range(block)))
    else:
        frames = silence
    player.stdin.write(frames)
    player.stdin.flush()
    sent += block
    ahead = start + sent / rate - time.monotonic()
    if ahead > 0:
        time.sleep(ahead)
player.stdin.close()
player.wait()
