#!/usr/bin/env python3
"""What a picture costs when little changes: scrnpipe against ffmpeg x11grab +
libx264 ultrafast on a private 1920x1080 Xvfb, scenario by scenario.

    bench/scenarios.py [--seconds S] [--runs N] [--only a,b,...] [--tools scrnpipe,ffmpeg]

Scenarios, each over a still desktop (a solid window over the whole screen):
  typing   20 characters a second typed into an xterm (xdotool type)
  scroll   the same into an xterm of 80x24 with a new line every 10 characters,
           so that its lines scroll twice a second once it is full
  box30    a 200x200 window whose picture changes 30 times a second
  move60   a 200x200 window crossing the desktop at 60 fps
  full30   a full-screen picture changing 30 times a second
  full60   the same at 60
  pointer  nothing changes but the pointer, moved 60 times a second
and the latency of a small change: a 64x64 square turning black and white
every 250 ms, from the moment the server drew it to the unit that shows it
(bench/latency.py, looking at that square only).

The tool runs pinned to cores 0-1, the X server and the stimuli on 2-3
(TOOL_CPUS and BED_CPUS in the environment choose others). For
each run: CPU % of a core (user + system from /proc over the measured
seconds, after one second of warm-up), pictures a second and kbit/s on
standard output, and peak RSS (VmHWM). Figures are medians over runs.
With --perf DIR, each scrnpipe run is recorded by `perf record -g` over its
measured seconds into DIR/SCENARIO-RUN.data (read with `perf report -i`).
"""
import argparse, os, statistics, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flashes import Flashes
from xserver import start_xvfb, stop

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# BENCH_BUILD: a release build made before (of another commit, say), used as it is.
BUILD = os.environ.get('BENCH_BUILD') or os.path.join(ROOT, 'build-release')
TOOL_CPUS = os.environ.get('TOOL_CPUS', '0,1')
BED_CPUS = os.environ.get('BED_CPUS', '2,3')
TESTPIC = os.path.join(BUILD, 'testpic')
TICK = os.sysconf('SC_CLK_TCK')


def tool_command(tool, display, fps, seconds=None):
    if tool == 'scrnpipe':
        return [os.path.join(BUILD, 'scrnpipe'), str(fps), '1920']
    # ffmpeg reads no standard input here: it ends by itself after `seconds`.
    limit = ['-t', str(seconds)] if seconds else []
    return ['ffmpeg', '-v', 'error', '-nostdin', *limit, '-f', 'x11grab', '-framerate', str(fps), '-video_size', '1920x1080',
            '-i', display, '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-b:v', '6M',
            '-maxrate', '6M', '-bufsize', '3M', '-pix_fmt', 'yuv420p', '-x264-params', 'aud=1', '-flush_packets', '1',
            '-f', 'h264', '-']


def bed(args, env, **kw):
    return subprocess.Popen(['taskset', '-c', BED_CPUS] + args, env=env, **kw)


def cpu_seconds(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def peak_rss_mib(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1]) / 1024
    return 0


class Stimulus:
    """What changes on screen during a scenario."""

    def __init__(self, name, env, seconds):
        self.procs = []
        self.name = name
        if name in ('typing', 'scroll'):
            self.procs.append(bed(['xterm', '-geometry', '100x30+100+100' if name == 'typing' else '80x24+100+100'], env))
            time.sleep(1)
            subprocess.run(['xdotool', 'mousemove', '400', '300'], env=env, check=True)
            text = ('the quick brown fox jumps over the lazy dog ' * 40)[:int(20 * (seconds + 4))]
            if name == 'scroll':  # 24 lines first: it scrolls from the start
                text = '\n' * 24 + '\n'.join(text[i:i + 9] for i in range(0, len(text), 9))
            self.procs.append(bed(['xdotool', 'type', '--delay', '50', text], env))
        elif name == 'box30':
            self.procs.append(bed([TESTPIC, 'window', '200', '200', '30'], env, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL))
        elif name == 'move60':
            self.procs.append(bed([TESTPIC, 'move', '60'], env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL))
        elif name in ('full30', 'full60'):
            self.procs.append(bed([TESTPIC, 'full', name[4:]], env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL))
        elif name == 'pointer':
            steps = []
            for i in range(int(60 * (seconds + 4))):
                steps += ['mousemove', str(200 + (i * 7) % 1500), str(200 + (i * 3) % 600), 'sleep', '0.016']
            self.procs.append(bed(['xdotool'] + steps, env))

    def stop(self):
        for p in self.procs:
            p.kill()
            p.wait()


