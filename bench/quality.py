#!/usr/bin/env python3
"""Picture quality of scrnpipe against ffmpeg x11grab + libx264 ultrafast, frame
by frame, on three contents at 1920x1080 and 60 frames a second.

    bench/quality.py [--runs N] [--contents text,busy,desktop] [--tools scrnpipe,ffmpeg]

Renders the contents once (about 5 GB each, raw BGRx) into $QUALITY_DATA
(default /var/tmp/scrnpipe-quality): (a) text: this tree's own code in an
editor layout, scrolling 4 px a frame, set in DejaVu Sans Mono, and the last
frame a jump to another page; (b) busy: a Mandelbrot zoom from ffmpeg's
lavfi; (c) desktop: a still desktop with a 200x200 test picture moving over
it, and in the last frame a window of code opening over most of it. The last
frame is where the screen then stays: what a viewer has a second later is
the still-screen figure. A private Xvfb shows them through
quality-player (frame 0 held 1 s, frames 1-600 at 60 fps, the last held 2 s),
with each frame's number as a barcode. The tool under test runs pinned to
two cores (the player and Xvfb on others); its stream is decoded and every
picture compared with the frame whose number it carries (quality-analyse).
Runs alternate the order of the tools; figures are medians over runs.
QUALITY_KEEP=DIR keeps each run's files; QUALITY_CURVE=1 quality-analyse ...
prints every picture after the last frame with its size and PSNR-Y;
QUALITY_SCRNPIPE=PATH measures that scrnpipe in place of this tree's.
TOOL_CPUS and BED_CPUS (default 0,1 and 2,3) choose the cores.
"""
import argparse, os, signal, statistics, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import start_xvfb, stop

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, 'build-release')
W, H, FPS, FRAMES = 1920, 1080, 60, 601
FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf'
SANS = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf'
TOOL_CPUS = os.environ.get('TOOL_CPUS', '0,1')
BED_CPUS = os.environ.get('BED_CPUS', '2,3')


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def ffmpeg_raw(out, inputs, graph, frames=FRAMES):
    run(['ffmpeg', '-v', 'error', '-y', *inputs, '-filter_complex', graph, '-frames:v', str(frames),
         '-pix_fmt', 'bgr0', '-f', 'rawvideo', out])


def render_text(data, out):
    code = os.path.join(data, 'code.txt')
    files = os.path.join(data, 'files.txt')
    lines = []
    for name in ('video/capturer.cpp', 'video/encoder.cpp', 'platform/x264/x264_session.cpp'):
        with open(os.path.join(ROOT, name)) as f:
            lines += f.read().expandtabs().splitlines()
    with open(code, 'w') as f:
        f.writelines('%4d  %s\n' % (i + 1, l) for i, l in enumerate(lines[:420]))
    with open(files, 'w') as f:
        f.write('\n'.join(sorted(os.listdir(os.path.join(ROOT, 'video')))[:24]) + '\n')
    ffmpeg_raw(out, ['-f', 'lavfi', '-i', 'color=c=0xfdf6e3:s=%dx%d:r=%d' % (W, H, FPS)],
               f'drawtext=fontfile={FONT}:textfile={code}:expansion=none:fontsize=16:line_spacing=3:'
               f'fontcolor=0x3b4252:x=300:y=if(lt(n\\,{FRAMES - 1})\\,60-4*n\\,-6000),'
               'drawbox=x=0:y=0:w=1920:h=48:c=0x2e3440:t=fill,drawbox=x=0:y=1052:w=1920:h=28:c=0x5e81ac:t=fill,'
               'drawbox=x=0:y=48:w=280:h=1004:c=0xeceff4:t=fill,'
               f'drawtext=fontfile={FONT}:textfile={files}:expansion=none:fontsize=15:line_spacing=8:'
               'fontcolor=0x2e3440:x=20:y=70,'
               f"drawtext=fontfile={FONT}:text='capturer.cpp   encoder.cpp   x264_session.cpp':fontsize=16:"
               'fontcolor=white:x=300:y=16')


