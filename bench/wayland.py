#!/usr/bin/env python3
"""scrnpipe against GStreamer on the same kind of portal stream, on a private
headless sway (tests/wayland/session) at 1920x1080.

    bench/wayland.py [seconds] [runs]

Throughput: a full-screen client draws a moving picture at 60 fps
($BENCH_FPS where set); each tool
records for `seconds` (20), pinned to cores 0-1 ($TOOL_CPUS; the compositor side
on 2-5, $COMPOSITOR_CPUS, the client on 6-7, $CLIENT_CPUS), alternating, `runs` (3)
times each. Reported per run: pictures delivered, CPU per picture and peak
RSS of the tool (GStreamer's count includes portal-run, which only holds the
session), and the CPU of the compositor side (sway, xdg-desktop-portal-wlr,
xdg-desktop-portal, PipeWire, WirePlumber) per picture drawn, which pays for
the screen copies whoever consumes them.

Latency: the client turns the screen black and white every 250 ms; from each
commit to the unit of output that shows it (bench/latency.py), for scrnpipe,
for GStreamer's encoder, and for GStreamer's raw pictures before any encoder
(the compositor's own latency: the top-left 32x18 pixels of each picture as
it arrives, in grey).

GStreamer: gst-launch-1.0 pipewiresrc ! videoconvert ! x264enc
speed-preset=ultrafast tune=zerolatency bitrate=6000, written to a pipe
(with access unit delimiters, so that pictures can be counted and timed)
instead of fakesink.
"""
import os, re, statistics, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
session = os.path.join(root, 'tests/wayland/session')
build = os.path.join(root, 'build-bench-wayland')

