"""The source tree's layering: every include goes to the same layer or a lower one, and folder and file
names say what they hold."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]

# Higher layers call lower ones, never the reverse; dsp and model sit side by side and use neither
# each other nor anything above. Under them all lie include/ (the public header qorv.h, the shared
# types) and text/ (text helpers), which every layer may use and which use nothing of the library.
LAYERS = {"python": 5, "client": 4, "plugins": 4, "core": 3, "processor": 2, "dsp": 1, "model": 1, "tensor": 0,
          "include": -1, "text": -1}
INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)', re.M)


def library_sources():
    for folder in LAYERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in (".h", ".c", ".cpp"):
                yield path


def included_file(name, quoted):
    """The library file an include names: a path from the root, or the public header by its name
    through the include path; None for a system header."""
    for base in (ROOT, ROOT / "include") if quoted else (ROOT / "include",):
        if (base / name).is_file():
            return base / name
    return None


def test_includes_go_to_the_same_layer_or_below():
    wrong = []
    for path in library_sources():
        layer = path.relative_to(ROOT).parts[0]
        for quoted, angled in INCLUDE.findall(path.read_text()):
            name = quoted or angled
            target = included_file(name, bool(quoted))
            where = f"{path.relative_to(ROOT)} includes {name}"
            if target is None and angled:
                continue  # a system header
            if target is None or ".." in Path(name).parts:
                wrong.append(where + ", which is no path from the root")
                continue
            top = target.relative_to(ROOT).parts[0]
            if top == "include" and name != target.name:
                wrong.append(where + ": the public header goes by its own name")
            elif top not in LAYERS or (top != layer and LAYERS[top] >= LAYERS[layer]):
                wrong.append(where)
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