def render_busy(data, out):
    # lavfi's mandelbrot is single-threaded: four quarters of the zoom side
    # by side, each from the scale the previous one ends at.
    s0, s1, parts = 3.0, 0.05, 4
    procs, names = [], []
    for k in range(parts):
        a, z = s0 * (s1 / s0) ** (k / parts), s0 * (s1 / s0) ** ((k + 1) / parts)
        n = (FRAMES - 1) // parts + (1 if k == parts - 1 else 0)
        name = '%s.%d' % (out, k)
        names.append(name)
        procs.append(subprocess.Popen(
            ['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i',
             'mandelbrot=s=%dx%d:rate=%d:end_pts=2.5:start_scale=%g:end_scale=%g:maxiter=256' % (W, H, FPS, a, z),
             '-frames:v', str(n), '-pix_fmt', 'bgr0', '-f', 'rawvideo', name]))
    if any(p.wait() for p in procs):
        sys.exit('rendering the Mandelbrot failed')
    with open(out, 'wb') as f:
        for name in names:
            with open(name, 'rb') as part:
                while chunk := part.read(1 << 24):
                    f.write(chunk)
            os.unlink(name)


def render_desktop(data, out):
    files, code = os.path.join(data, 'files.txt'), os.path.join(data, 'code.txt')
    ffmpeg_raw(out, ['-f', 'lavfi', '-i', 'color=c=0x3c6e8f:s=%dx%d:r=%d' % (W, H, FPS),
                     '-f', 'lavfi', '-i', 'testsrc2=s=200x200:r=%d' % FPS],
               '[0]drawbox=x=0:y=1040:w=1920:h=40:c=0x222222:t=fill,'
               'drawbox=x=120:y=120:w=900:h=600:c=0xf0f0f0:t=fill,drawbox=x=120:y=120:w=900:h=36:c=0xd0d0d0:t=fill,'
               f"drawtext=fontfile={SANS}:text='Files - Documents':fontsize=18:x=140:y=128,"
               f'drawtext=fontfile={SANS}:textfile={files}:expansion=none:fontsize=17:line_spacing=10:x=150:y=180,'
               'drawbox=x=1100:y=300:w=700:h=500:c=0xffffff:t=fill,drawbox=x=1100:y=300:w=700:h=36:c=0xd0d0d0:t=fill,'
               f"drawtext=fontfile={SANS}:text='Notes':fontsize=18:x=1120:y=308,"
               f"drawtext=fontfile={SANS}:text='Meeting at ten. Bring the figures.':fontsize=20:x=1130:y=360[bg];"
               "[bg][1]overlay=x='200+1400*(0.5-0.5*cos(n/60*PI/2))':y='400+300*sin(n/60*PI)':shortest=1,"
               # the last frame: a window of code opens over most of the screen
               f"drawbox=x=300:y=80:w=1400:h=900:c=0xfdf6e3:t=fill:enable='eq(n,{FRAMES - 1})',"
               f"drawtext=fontfile={FONT}:textfile={code}:expansion=none:fontsize=16:line_spacing=3:"
               f"fontcolor=0x3b4252:x=320:y=-3000:enable='eq(n,{FRAMES - 1})',"
               f"drawbox=x=0:y=0:w=1920:h=80:c=0x3c6e8f:t=fill:enable='eq(n,{FRAMES - 1})',"
               f"drawbox=x=0:y=980:w=1920:h=60:c=0x3c6e8f:t=fill:enable='eq(n,{FRAMES - 1})'")


