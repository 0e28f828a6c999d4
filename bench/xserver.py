"""A private Xvfb for a bench: on a display number the server picks itself
(-displayfd), ended with SIGTERM so that it removes its socket and lock."""
import os, subprocess


def start_xvfb(size, cpus=None, env=None):
    """Xvfb with one screen of SIZE ('WxHxD'), pinned to CPUS when given;
    returns (process, ':N')."""
    r, w = os.pipe()
    cmd = ['Xvfb', '-displayfd', str(w), '-screen', '0', size, '-nolisten', 'tcp', '-noreset']
    if cpus:
        cmd = ['taskset', '-c', cpus] + cmd
    proc = subprocess.Popen(cmd, pass_fds=(w,), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b''
    with os.fdopen(r, 'rb') as f:
        while not number.endswith(b'\n'):
            c = f.read(1)
            if not c:
                break
            number += c
    if not number.strip():
        stop(proc)
        raise SystemExit('Xvfb gave no display number')
    return proc, ':' + number.decode().strip()


def stop(proc):
    """Ends PROC with SIGTERM, and SIGKILL only when it will not go."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
