"""qorv-enhance as installed. Its stopping signals are taken over as soon as the launcher imports this
module, before the imports of NumPy, libsndfile and the model runner that take most of a start, and kept
until the exit code is settled: a stop at any moment in between ends the command with the stop's message
and code 1, never with a traceback or the signal's own exit status. This module needs nothing heavier than
the signal module, so that little comes before."""
from __future__ import annotations

import signal
import sys

from .errors import Stop, report_error

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

_stopped = None  # the first stop's signal, whatever the exception it raised became on its way out
_raising = False  # set once main can catch a Stop; until then a stop is only kept
_ending = False  # set once the exit code is settled: a stop from then on changes nothing


def _stop(signum, frame):
    global _stopped
    if _ending:
        return
    _stopped = _stopped or signum
    if _raising:
        raise Stop(signum)


def _take_over():
    for signum in SIGNALS:
        if signal.getsignal(signum) not in (signal.SIG_IGN, _stop):  # under nohup, or a background job's Ctrl-C
            signal.signal(signum, _stop)


# A batch's worker process runs the launcher again as it starts (multiprocessing's spawn, imported by then),
# and gets its handlers from the batch: there the signals keep their defaults until it does.
if "multiprocessing" not in sys.modules:
    _take_over()


def main() -> int:
    global _raising, _ending
    try:
        _take_over()
        _raising = True
        if _stopped is not None:  # while the launcher ran
            raise Stop(_stopped)
        from .enhance import main as enhance

        code = enhance()  # its own handlers while it runs, these again once it has returned
        _ending = True  # right after the call, with no call between at which a handler could run
    except BaseException as error:
        _ending = True
        if _stopped is None and not isinstance(error, KeyboardInterrupt):  # Ctrl-C before this module
            raise  # --help's exit, or a fault that is not a stop
        report_error(Stop(_stopped or signal.SIGINT))
        code = 1
    return code