def render_hard(data, out):
    # 11 px code in four colours (each line one colour, as syntax colouring
    # would), 1 px lines, and a spreadsheet grid with numbers; the code
    # scrolls 4 px a frame and the last frame jumps to another page.
    lines = []
    for name in ('video/encoder.cpp', 'platform/x264/x264_session.cpp', 'platform/portal/screencast.cpp'):
        with open(os.path.join(ROOT, name)) as f:
            lines += f.read().expandtabs().splitlines()
    lines = lines[:600]
    groups = []
    for g in range(4):
        path = os.path.join(data, 'hard%d.txt' % g)
        with open(path, 'w') as f:
            f.writelines((l if i % 4 == g else '') + '\n' for i, l in enumerate(lines))
        groups.append(path)
    numbers = os.path.join(data, 'cells.txt')
    with open(numbers, 'w') as f:
        for r in range(54):
            f.write(''.join('%8d  ' % ((r * 7919 + c * 104729) % 99991) for c in range(8)) + '\n')
    colours = ['0x1f4fbf', '0xb02020', '0x207a20', '0x303030']
    code = ','.join(f'drawtext=fontfile={FONT}:textfile={g}:expansion=none:fontsize=11:line_spacing=2:fontcolor={c}:'
                    f'x=20:y=if(lt(n\\,{FRAMES - 1})\\,40-4*n\\,-4000)' for g, c in zip(groups, colours))
    ffmpeg_raw(out, ['-f', 'lavfi', '-i', 'color=c=white:s=700x%d:r=%d' % (H, FPS),
                     '-f', 'lavfi', '-i', 'color=c=white:s=420x%d:r=%d' % (H, FPS),
                     '-f', 'lavfi', '-i', 'color=c=white:s=800x%d:r=%d' % (H, FPS)],
               f'[0]{code}[code];'
               '[1]drawgrid=w=420:h=3:t=1:c=0x202020,drawgrid=w=5:h=1080:t=1:c=0x5060a0[lines];'
               f"[2]drawgrid=w=100:h=20:t=1:c=0x9a9a9a,drawtext=fontfile={FONT}:textfile={numbers}:expansion=none:"
               "fontsize=11:line_spacing=8:fontcolor=0x202020:x=4:y=if(lt(n\\,%d)\\,4\\,44)[sheet];"
               '[code][lines][sheet]hstack=inputs=3' % (FRAMES - 1))


CONTENTS = {'text': render_text, 'busy': render_busy, 'desktop': render_desktop, 'hard': render_hard}


def ensure_content(data, name):
    out = os.path.join(data, name + '.bgr0')
    if not os.path.exists(out) or os.path.getsize(out) != W * H * 4 * FRAMES:
        print('rendering %s ...' % name, file=sys.stderr)
        CONTENTS[name](data, out + '.part')
        os.replace(out + '.part', out)
    return out


def tool_command(tool, display):
    if tool == 'scrnpipe':
        return [os.environ.get('QUALITY_SCRNPIPE', os.path.join(BUILD, 'scrnpipe')), str(FPS), str(W)]
    return ['ffmpeg', '-v', 'error', '-nostdin', '-f', 'x11grab', '-draw_mouse', '0', '-framerate', str(FPS),
            '-video_size', '%dx%d' % (W, H), '-i', display, '-c:v', 'libx264', '-preset', 'ultrafast',
            '-tune', 'zerolatency', '-b:v', '6M', '-maxrate', '6M', '-bufsize', '3M', '-pix_fmt', 'yuv420p',
            '-x264-params', 'aud=1', '-flush_packets', '1', '-f', 'h264', '-']


