#!/usr/bin/env python3
"""Where scrnpipe's CPU goes, stage by stage, from a perf record of it.

    bench/perf_stages.py RECORD.data [RECORD.data ...]

Reads `perf report --no-children` of each record (bench/scenarios.py --perf
makes them) and adds each symbol's share of the samples into its stage. x264's
symbols are named only where the library carries them: run the tool with
LD_LIBRARY_PATH set to a libx264 built with its symbols (the same version as
the system's) for the x264 stages to be told apart.
"""
import re, subprocess, sys

# (stage, test on "dso symbol"), first match wins.
STAGES = [
    ('x264: copy of the input picture', r'libx264.*(plane_copy|frame_copy_picture)'),
    ('x264: border expansion', r'libx264.*expand_border'),
    ('x264: half-pel planes', r'libx264.*(hpel_filter|frame_filter)'),
    ('x264: threads', r'libx264.*(threadpool|threadslice|x264_8_threads)'),
    ('x264: macroblock walk and coding', r'libx264'),
    ('RGB to NV12 conversion', r'(toNV12|libyuv|convert)'),
    ('cursor', r'(Cursor|cursor|Blend)'),
    ('block measures', r'(BlockMeasures|squared|Sad|sad)'),
    ('pictures written by the tool, frame numbers', r'SkipPictures'),
    ('capture (X server, shared memory)', r'(libxcb|sp::x11|Damage|Image)'),
    ('kernel (wake-ups, system calls)', r'kernel'),
    ('C and C++ libraries', r'(libc|libstdc|libm\.|vdso|ld-linux)'),
    ('the rest of the tool', r'.'),
]


def stages(path):
    out = subprocess.run(['perf', 'report', '-i', path, '--no-children', '--sort', 'dso,symbol', '--stdio', '-g', 'none'],
                         capture_output=True, text=True).stdout
    total = {name: 0.0 for name, _ in STAGES}
    for line in out.splitlines():
        m = re.match(r'\s*([\d.]+)%\s+(\S+)\s+\[.\]\s+(.*)', line)
        if not m:
            continue
        key = m.group(2) + ' ' + m.group(3)
        for name, pattern in STAGES:
            if re.search(pattern, key):
                total[name] += float(m.group(1))
                break
    return total


def main():
    results = [stages(p) for p in sys.argv[1:]]
    print('| stage | ' + ' | '.join(sys.argv[1:]) + ' |')
    print('|---' * (len(results) + 1) + '|')
    for name, _ in STAGES:
        print('| %s | %s |' % (name, ' | '.join('%.1f %%' % r[name] for r in results)))


if __name__ == '__main__':
    main()
