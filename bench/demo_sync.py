#!/usr/bin/env python3
"""Are picture and sound of the demo in sync? A white flash on screen and a
2 kHz click at the same instant, once a second, recorded through
scripts/demo_host.py (as scripts/demo does) into an MP4; in the file, each
click's time less its flash's time, against the same difference where the
sound really is: a raw recorder (pacat, 5 ms fragments) hears the click at
the output's monitor at a time it stamps, and testpic stamps the moment the
flash was drawn.

    bench/demo_sync.py [runs] [seconds]

Prints, per run, each flash's error (file offset less true offset) and
their median and largest; the target is a median within +-40 ms and none
beyond +-80 ms. Private Xvfb (640x480) and PulseAudio (a null output).
"""
import os, statistics, struct, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import start_xvfb, stop

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, 'build-release')
RATE = 48000


def start_servers(work):
    xvfb, display = start_xvfb('640x480x24')
    env = dict(os.environ, DISPLAY=display, SCRNPIPE_CAPTURE='x11', HOME=work, XDG_RUNTIME_DIR=work,
               PULSE_SERVER='unix:%s/native' % work)
    procs = [xvfb]
    procs.append(subprocess.Popen(
        ['pulseaudio', '-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '-L',
         'module-native-protocol-unix socket=%s/native auth-anonymous=1' % work, '-L',
         'module-null-sink sink_name=null rate=48000'], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    for _ in range(50):
        if os.path.exists('%s/native' % work):
            break
        time.sleep(0.1)
    time.sleep(0.5)
    return env, procs


class Player:
    """Plays silence in 5 ms blocks, and a 20 ms click when asked."""

    def __init__(self, env):
        self.p = subprocess.Popen(['pacat', '--playback', '--raw', '--format=s16le', '--rate=48000', '--channels=2',
                                   '--latency-msec=10'], stdin=subprocess.PIPE, env=env)
        self.click = threading.Event()
        self.stop = False
        import math
        n = RATE // 50
        self.burst = b''.join(struct.pack('<hh', v, v) for v in
                              (int(26000 * math.sin(2 * math.pi * 2000 * i / RATE)) for i in range(n)))
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def run(self):
        block = RATE // 200
        silence = b'\0' * block * 4
        due = time.monotonic()
        pending = b''
        while not self.stop:
            if self.click.is_set():
                self.click.clear()
                pending = self.burst
            out = pending[:block * 4] if pending else silence
            pending = pending[block * 4:]
            out += b'\0' * (block * 4 - len(out))
            self.p.stdin.write(out)
            self.p.stdin.flush()
            due += block / RATE
            time.sleep(max(0, due - time.monotonic()))

    def close(self):
        self.stop = True
        self.t.join()
        self.p.stdin.close()
        self.p.wait()


def recorder_clicks(env, seconds, out):
    """Times (CLOCK_MONOTONIC ns) at which clicks reach the output's monitor."""
    p = subprocess.Popen(['pacat', '--record', '-d', 'null.monitor', '--raw', '--format=s16le', '--rate=48000',
                          '--channels=1', '--latency-msec=5'], stdout=subprocess.PIPE, env=env)
    end = time.monotonic() + seconds
    quiet = True
    while time.monotonic() < end:
        chunk = os.read(p.stdout.fileno(), 480)
        t = time.monotonic_ns()
        samples = memoryview(chunk[:len(chunk) // 2 * 2]).cast('h')
        loud = max((abs(s) for s in samples), default=0) > 3000
        if loud and quiet:
            out.append(t)
        quiet = not loud
    p.kill()
    p.wait()


def onsets(times, levels, high):
    """Times at which `levels` turn high."""
    out, was = [], True
    for t, v in zip(times, levels):
        now = high(v)
        if now and not was:
            out.append(t)
        was = now
    return out


def analyse(mp4):
    # Pictures: each one's time and mean luma.
    times = [float(x) for x in subprocess.run(
        ['ffprobe', '-v', 'error', '-select_streams', 'v', '-show_entries', 'frame=pts_time', '-of', 'csv=p=0',
         mp4], capture_output=True, text=True).stdout.split()]
    raw = subprocess.run(['ffmpeg', '-v', 'error', '-i', mp4, '-map', '0:v', '-fps_mode', 'passthrough', '-vf',
                          'scale=32:18', '-pix_fmt', 'gray', '-f', 'rawvideo', '-'], capture_output=True).stdout
    levels = [sum(raw[k:k + 576]) / 576 for k in range(0, len(raw), 576)]
    # A flash from before a tool's first unit shows at that unit: not timed.
    flashes = [f for f in onsets(times, levels, lambda v: v > 128) if f >= times[0] + 0.5]
    # Sound: the first sample of each click.
    start = float(subprocess.run(['ffprobe', '-v', 'error', '-select_streams', 'a', '-show_entries',
                                  'stream=start_time', '-of', 'csv=p=0', mp4], capture_output=True,
                                 text=True).stdout.split()[0])
    pcm = subprocess.run(['ffmpeg', '-v', 'error', '-i', mp4, '-map', '0:a', '-ac', '1', '-ar', str(RATE), '-f',
                          's16le', '-'], capture_output=True).stdout
    samples = memoryview(pcm[:len(pcm) // 2 * 2]).cast('h')
    clicks, quiet = [], 0
    for i, s in enumerate(samples):
        if abs(s) > 3000:
            if quiet > RATE // 10 and i > RATE // 2:
                clicks.append(start + i / RATE)
            quiet = 0
        else:
            quiet += 1
    return flashes, clicks


def run_once(seconds):
    work = tempfile.mkdtemp()
    env, servers = start_servers(work)
    player = Player(env)
    flash = subprocess.Popen([os.path.join(BUILD, 'testpic'), 'flash', '500'], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)
    events = []

    def follow():
        for line in flash.stdout:
            parts = line.split()
            if len(parts) == 3 and parts[0] == 'flash' and parts[1] == '1':
                player.click.set()
                events.append(int(parts[2]))

    threading.Thread(target=follow, daemon=True).start()
    heard = []
    rec = threading.Thread(target=recorder_clicks, args=(env, seconds + 3, heard))
    rec.start()
    time.sleep(1)
    flv, mp4 = os.path.join(work, 'demo.flv'), os.path.join(work, 'demo.mp4')
    subprocess.run(['python3', os.path.join(ROOT, 'scripts', 'demo_host.py'), str(seconds), flv,
                    os.path.join(work, 'demo.h264'), os.path.join(work, 'demo.aac'), '--',
                    os.path.join(BUILD, 'scrnpipe'), '30', '--', os.path.join(BUILD, 'sndpipe')],
                   env=env, check=True, stderr=subprocess.DEVNULL)
    subprocess.run(['ffmpeg', '-v', 'error', '-y', '-i', flv, '-c', 'copy', mp4], check=True)
    rec.join()
    flash.kill()
    player.close()
    for p in servers:
        stop(p)
    # The true offset of each click: heard at the monitor less drawn on screen.
    truth = []
    for e in events:
        after = [h for h in heard if h >= e]
        if after and after[0] - e < 500e6:
            truth.append((after[0] - e) / 1e6)
    flashes, clicks = analyse(mp4)
    errors = []
    for f in flashes:
        near = min(clicks, key=lambda c: abs(c - f), default=None)
        if near is not None and abs(near - f) < 0.4:
            errors.append((near - f) * 1000 - statistics.median(truth))
    subprocess.run(['rm', '-rf', work])
    return errors, truth


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    subprocess.run(['cmake', '-S', ROOT, '-B', BUILD, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release',
                    '-DBUILD_TESTING=OFF', '-DBENCH=ON'], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(['cmake', '--build', BUILD], check=True, stdout=subprocess.DEVNULL)
    for r in range(runs):
        errors, truth = run_once(seconds)
        if not errors:
            print('run %d: no flash paired with a click' % (r + 1))
            continue
        print('run %d: %d flashes; sound late by median %+.1f ms, largest %+.1f ms (true offset at the monitor %.1f ms);'
              ' each: %s' % (r + 1, len(errors), statistics.median(errors), max(errors, key=abs),
                             statistics.median(truth), ' '.join('%+.0f' % e for e in errors)), flush=True)


if __name__ == '__main__':
    main()