subprocess.run(['cmake', '-S', root, '-B', build, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', '-DBENCH=ON'],
               check=True, stdout=subprocess.DEVNULL)
subprocess.run(['cmake', '--build', build, '--target', 'scrnpipe', 'wlclient', 'screencopy_shm', 'portal-run'],
               check=True, stdout=subprocess.DEVNULL)
missing = [p for p in ('gstreamer1.0-tools', 'gstreamer1.0-pipewire', 'gstreamer1.0-plugins-base',
                       'gstreamer1.0-plugins-good', 'gstreamer1.0-plugins-ugly') if subprocess.run(['dpkg', '-s', p], capture_output=True).returncode]
if missing:
    subprocess.run(['apt-get', 'install', '-y', '-qq', '--no-install-recommends', *missing], check=True,
                   stdout=subprocess.DEVNULL)

d = tempfile.mkdtemp(prefix='scrnpipe-wayland-bench-')
env = dict(os.environ, SESSION_MODE='1920x1080@60Hz', WLCLIENT_FPS=os.environ.get('BENCH_FPS', '60'))
subprocess.run([session, 'start', d, f'{build}/tests/wayland/wlclient', f'{build}/tests/wayland/libscreencopy_shm.so',
                f'{build}/scrnpipe', f'{build}/portal-run'], check=True, env=env)

def pid(name):
    try:
        return int(open(f'{d}/pid.{name}').read())
    except FileNotFoundError:
        return None

def ticks(p):
    try:
        f = open(f'/proc/{p}/stat').read().rsplit(')', 1)[1].split()
        return int(f[11]) + int(f[12])
    except (FileNotFoundError, ProcessLookupError):
        return 0

hz = os.sysconf('SC_CLK_TCK')
# Where each side runs: the tool, the compositor side, the client.
TOOL_CPUS = os.environ.get('TOOL_CPUS', '0,1')
COMPOSITOR_CPUS = os.environ.get('COMPOSITOR_CPUS', '2-5')
CLIENT_CPUS = os.environ.get('CLIENT_CPUS', '6,7')
compositor = ['sway', 'pipewire', 'wireplumber', 'portal', 'xdpw']

def pin(cores, pids):
    for p in pids:
        if p:
            subprocess.run(['taskset', '-a', '-p', '-c', cores, str(p)], stdout=subprocess.DEVNULL)

def run_as_user(cmd):
    return [session, 'run', d] + cmd

gst_encode = ['{bin}/portal-run', 'gst-launch-1.0', '-q', 'pipewiresrc', 'fd=3', 'path={node}', '!', 'videoconvert',
              '!', 'x264enc', 'speed-preset=ultrafast', 'tune=zerolatency', 'bitrate=6000', 'aud=true', '!',
              'video/x-h264,stream-format=byte-stream', '!', 'fdsink', 'fd=1']
gst_raw = ['{bin}/portal-run', 'gst-launch-1.0', '-q', 'pipewiresrc', 'fd=3', 'path={node}', '!', 'videocrop',
           'right=1888', 'bottom=1062', '!', 'videoconvert', '!', 'video/x-raw,format=GRAY8,width=32,height=18', '!',
           'fdsink', 'fd=1']
tools = {'scrnpipe': ['{bin}/scrnpipe', '60', '1920'], 'gstreamer': gst_encode}

def command(name, base):
    return [a.replace('{bin}', f'{d}/bin') for a in base]

def throughput(name):
    out = f'{d}/{name}.h264'
    timing = f'{d}/{name}.time'
    comp_pids = [pid(n) for n in compositor]
    before = sum(ticks(p) for p in comp_pids if p)
    client_before = ticks(pid('client'))
    drawn_before = drawn()
    start = time.monotonic()
    with open(out, 'wb') as o:
        p = subprocess.Popen(['taskset', '-c', TOOL_CPUS, '/usr/bin/time', '-f', '%U %S %M', '-o', timing] +
                             run_as_user(command(name, tools[name])), stdin=subprocess.PIPE, stdout=o,
                             stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        if name == 'scrnpipe':
            p.stdin.close()
        else:
            subprocess.run(['pkill', '-INT', '-u', 'nobody', '-f', '^gst-launch-1.0'])
        p.wait()
    elapsed = time.monotonic() - start
    comp = (sum(ticks(p) for p in comp_pids if p) - before) / hz
    client = (ticks(pid('client')) - client_before) / hz
    drawn_pics = drawn() - drawn_before
    user, sys_, rss = open(timing).read().split()[-3:]
    cpu = float(user) + float(sys_)
    frames = int(subprocess.run(['ffprobe', '-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries',
                                 'stream=nb_read_frames', '-of', 'csv=p=0', out], capture_output=True,
                                text=True).stdout.strip() or 0)
    return dict(frames=frames, fps=frames / elapsed, cpu_ms=cpu / max(frames, 1) * 1000, rss=int(rss) / 1024,
                comp_ms=comp / max(drawn_pics, 1) * 1000, client_ms=client / max(drawn_pics, 1) * 1000,
                drawn=drawn_pics / elapsed)

def drawn():
    lines = re.findall(r'drawn (\d+)', open(f'{d}/log/client.log').read())
    return int(lines[-1]) if lines else 0

try:
    pin(COMPOSITOR_CPUS, [pid(n) for n in compositor])
    pin(CLIENT_CPUS, [pid('client')])
    # A first cast asks the chooser and keeps the grant; the runs use it.
    subprocess.run(run_as_user([f'{d}/bin/scrnpipe', '60', '640']), input=b'', stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30)
    pin(COMPOSITOR_CPUS, [pid('xdpw')])
    os.kill(pid('client'), 10)  # SIGUSR1: moving
    time.sleep(1)
    results = {n: [] for n in tools}
    for r in range(runs):
        for name in tools:
            res = throughput(name)
            results[name].append(res)
            print(f"{name} run {r + 1}: {res['frames']} pictures ({res['fps']:.1f}/s of {res['drawn']:.1f} drawn), "
                  f"{res['cpu_ms']:.2f} ms CPU each, peak RSS {res['rss']:.0f} MiB; compositor side "
                  f"{res['comp_ms']:.2f} ms per picture drawn (client {res['client_ms']:.2f})", flush=True)
    med = {n: {k: statistics.median(x[k] for x in v) for k in v[0]} for n, v in results.items()}
    s, g = med['scrnpipe'], med['gstreamer']
    print(f"medians: scrnpipe {s['fps']:.1f} fps, {s['cpu_ms']:.2f} ms, {s['rss']:.0f} MiB, compositor "
          f"{s['comp_ms']:.2f} ms; gstreamer {g['fps']:.1f} fps, {g['cpu_ms']:.2f} ms, {g['rss']:.0f} MiB, "
          f"compositor {g['comp_ms']:.2f} ms")
    print(f"ratios scrnpipe/gstreamer: CPU per picture {s['cpu_ms'] / g['cpu_ms']:.2f}, "
          f"peak RSS {s['rss'] / g['rss']:.2f}, pictures {s['fps'] / g['fps']:.2f}")

    os.kill(pid('client'), 12)  # SIGUSR2: still
    subprocess.run([session, 'stop', d, 'client'])
    for name, kind, base in (('scrnpipe', 'video', tools['scrnpipe']), ('gstreamer', 'video', gst_encode),
                             ('raw pictures', 'gray', gst_raw)):
        events = f'{d}/flash-{kind}-{name[0]}.log'
        with open(events, 'w') as e:
            flash = subprocess.Popen(['taskset', '-c', CLIENT_CPUS] + run_as_user([f'{d}/bin/wlclient', 'flash', '250']),
                                     stdout=e, stdin=subprocess.DEVNULL)
        time.sleep(1)
        feeder = subprocess.Popen(['sleep', str(seconds)], stdout=subprocess.PIPE)
        cmd = ['taskset', '-c', TOOL_CPUS] + run_as_user(command(name, base))
        if name != 'scrnpipe':  # gst-launch ignores its standard input: end it with the feeder
            cmd = ['timeout', '-s', 'INT', str(seconds)] + cmd
        out = subprocess.run(['python3', os.path.join(root, 'bench/latency.py'), kind, events, '--'] + cmd,
                             stdin=feeder.stdout, capture_output=True, text=True).stdout.strip()
        print(f"{name}: {out}", flush=True)
        flash.kill()
        flash.wait()
        subprocess.run(['pkill', '-u', 'nobody', '-f', 'wlclient flash'])
        time.sleep(0.5)
finally:
    subprocess.run([session, 'end', d])
