"""The corpus' sample rate and the small helpers every build step shares."""
import hashlib
import subprocess
import time

SR = 16000       # the corpus' rate: set_rate() sets it before anything is built
T0 = time.time()


def set_rate(rate):
    global SR
    SR = int(rate)


def full_band():
    """The 48 kHz corpus: per-source band limits are recorded."""
    return SR > 16000


def log(msg):
    print(f"[{time.time() - T0:7.1f}s] {msg}", flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def h01(s):
    """Deterministic pseudo-random number in [0, 1) from a string."""
    return int(hashlib.sha1(s.encode()).hexdigest()[:12], 16) / float(1 << 48)
