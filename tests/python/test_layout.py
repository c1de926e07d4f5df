"""The source tree's layering: every include goes to the same layer or a lower one, and folder and file
names say what they hold."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Higher layers call lower ones, never the reverse; dsp and model sit side by side and use neither
# each other nor anything above. The public header core/qorv.h (the shared types) is open to all.
LAYERS = {"python": 5, "client": 4, "plugins": 4, "core": 3, "processor": 2, "dsp": 1, "model": 1, "tensor": 0}
OPEN_TO_ALL = {"core/qorv.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def library_sources():
    for folder in LAYERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in (".h", ".c", ".cpp"):
                yield path


def test_includes_go_to_the_same_layer_or_below():
    wrong = []
    for path in library_sources():
        layer = path.relative_to(ROOT).parts[0]
        for target in INCLUDE.findall(path.read_text()):
            top = target.split("/")[0]
            if target in OPEN_TO_ALL or top not in LAYERS or top == layer:
                continue
            if LAYERS[top] >= LAYERS[layer]:
                wrong.append(f"{path.relative_to(ROOT)} includes {target}")
    assert not wrong, "\n".join(wrong)


def test_names_are_plain():
    wrong = []
    for path in library_sources():
        parts = path.relative_to(ROOT).parts
        if path.stem in ("mod", "local") or "-" in "".join(parts[:-1]):
            wrong.append(str(path.relative_to(ROOT)))
        if any(a == b for a, b in zip(parts[:-1], parts[1:-1])):  # a folder inside one of its own name
            wrong.append(str(path.relative_to(ROOT)))
    assert not wrong, "\n".join(wrong)