def measure(tool, frames, display, work):
    stream, reads, log = (os.path.join(work, n) for n in ('stream.h264', 'reads.txt', 'player.log'))
    proc = subprocess.Popen(['taskset', '-c', TOOL_CPUS] + tool_command(tool, display), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=open(os.path.join(work, 'tool.err'), 'w'))
    first = threading.Event()

    def reader():
        total = 0
        with open(stream, 'wb') as s, open(reads, 'w') as r:
            while chunk := os.read(proc.stdout.fileno(), 1 << 20):
                total += len(chunk)
                r.write('%d %d\n' % (total, time.monotonic_ns()))
                s.write(chunk)
                first.set()

    t = threading.Thread(target=reader)
    t.start()
    if not first.wait(20):
        proc.kill()
        sys.exit('%s wrote nothing' % tool)
    time.sleep(0.5)
    run(['taskset', '-c', BED_CPUS, os.path.join(BUILD, 'quality-player'), frames, str(W), str(H), str(FPS), log,
         str(proc.pid)])
    if tool == 'scrnpipe':
        proc.stdin.close()
    else:
        proc.send_signal(signal.SIGINT)
    proc.wait(30)
    t.join()
    keep = os.environ.get('QUALITY_KEEP')  # a folder to copy each run's stream, logs and standard error into
    if keep:
        run(['cp', '-rT', work, '%s/%s-%s-%d' % (keep, os.path.basename(frames).split('.')[0], tool, time.time_ns())])
    out = subprocess.run([os.path.join(BUILD, 'quality-analyse'), stream, reads, log, frames, str(W), str(H)],
                         check=True, capture_output=True, text=True).stdout
    figures = {}
    for line in out.splitlines():
        k, v = line.split()
        figures[k] = float(v)
    return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--runs', type=int, default=1)
    ap.add_argument('--contents', default='text,hard,busy,desktop')
    ap.add_argument('--tools', default='scrnpipe,ffmpeg')
    args = ap.parse_args()
    contents, tools = args.contents.split(','), args.tools.split(',')

    run(['cmake', '-S', ROOT, '-B', BUILD, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', '-DBUILD_TESTING=OFF',
         '-DBENCH=ON'], stdout=subprocess.DEVNULL)
    run(['cmake', '--build', BUILD], stdout=subprocess.DEVNULL)
    data = os.environ.get('QUALITY_DATA', '/var/tmp/scrnpipe-quality')
    os.makedirs(data, exist_ok=True)
    files = {c: ensure_content(data, c) for c in contents}

    xvfb, display = start_xvfb('%dx%dx24' % (W, H), BED_CPUS)
    os.environ['DISPLAY'] = display
    results = {}  # (content, tool) -> [figures]
    try:
        with tempfile.TemporaryDirectory() as work:
            for r in range(args.runs):
                for content in contents:
                    order = tools if r % 2 == 0 else tools[::-1]
                    for tool in order:
                        f = measure(tool, files[content], display, work)
                        results.setdefault((content, tool), []).append(f)
                        print('run %d %s %s: %s' % (r + 1, content, tool,
                                                     ' '.join('%s=%g' % kv for kv in f.items())), file=sys.stderr)
    finally:
        stop(xvfb)

    def med(content, tool, key):
        vals = [f[key] for f in results[(content, tool)] if key in f]
        return statistics.median(vals) if vals else float('nan')

    def rows(fmt, values, after=lambda content: None):
        """A row per content and tool: `fmt` of the content, the tool and
        `values(g)`, where g(key) is that pair's median; then `after`."""
        for content in contents:
            for tool in tools:
                print(fmt % (content, tool, *values(lambda k: med(content, tool, k))))
            after(content)

    def cpu_ratio(content):
        if 'scrnpipe' in tools and 'ffmpeg' in tools:
            print('| %s | CPU ratio | | %.2f | | | | | |' % (
                content, med(content, 'scrnpipe', 'cpu_ms_per_frame') / med(content, 'ffmpeg', 'cpu_ms_per_frame')))

    print('| content | tool | delivered of %d | CPU ms/frame | coded PSNR-Y / SSIM-Y | 1 s after the last change: '
          'PSNR-Y / SSIM-Y (pictures sent) | pictures in the next second | most Mbit in 1 s | mean Mbit/s in motion |' %
          (FRAMES - 1))
    print('|---|---|---|---|---|---|---|---|---|')
    rows('| %s | %s | %.0f | %.2f | %.2f dB / %.5f | %.2f dB / %.5f (%.0f) | %.0f | %.2f | %.2f |',
         lambda g: (g('delivered'), g('cpu_ms_per_frame'), g('coded_psnr'), g('coded_ssim'), g('still_psnr'),
                    g('still_ssim'), g('still_units'), g('after_units'), g('max_1s_mbit'), g('motion_mbit')),
         cpu_ratio)
    print()
    print('PSNR-Y of what a viewer has after the last change, and the most kB in any 1 s window:')
    print()
    print('| content | tool | 0.1 s | 0.25 s | 0.5 s | 1 s | 2 s | most kB in 1 s | CPU over the still 2 s | torn pictures |')
    print('|---|---|---|---|---|---|---|---|---|---|')
    rows('| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f | %.2f s | %.0f |',
         lambda g: (g('still_psnr_100'), g('still_psnr_250'), g('still_psnr_500'), g('still_psnr_1000'),
                    g('still_psnr_2000'), g('max_1s_mbit') * 1000 / 8, g('still_cpu_s'), g('torn')))

if __name__ == '__main__':
    main()
