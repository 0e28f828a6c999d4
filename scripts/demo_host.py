#!/usr/bin/env python3
"""A host of both tools: runs scrnpipe and sndpipe side by side for a while,
gives every access unit and every ADTS frame its time as it arrives, and
writes both streams on one timeline into an FLV file (ffmpeg then copies it
into MP4).

    demo_host.py SECONDS OUT.flv OUT.h264 OUT.aac -- SCRNPIPE... -- SNDPIPE...

(the two streams also as they came, in OUT.h264 and OUT.aac; each tool's
standard error goes to ours). SECONDS count from the first sound that
comes (or from 10 s after the start, when none has come by then), since a
fresh sound output can take a second or more before its monitor delivers
any. SECONDS may instead be UNITS:FRAMES: the tools then run until that
many access units and ADTS frames have come (at most 30 s).

Times, on CLOCK_MONOTONIC:
- a picture: the arrival of its unit less the screen tool's own latency
  (VIDEO_LATENCY_MS below, measured with bench/demo_sync.py); strictly
  increasing, whatever two units arrive in one read.
- sound: frames are 1024 samples each, back to back, so the n-th frame's
  time is the stream's start plus n frames. The start is the earliest of
  (arrival of frame n - n frames) over the frames seen (a frame can come
  late, never early), less the sound tool's own latency (AUDIO_LATENCY_MS).
The file begins where both streams have: when the first sound comes, the
host asks the screen tool for a key frame ("k"), the video begins at the
first key frame not earlier than the sound, and sound before that picture
is left out. Neither stream then leads the other at the start by more than
a frame of sound, whichever tool was quicker to start.
"""
import os, struct, subprocess, sys, threading, time

# What each tool adds between the moment something is seen or played and
# the arrival of the unit that carries it (medians, bench/demo_sync.py).
VIDEO_LATENCY_MS = float(os.environ.get('DEMO_VIDEO_LATENCY_MS', 8))
AUDIO_LATENCY_MS = float(os.environ.get('DEMO_AUDIO_LATENCY_MS', 64))
# How long the seconds of a timed run wait for the first sound before they
# are counted anyway.
FIRST_SOUND_WAIT_S = 10
SAMPLE_RATE = 48000
FRAME_SAMPLES = 1024


def read_stamped(proc, out, arrived, first=None):
    """Every read of `proc`'s standard output as (bytes, arrival ns), each
    and the end told to `arrived`; calls `first` once, after the first read."""
    while chunk := os.read(proc.stdout.fileno(), 1 << 20):
        with arrived:
            out.append((chunk, time.monotonic_ns()))
            arrived.notify_all()
        if first:
            first()
            first = None
    with arrived:
        out.append((b'', None))  # the end
        arrived.notify_all()


def ask_key_frame(proc):
    try:
        proc.stdin.write(b'k\n')
        proc.stdin.flush()
    except (BrokenPipeError, ValueError):
        pass  # it has ended; what it wrote is what there is


def delimiters(data, aud=b'\x00\x00\x00\x01\x09'):
    """Where each access unit delimiter of an Annex-B stream starts."""
    starts, at = [], data.find(aud)
    while at >= 0:
        starts.append(at)
        at = data.find(aud, at + 1)
    return starts


def access_units(reads):
    """Annex-B access units (split at their delimiters) with the arrival of
    the read that held each unit's last byte."""
    data, ends = bytearray(), []
    for chunk, t in reads:
        data += chunk
        ends.append((len(data), t))
    starts = delimiters(data)
    units, i = [], 0
    for k, s in enumerate(starts):
        e = starts[k + 1] if k + 1 < len(starts) else len(data)
        while ends[i][0] < e:
            i += 1
        units.append((bytes(data[s:e]), ends[i][1]))
    return units


def adts_frames(reads):
    data, ends = bytearray(), []
    for chunk, t in reads:
        data += chunk
        ends.append((len(data), t))
    frames, at, i = [], 0, 0
    while at + 7 <= len(data):
        n = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        if n < 7 or at + n > len(data):
            break
        while ends[i][0] < at + n:
            i += 1
        frames.append((bytes(data[at:at + n]), ends[i][1]))
        at += n
    return frames


