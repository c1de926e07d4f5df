"""The spectrograms of qorv-enhance's --plot: the input above the output, on the input's colour scale."""
from __future__ import annotations

from pathlib import Path

from .audio_files import final_path, publish, remove_temporary, temporary_beside
from .errors import CommandError, reason
from .path_checks import check_folder


def check_plot(path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        from matplotlib.figure import Figure
    except ImportError:
        raise CommandError("--plot needs matplotlib: pip install 'qorv_sdk[plot]'") from None
    kind = Path(path).suffix.lower().lstrip(".")
    if kind not in Figure().canvas.get_supported_filetypes():
        raise CommandError(f"cannot write {path}: unknown picture format '{kind}' (use .png, .svg or .pdf)")
    check_folder(final_path(path).parent, path)


def plot(path, before, after, rate):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(2, 1, figsize=(10, 6), sharex=True)
    images = []
    for axis, signal_, title in ((axes[0], before, "input"), (axes[1], after, "output")):
        images.append(axis.specgram(signal_[0], Fs=rate, NFFT=1024, noverlap=768, cmap="magma")[3])
        axis.set_title(title)
        axis.set_ylabel("Hz")
    # One colour scale, the input's: scaled to its own range, the output's quieter bands (noise taken
    # away) would stretch to the same colours and look as loud as before.
    images[1].set_clim(*images[0].get_clim())
    axes[1].set_xlabel("seconds")
    figure.tight_layout()
    try:
        target = final_path(path)
        temporary = temporary_beside(target)
        try:
            figure.savefig(temporary, dpi=100, format=Path(path).suffix.lower().lstrip("."))
            publish(temporary, target)
        except BaseException:
            remove_temporary(temporary)
            raise
    except Exception as error:
        raise CommandError(f"cannot write {path}: {reason(error)}") from None
    finally:
        plt.close(figure)
