"""How qorv-enhance stops on SIGINT, SIGTERM and SIGHUP: always without leaving a temporary file, and in a
batch first by finishing the files in progress, then, on a second Ctrl-C, at once."""
from __future__ import annotations

import os
import signal
import threading

from .audio_files import remove_temporaries, stop_deferred
from .errors import Stop

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Finish(BaseException):
    """A batch's first Ctrl-C, raised only to wake the main process from waiting on its workers."""


def say(text):
    # From a signal handler: print() could be interrupted inside a write to the same stream.
    try:
        os.write(2, (("\n" if os.isatty(2) else "") + text + "\n").encode())
    except OSError:
        pass


class Signals:
    """The main process's handlers while a command runs. Every signal raises Stop, except a batch's first
    Ctrl-C (graceful set), which sets stopping and raises Finish only where wake is set. stopped keeps the
    first Stop's signal: code the Stop passes through may turn it into an exception of its own (the
    binding does while it loads NumPy), and the command still has to report the stop."""

    def __init__(self):
        self.graceful = self.stopping = self.wake = False
        self.stopped = None
        self.saved = {}

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for signum in SIGNALS:
                previous = signal.getsignal(signum)
                if previous == signal.SIG_IGN:
                    continue  # under nohup, or Ctrl-C of a background job: stays ignored
                self.saved[signum] = signal.SIG_DFL if previous is None else previous
                signal.signal(signum, self.handle)
        return self

    def __exit__(self, *_):
        for signum, previous in self.saved.items():
            signal.signal(signum, previous)
        self.saved.clear()

    def handle(self, signum, frame):
        if stop_deferred(self.handle, signum, frame):
            return
        if signum == signal.SIGINT and self.graceful and not self.stopping:
            self.stopping = True
            say("qorv-enhance: interrupted: finishing the files in progress (Ctrl-C again stops them)")
            if self.wake:
                raise Finish()
            return
        if self.stopped is None:
            self.stopped = signum
        raise Stop(signum)


def _leave(signum, frame):
    if stop_deferred(_leave, signum, frame):
        return
    remove_temporaries()
    os._exit(128 + signum)


def worker_signals():
    """Initialiser of a batch's worker processes. Ctrl-C reaches them too, but the main process alone
    decides; SIGTERM (the main process stopping them) and SIGHUP end a worker at once, its temporary file
    removed."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, _leave)


def terminate_workers(pool):
    """Stops a process pool's workers now; each removes its own temporary file on the way out."""
    processes = list((getattr(pool, "_processes", None) or {}).values())
    for process in processes:
        if process.is_alive():
            process.terminate()
    for process in processes:
        process.join(timeout=10)
        if process.is_alive():
            process.kill()
