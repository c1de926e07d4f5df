"""What qorv-enhance refuses before it reads anything: inputs it cannot read, outputs it cannot write, and
an output that is its own input."""
from __future__ import annotations

import os
import sys
from pathlib import Path

from .audio_files import STDIO, final_path, identity, output_container
from .errors import CommandError


def check_input(path):
    if path == STDIO:
        return
    given = Path(path)
    if not given.exists():
        raise CommandError(f"cannot read {path}: no such file or folder")
    if not os.access(given, os.R_OK | (os.X_OK if given.is_dir() else 0)):
        raise CommandError(f"cannot read {path}: permission denied")


def check_folder(folder, what):
    if not folder.is_dir():
        problem = f"{folder} is not a folder" if folder.exists() else f"folder {folder} does not exist"
        raise CommandError(f"cannot write {what}: {problem}")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise CommandError(f"cannot write {what}: folder {folder} is not writable")


def check_output(path):
    if path == STDIO:
        if sys.stdout is None or sys.stdout.isatty():
            raise CommandError("standard output is a terminal: redirect it to a file or a pipe")
        return
    if Path(path).is_dir():
        raise CommandError(f"cannot write {path}: it is a folder (enhance into a folder with --out-dir DIR)")
    output_container(path)
    check_folder(final_path(path).parent, path)


def check_not_the_input(source, output, what="the input"):
    """Refuses an output that is the input file: by the same name, a hard link or a symbolic link."""
    if source == STDIO or output is None:
        return
    if output == STDIO:
        try:
            found = os.fstat(sys.stdout.fileno())
            same = (found.st_dev, found.st_ino) == identity(source)
        except (OSError, ValueError, AttributeError):
            same = False
    else:
        same = identity(output) is not None and identity(output) == identity(source)
    if same:
        name = "standard output" if output == STDIO else output
        raise CommandError(f"cannot write {name}: it is {what} {source}; choose another file")
