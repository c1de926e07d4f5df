"""The one kind of failure qorv-enhance reports, the stop it reports as one, and the texts it gives for the
failures of others."""
from __future__ import annotations

import os
import re
import signal
import sys

PROGRAM = "qorv-enhance"  # the name every line it reports starts with

# libsndfile's code for a failing system call; its own text for it names no cause.
SNDFILE_SYSTEM_ERROR = 2


class CommandError(Exception):
    """A failure reported as one line on standard error."""


class Stop(BaseException):
    """A signal to stop now: the file in progress is abandoned and its temporary file removed. Not an
    Exception, so that no handler for failures of one file takes it for one."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum

    def __str__(self):
        return "interrupted" if self.signum == signal.SIGINT else f"stopped by {signal.Signals(self.signum).name}"


def report_error(message):
    try:
        print(f"{PROGRAM}: error: {message}", file=sys.stderr)
    except OSError:  # standard error gone with a hung-up terminal
        pass


class BatchAbandoned(Exception):
    """The workers of a batch cannot be reached any more: the files not done are reported as such."""


def reason(error):
    """The first line of an exception's message, without libsndfile's prefixes and our temporary file names."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror  # the path it names is a temporary one, or the one the message names already
    text = (getattr(error, "error_string", None) or str(error) or type(error).__name__).splitlines()[0]
    return text.removeprefix("Error : ")


def sound_file_reason(error, sound_file=None):
    """reason(), with the cause of a failing system call ("No space left on device") where libsndfile would
    only say "System error.". sound_file is the open file the error came from, if any."""
    if getattr(error, "code", None) != SNDFILE_SYSTEM_ERROR:
        return reason(error)
    import soundfile as sf

    try:
        # libsndfile keeps the system's text per file; soundfile shows only the generic one.
        handle = sound_file._file if sound_file is not None and not sound_file.closed else sf._ffi.NULL
        text = sf._ffi.string(sf._snd.sf_strerror(handle)).decode("utf-8", "replace")
        match = re.fullmatch(r"System error : (.+?)\.?", text)
        if match:
            return match.group(1)
        code = sf._ffi.errno
        if code:
            return os.strerror(code)
    except Exception:  # an older soundfile without these names: its own text is still true
        pass
    return reason(error)
