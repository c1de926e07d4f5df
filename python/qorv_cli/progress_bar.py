"""qorv-enhance's progress bar."""
from __future__ import annotations

import sys

from .errors import PROGRAM


class Bar:
    """Progress on standard error, drawn only when standard error is a terminal."""

    WIDTH = 40

    def __init__(self, enabled):
        self.enabled = enabled and sys.stderr is not None and sys.stderr.isatty()
        self.line = ""

    def update(self, fraction, note=""):
        if not self.enabled:
            return
        line = f"{PROGRAM} [{'#' * int(fraction * self.WIDTH):<{self.WIDTH}}] {int(fraction * 100):3d}%{note}"
        if line != self.line:  # one write per visible change, not per block
            sys.stderr.write("\r" + line)
            sys.stderr.flush()
            self.line = line

    def clear(self):
        """Makes room for another line on standard error; the next update draws the bar again."""
        if self.line:
            sys.stderr.write("\r" + " " * len(self.line) + "\r")
            self.line = ""

    def close(self):
        if self.line:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self.line = ""
