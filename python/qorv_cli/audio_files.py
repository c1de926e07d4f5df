"""Audio in and out of qorv-enhance: formats, a reader and a writer that go block by block, and the
temporary files through which every output is published whole or not at all."""
from __future__ import annotations

import glob
import os
import re
import shutil
import signal
import stat
import sys
import tempfile
import threading
from contextlib import contextmanager
from pathlib import Path

import soundfile as sf

from .errors import CommandError, reason, sound_file_reason

STDIO = "-"

# Containers by file extension; folders are searched for the same extensions.
FORMATS = {".wav": "WAV", ".flac": "FLAC", ".ogg": "OGG", ".oga": "OGG", ".mp3": "MP3",
           ".aif": "AIFF", ".aiff": "AIFF"}

# Resolution of the sample formats a container may offer in place of the input's; ULAW and ALAW
# only ever come in, and count as the 16 bits they decode to.
SAMPLE_BITS = {"PCM_U8": 8, "PCM_S8": 8, "PCM_16": 16, "PCM_24": 24, "PCM_32": 32, "FLOAT": 33, "DOUBLE": 65}
SOURCE_BITS = {**SAMPLE_BITS, "ULAW": 16, "ALAW": 16}

COPY_BYTES = 1 << 20  # chunk of standard input or output copied at once


def display(path):
    return "standard input" if path == STDIO else str(path)


def output_container(path):
    """The container an output path asks for by its extension, if this libsndfile can write it."""
    suffix = Path(path).suffix.lower()
    container = FORMATS.get(suffix)
    if container is None:
        known = ", ".join(sorted({s.lstrip(".") for s in FORMATS}))
        raise CommandError(f"cannot write {path}: unknown audio format "
                           f"'{suffix or '(no extension)'}' (known: {known})")
    if container not in sf.available_formats():
        raise CommandError(f"cannot write {path}: libsndfile {sf.__libsndfile_version__} here cannot write "
                           f"{container}")
    return container


def choose_subtype(subtype, container):
    """The input's sample format if the container holds it, else the nearest one it has without inventing
    resolution (FLOAT into FLAC: PCM_24), else the container's own (Vorbis, MP3)."""
    if sf.check_format(container, subtype):
        return subtype
    bits = SOURCE_BITS.get(subtype)
    options = [s for s in SAMPLE_BITS if sf.check_format(container, s)]
    if bits is None or not options:
        return sf.default_subtype(container)
    below = [s for s in options if SAMPLE_BITS[s] <= bits]
    return max(below, key=SAMPLE_BITS.get) if below else min(options, key=SAMPLE_BITS.get)


# -------------------------------------------------------------------------------------- file identity

def identity(path):
    """(device, inode) of the file a path leads to, through any links; None if it leads nowhere."""
    try:
        found = os.stat(path)
    except (OSError, ValueError):
        return None
    return found.st_dev, found.st_ino


def final_path(path):
    """The file a write to path replaces. A symbolic link is written through, so that it stays a link and
    what it points to gets the new content; replacing the link itself would turn it into a file."""
    if not os.path.islink(path):
        return Path(path)
    real = Path(os.path.realpath(path))
    if real.is_symlink():  # realpath stops at a loop
        raise CommandError(f"cannot write {path}: its symbolic links lead in a circle")
    return real


# --------------------------------------------------------------------------------- atomic publishing

_temporaries = set()  # temporary files of this process not yet published or removed
_STOPPING_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


_held = {"depth": 0, "pending": None}  # the stop that came while a temporary file was created or renamed


def stop_deferred(handler, signum, frame):
    """For the stopping signals' handlers: True when a temporary file is being created or renamed, in
    which case handler(signum, frame) runs as soon as that is done."""
    if not _held["depth"]:
        return False
    _held["pending"] = (handler, signum, frame)
    return True


@contextmanager
def _signals_held():
    """Holds back the signals that stop the program while a temporary file is created or renamed, so
    that one is never on disk without being in the list a stop cleans up. Blocking them in this thread is
    not enough: another thread (NumPy's, the BLAS library's) may take the signal, and Python then runs the
    handler in this thread at any point, so the handlers defer to the end of the section too."""
    if threading.current_thread() is not threading.main_thread():
        yield  # Python runs signal handlers in the main thread only
        return
    _held["depth"] += 1
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _STOPPING_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
        _held["depth"] -= 1
        pending = _held["pending"] if not _held["depth"] else None
        if pending is not None:
            _held["pending"] = None
            pending[0](pending[1], pending[2])  # a stop goes before a failure of the section


def new_file_mode(target):
    """Permissions for a file replacing target: those it has, or what the umask gives a new file
    (mkstemp's 0600 would otherwise stay)."""
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask


def temporary_beside(target, tag=""):
    """A new hidden .NAME.PID.XXXX.part file in target's folder, listed for removal until it is published.
    The process id names the process it belongs to; a batch's tag (.NAME.PID.TAG.XXXX.part) lets the batch
    find what its workers left, on whichever host they ran."""
    target = Path(target)
    with _signals_held():
        fd, temporary = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.{os.getpid()}."
                                         + (f"{tag}." if tag else ""), suffix=".part")
        _temporaries.add(temporary)
    os.close(fd)
    return temporary


def publish(temporary, target):
    """Puts the finished temporary in place of target, in one rename."""
    os.chmod(temporary, new_file_mode(target))
    with _signals_held():
        os.replace(temporary, target)
        _temporaries.discard(temporary)


