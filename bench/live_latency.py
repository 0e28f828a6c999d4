#!/usr/bin/env python3
"""From a change on screen to the picture a client decodes, live: the whole
screen turns black and white in turn (every 250 ms, or FLASH_MS) on a
private 1920x1080 Xvfb, scrnpipe 60 captures it, and each of the README's
client recipes decodes the stream as it comes, its pictures scaled to 32x18
grey; bench/latency.py stamps each decoded picture as it arrives and
matches it to the flash it shows. Also the tool's own units, for reference.

    bench/live_latency.py [seconds]

Tool on CPUs 0-1 (TOOL_CPUS), the bed and the decoder on 2-3 (BED_CPUS).
Uses build-release (built here).
"""
import os, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flashes import Flashes
from xserver import start_xvfb, stop

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, 'build-release')
TOOL_CPUS = os.environ.get('TOOL_CPUS', '0,1')
BED_CPUS = os.environ.get('BED_CPUS', '2,3')
GRAY = '-vf scale=32:18 -pix_fmt gray -f rawvideo -flush_packets 1 -'
CLIENTS = {
    # The README's recipes, with the output each writes here.
    'ffmpeg': 'ffmpeg -v error -probesize 32 -analyzeduration 0 -flags low_delay -threads 1 -f h264 -i - ' + GRAY,
    'ffmpeg, defaults': 'ffmpeg -v error -f h264 -i - ' + GRAY,
    'gstreamer': 'gst-launch-1.0 -q fdsrc ! h264parse ! avdec_h264 max-threads=1 ! videoconvert ! videoscale ! '
                 'video/x-raw,format=GRAY8,width=32,height=18 ! fdsink sync=false',
}


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10
    subprocess.run(['cmake', '-S', ROOT, '-B', BUILD, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release',
                    '-DBUILD_TESTING=OFF', '-DBENCH=ON'], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(['cmake', '--build', BUILD], check=True, stdout=subprocess.DEVNULL)
    xvfb, display = start_xvfb('1920x1080x24', BED_CPUS)
    env = dict(os.environ, DISPLAY=display, SCRNPIPE_CAPTURE='x11')
    subprocess.run(['xdotool', 'mousemove', '1900', '1060'], env=env)
    flash = subprocess.Popen(['taskset', '-c', BED_CPUS, os.path.join(BUILD, 'testpic'), 'flash',
                              os.environ.get('FLASH_MS', '250')], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    events = Flashes(flash)
    tool = 'taskset -c %s %s 60' % (TOOL_CPUS, os.path.join(BUILD, 'scrnpipe'))
    runs = [('scrnpipe, its units', 'video', tool)]
    runs += [(name, 'gray', '%s | taskset -c %s %s' % (tool, BED_CPUS, cmd)) for name, cmd in CLIENTS.items()]
    try:
        for name, kind, cmd in runs:
            sleeper = subprocess.Popen(['sleep', str(seconds)], stdout=subprocess.PIPE)
            out = subprocess.run(['python3', os.path.join(ROOT, 'bench', 'latency.py'), kind, events.path, '--',
                                  'sh', '-c', cmd], stdin=sleeper.stdout, env=env, capture_output=True,
                                 text=True).stdout.strip()
            sleeper.wait()
            print('%s: %s' % (name, out), flush=True)
    finally:
        flash.kill()
        flash.wait()
        events.close()
        os.unlink(events.path)
        stop(xvfb)


if __name__ == '__main__':
    main()