def measure(tool, scenario, env, seconds, perf=None):
    fps = 30 if scenario in ('box30', 'full30') else 60
    stim = Stimulus(scenario, env, seconds)
    time.sleep(0.5)
    proc = subprocess.Popen(['taskset', '-c', TOOL_CPUS] + tool_command(tool, env['DISPLAY'], fps), env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    counts = {'bytes': 0, 'units': 0}
    window = {'on': False}
    aud = b'\x00\x00\x00\x01\x09'

    def reader():
        tail = b''
        while chunk := os.read(proc.stdout.fileno(), 1 << 20):
            data = tail + chunk
            if window['on']:
                counts['bytes'] += len(chunk)
                counts['units'] += data.count(aud)
            tail = data[-4:]

    t = threading.Thread(target=reader)
    t.start()
    time.sleep(1)  # warm-up
    cpu0 = cpu_seconds(proc.pid)
    window['on'] = True
    start = time.monotonic()
    recorder = None
    if perf:
        recorder = subprocess.Popen(['perf', 'record', '-q', '-g', '-F', '2000', '-o', perf, '-p', str(proc.pid), '--',
                                     'sleep', str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    window['on'] = False
    elapsed = time.monotonic() - start
    cpu = cpu_seconds(proc.pid) - cpu0
    rss = peak_rss_mib(proc.pid)
    if recorder:
        recorder.wait()
    if tool == 'scrnpipe':
        proc.stdin.close()
    else:
        proc.terminate()
    proc.wait(30)
    t.join()
    stim.stop()
    return {'cpu': 100 * cpu / elapsed, 'fps': counts['units'] / elapsed,
            'kbit': counts['bytes'] * 8 / elapsed / 1000, 'rss': rss}


def latency(tool, env, seconds):
    flash = bed([TESTPIC, 'flash', '250', '64', '64'], env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    events = Flashes(flash)
    time.sleep(0.5)
    lat_env = dict(env, LATENCY_CROP='64:64:0:0')
    sleeper = subprocess.Popen(['sleep', str(seconds)], stdout=subprocess.PIPE)
    out = subprocess.run(['python3', os.path.join(ROOT, 'bench', 'latency.py'), 'video', events.path, '--', 'taskset',
                          '-c', TOOL_CPUS] + tool_command(tool, env['DISPLAY'], 60, seconds),
                         stdin=sleeper.stdout, env=lat_env, capture_output=True, text=True).stdout.strip()
    flash.kill()
    flash.wait()
    events.close()
    os.unlink(events.path)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--seconds', type=float, default=10)
    ap.add_argument('--runs', type=int, default=1)
    ap.add_argument('--only', default='typing,box30,move60,full30,full60,pointer,latency')
    ap.add_argument('--tools', default='scrnpipe,ffmpeg')
    ap.add_argument('--perf', help='a folder for perf records of the scrnpipe runs')
    a = ap.parse_args()
    if not os.environ.get('BENCH_BUILD'):
        subprocess.run(['cmake', '-S', ROOT, '-B', BUILD, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release',
                        '-DBUILD_TESTING=OFF', '-DBENCH=ON'], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(['cmake', '--build', BUILD, '-j', '4'], check=True, stdout=subprocess.DEVNULL)
    xvfb, display = start_xvfb('1920x1080x24', BED_CPUS)
    env = dict(os.environ, DISPLAY=display, SCRNPIPE_CAPTURE='x11')
    desktop = bed([TESTPIC, 'solid', '58', '110', '165'], env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    time.sleep(0.5)
    tools = a.tools.split(',')
    results = {}
    try:
        for scenario in a.only.split(','):
            for run in range(a.runs):
                for tool in (tools if run % 2 == 0 else tools[::-1]):
                    if scenario == 'latency':
                        print('latency', tool, latency(tool, env, a.seconds), flush=True)
                        continue
                    perf = None
                    if a.perf and tool == 'scrnpipe':
                        os.makedirs(a.perf, exist_ok=True)
                        perf = os.path.join(a.perf, '%s-%d.data' % (scenario, run + 1))
                    r = measure(tool, scenario, env, a.seconds, perf)
                    results.setdefault((scenario, tool), []).append(r)
                    print('run %d %s %s: %s' % (run + 1, scenario, tool,
                                                ' '.join('%s=%.1f' % kv for kv in r.items())), flush=True)
    finally:
        desktop.kill()
        desktop.wait()
        stop(xvfb)
    print('\n| scenario | tool | CPU % of a core | pictures/s | kbit/s | peak RSS MiB |')
    print('|---|---|---|---|---|---|')
    for (scenario, tool), rs in results.items():
        med = {k: statistics.median(r[k] for r in rs) for k in rs[0]}
        print('| %s | %s | %.1f | %.1f | %.0f | %.1f |' % (scenario, tool, med['cpu'], med['fps'], med['kbit'], med['rss']))


if __name__ == '__main__':
    main()