def remove_temporary(temporary):
    Path(temporary).unlink(missing_ok=True)
    _temporaries.discard(temporary)


def remove_temporaries():
    """Removes every temporary file of this process: the cleanup of a stop, which may come anywhere."""
    for temporary in list(_temporaries):
        try:
            os.unlink(temporary)
        except OSError:
            pass
        _temporaries.discard(temporary)


def remove_batch_temporaries(folders, tag):
    """Removes the temporary files that the batch tagged tag left in folders: those of workers that ended
    without cleaning up, killed or on a host that went away, and of any that did not stop when told to.
    One look at each folder, however many files the batch wrote there."""
    pattern = re.compile(rf"\..+\.\d+\.{re.escape(tag)}\.\w+\.part")
    for folder in folders:
        try:
            for temporary in Path(folder).glob(f".*.{glob.escape(tag)}.*.part"):
                if pattern.fullmatch(temporary.name):
                    temporary.unlink(missing_ok=True)
        except OSError:
            pass


# ------------------------------------------------------------------------------------ reader, writer

class Reader:
    """An input file, or standard input, opened and checked but not yet read. Standard input is copied to
    an unnamed temporary file first: libsndfile needs to seek in it."""

    def __init__(self, path):
        self.path, self.spool = path, None
        if path == STDIO:
            if sys.stdin is None or sys.stdin.isatty():
                raise CommandError("standard input is a terminal: pipe a WAV or FLAC file into it")
            try:
                self.spool = tempfile.TemporaryFile()
                shutil.copyfileobj(sys.stdin.buffer, self.spool, COPY_BYTES)
                empty = self.spool.tell() == 0
                self.spool.seek(0)
            except OSError as error:
                self.close()
                raise CommandError(f"cannot read standard input: {reason(error)}") from None
            if empty:
                self.close()
                raise CommandError("cannot read standard input: it is empty")
            source = self.spool.fileno()
        else:
            source = path
        try:
            self.file = sf.SoundFile(source, closefd=False) if self.spool else sf.SoundFile(source)
        except Exception as error:  # soundfile reports unreadable files in several ways
            self.close()
            raise CommandError(f"cannot read {display(path)}: {sound_file_reason(error)}") from None
        self.rate, self.channels = self.file.samplerate, self.file.channels
        self.frames, self.subtype = self.file.frames, self.file.subtype
        if not 8000 <= self.rate <= 192000:
            self.close()
            raise CommandError(f"unsupported sample rate {self.rate} Hz in {display(path)} (8000 to 192000 Hz)")

    def blocks(self, frames):
        """The audio as [frames, channels] float32 arrays of up to frames frames, to the end."""
        while True:
            try:
                chunk = self.file.read(frames, dtype="float32", always_2d=True)
            except Exception as error:
                raise CommandError(f"cannot read {display(self.path)}: {sound_file_reason(error, self.file)}") \
                    from None
            if not len(chunk):
                return
            yield chunk

    def close(self):
        if getattr(self, "file", None) is not None:
            self.file.close()
        if self.spool is not None:
            self.spool.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class Writer:
    """An output opened before any processing, so that what libsndfile refuses (MP3 at 96 kHz, ...) fails
    first, then written block by block. A file is written through a temporary file beside the file it
    replaces, and standard output through an unnamed temporary file, copied out once complete: a failure
    leaves nothing behind, and a WAV header needs the length that a pipe cannot seek back to."""

    def __init__(self, path, rate, channels, container, subtype, tag=""):
        self.path, self.temporary, self.spool, self.file = path, None, None, None
        self.where = "standard output" if path == STDIO else str(path)
        try:
            if path == STDIO:
                self.spool = tempfile.TemporaryFile()
                self.file = sf.SoundFile(self.spool.fileno(), "w", rate, channels, subtype, format=container,
                                         closefd=False)
            else:
                self.target = final_path(path)
                self.temporary = temporary_beside(self.target, tag)
                self.file = sf.SoundFile(self.temporary, "w", rate, channels, subtype, format=container)
        except CommandError:
            self.discard()
            raise
        except Exception as error:
            cause = sound_file_reason(error)
            self.discard()
            raise CommandError(f"cannot write {self.where} as {container} {subtype} at {rate} Hz: {cause}") \
                from None

    def write(self, audio):
        """Appends [channels, frames] audio."""
        try:
            self.file.write(audio.T)
        except Exception as error:
            cause = sound_file_reason(error, self.file)
            self.discard()
            raise CommandError(f"cannot write {self.where}: {cause}") from None

    def commit(self):
        """Completes the output: publishes the file, or copies the audio to standard output."""
        try:
            self.file.close()
            if self.temporary is None:
                self.spool.seek(0)
                out = sys.stdout.buffer
                shutil.copyfileobj(self.spool, out, COPY_BYTES)
                out.flush()
            else:
                publish(self.temporary, self.target)
        except Exception as error:
            cause = sound_file_reason(error)
            self.discard()
            if isinstance(error, BrokenPipeError):
                # Keeps the interpreter's own flush at exit from reporting the closed pipe again.
                os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            raise CommandError(f"cannot write {self.where}: {cause}") from None
        finally:
            if self.spool is not None:
                self.spool.close()

    def discard(self):
        if self.file is not None and not self.file.closed:
            try:
                self.file.close()
            except Exception:
                pass
        if self.temporary is not None:
            remove_temporary(self.temporary)
        if self.spool is not None:
            self.spool.close()
