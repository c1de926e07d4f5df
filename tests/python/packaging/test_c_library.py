"""libqorv.so as C users and plugin hosts get it: it makes them load no HTTPS or cryptography library (only the
Python module's model download needs them), and every result code its header defines has a text."""
import ctypes
import os
import re
from pathlib import Path

import pytest
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile

ROOT = Path(__file__).resolve().parents[3]
DOWNLOAD_STACK = ("libcurl", "libcrypto", "libssl")


def built(variable, name):
    """The built file: QORV_LIBRARY names libqorv.so itself, QORV_LADSPA_DIR the plugin's directory."""
    value = os.environ.get(variable)
    path = (Path(value) / name if name else Path(value)) if value else None
    if path is None or not path.is_file():
        pytest.fail(f"{variable} must name the built {name or 'libqorv.so'}")
    return path


def needed(path):
    with open(path, "rb") as f:
        return [tag.needed for section in ELFFile(f).iter_sections() if isinstance(section, DynamicSection)
                for tag in section.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]


@pytest.mark.parametrize("variable, name", [("QORV_LIBRARY", None), ("QORV_LADSPA_DIR", "qorv_ladspa.so")])
def test_library_needs_no_download_stack(variable, name):
    libraries = needed(built(variable, name))
    assert "libc.so.6" in libraries  # the dynamic section was read
    assert not [lib for lib in libraries if lib.startswith(DOWNLOAD_STACK)], libraries


def test_every_code_of_the_header_has_its_own_text():
    header = (ROOT / "include" / "qorv.h").read_text()
    codes = {int(value): name for name, value in re.findall(r"\bQorvErrorCode_(\w+)\s*=\s*(\d+)", header)}
    assert len(codes) >= 13 and codes[0] == "Success"
    lib = ctypes.CDLL(str(built("QORV_LIBRARY", None)))
    lib.qorv_error_string.argtypes = [ctypes.c_uint32]
    lib.qorv_error_string.restype = ctypes.c_char_p
    texts = {code: lib.qorv_error_string(code).decode() for code in codes}
    assert "unknown error" not in texts.values() and len(set(texts.values())) == len(texts), texts
    for undefined in sorted(set(range(max(codes) + 2)) - set(codes)) + [2**32 - 1]:
        assert lib.qorv_error_string(undefined) == b"unknown error", undefined