def nal_units(unit):
    """The NAL units of an Annex-B access unit, without start codes."""
    out, i = [], 0
    starts = []
    while True:
        j = unit.find(b'\x00\x00\x01', i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else len(unit)
        while e > s and unit[e - 1] == 0:  # the zero of a 4-byte start code
            e -= 1
        out.append(unit[s:e])
    return out


class Flv:
    def __init__(self, path):
        self.f = open(path, 'wb')
        self.f.write(b'FLV\x01\x05\x00\x00\x00\x09' + struct.pack('>I', 0))

    def tag(self, kind, ms, body):
        ms = max(0, int(round(ms)))
        head = struct.pack('>B', kind) + struct.pack('>I', len(body))[1:] + struct.pack('>I', ms & 0xFFFFFF)[1:] + \
            bytes([(ms >> 24) & 0xFF]) + b'\x00\x00\x00'
        self.f.write(head + body + struct.pack('>I', len(head) + len(body)))

    def close(self):
        self.f.close()


def main():
    args = sys.argv[1:]
    if args[:1] in (['-h'], ['--help']):
        print(__doc__.strip())
        return 0
    if len(args) < 6 or args.count('--') < 2 or args.index('--') != 4:
        print('usage: demo_host.py SECONDS OUT.flv OUT.h264 OUT.aac -- SCRNPIPE... -- SNDPIPE...\n'
              '       demo_host.py --help', file=sys.stderr)
        return 2
    until, out, raw_video, raw_audio = args[0], args[1], args[2], args[3]
    first = args.index('--')
    second = args.index('--', first + 1)
    video_cmd, audio_cmd = args[first + 1:second], args[second + 1:]
    procs, reads, threads = [], [[], []], []
    for cmd in (video_cmd, audio_cmd):
        procs.append(subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE))
    stdin_lock = threading.Lock()

    def key_frame_at_first_sound():
        with stdin_lock:
            ask_key_frame(procs[0])

    arrived = threading.Condition()
    for p, r, first in ((procs[0], reads[0], None), (procs[1], reads[1], key_frame_at_first_sound)):
        t = threading.Thread(target=read_stamped, args=(p, r, arrived, first))
        t.start()
        threads.append(t)
    if ':' in until:
        want = [int(x) for x in until.split(':')]
        # Each stream has enough, or has ended.
        enough = lambda: all(
            (r and r[-1][1] is None) or sum(c.count(mark) for c, _ in r) >= w
            for r, mark, w in zip(reads, (b'\x00\x00\x00\x01\x09', b'\xff\xf1'), want))
        with arrived:
            arrived.wait_for(enough, timeout=30)
    else:
        # The seconds count from the first sound: a fresh sound output can
        # take a second or more before its monitor delivers anything.
        with arrived:
            arrived.wait_for(lambda: reads[1], timeout=FIRST_SOUND_WAIT_S)
        time.sleep(float(until))
    with stdin_lock:
        for p in procs:
            p.stdin.close()
    for p, t in zip(procs, threads):
        p.wait(30)
        t.join()

    reads = [[(c, t) for c, t in r if t is not None] for r in reads]
    for path, r in ((raw_video, reads[0]), (raw_audio, reads[1])):
        with open(path, 'wb') as f:
            f.writelines(chunk for chunk, _ in r)
    units = access_units(reads[0])
    frames = adts_frames(reads[1])
    if not units or not frames:
        sys.exit('demo_host: a tool wrote nothing')
    frame_ns = FRAME_SAMPLES * 1e9 / SAMPLE_RATE
    audio_start = min(t - n * frame_ns for n, (_, t) in enumerate(frames)) - AUDIO_LATENCY_MS * 1e6
    video_times, last = [], None
    for _, t in units:
        v = t - VIDEO_LATENCY_MS * 1e6
        if last is not None and v <= last:
            v = last + 1e6  # strictly increasing, a millisecond apart at least (FLV counts in ms)
        video_times.append(v)
        last = v
    # Where the file begins: the first key frame not earlier than the sound
    # (the one asked for at its first frame, or the first picture if the
    # screen tool was the slower to start), then sound from that picture on.
    is_key = lambda unit: any(n and n[0] & 0x1F == 5 for n in nal_units(unit))
    begin = next((k for k, ((u, _), v) in enumerate(zip(units, video_times)) if v >= audio_start and is_key(u)), 0)
    units, video_times = units[begin:], video_times[begin:]
    skip = 0
    while skip < len(frames) - 1 and audio_start + skip * frame_ns < video_times[0]:
        skip += 1
    audio_start += skip * frame_ns
    frames = frames[skip:]
    zero = min(video_times[0], audio_start)

    flv = Flv(out)
    # The decoder configurations: the first key frame's parameter sets, and
    # AAC-LC at 48 kHz in stereo from the first ADTS header.
    sps = pps = None
    for unit, _ in units:
        for nal in nal_units(unit):
            if nal and nal[0] & 0x1F == 7 and sps is None:
                sps = nal
            if nal and nal[0] & 0x1F == 8 and pps is None:
                pps = nal
        if sps and pps:
            break
    if not sps or not pps:
        sys.exit('demo_host: no parameter sets in the screen stream')
    avcc = bytes([1, sps[1], sps[2], sps[3], 0xFF, 0xE1]) + struct.pack('>H', len(sps)) + sps + b'\x01' + \
        struct.pack('>H', len(pps)) + pps
    hdr = frames[0][0]
    profile, freq, chans = ((hdr[2] >> 6) & 3) + 1, (hdr[2] >> 2) & 0xF, ((hdr[2] & 1) << 2) | (hdr[3] >> 6)
    asc = struct.pack('>H', (profile << 11) | (freq << 7) | (chans << 3))
    flv.tag(9, 0, b'\x17\x00\x00\x00\x00' + avcc)
    flv.tag(8, 0, b'\xAF\x00' + asc)

    # Interleaved by time.
    items = []
    for (unit, _), v in zip(units, video_times):
        nals = [n for n in nal_units(unit) if n and n[0] & 0x1F not in (7, 8, 9)]
        if not nals:
            continue
        key = any(n[0] & 0x1F == 5 for n in nals)
        body = bytes([0x17 if key else 0x27, 1, 0, 0, 0]) + b''.join(struct.pack('>I', len(n)) + n for n in nals)
        items.append(((v - zero) / 1e6, 9, body))
    for n, (frame, _) in enumerate(frames):
        head = 9 if not frame[1] & 1 else 7  # with or without the CRC
        items.append(((audio_start + n * frame_ns - zero) / 1e6, 8, b'\xAF\x01' + frame[head:]))
    items.sort(key=lambda x: x[0])
    for ms, kind, body in items:
        flv.tag(kind, ms, body)
    flv.close()


if __name__ == '__main__':
    sys.exit(main())
