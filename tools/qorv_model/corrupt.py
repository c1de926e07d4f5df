"""Damaging a valid model file in controlled ways, to exercise the reader's checks.

All helpers are pure functions from bytes to bytes. Most malformations are
only interesting when everything else stays consistent (a trailing byte in
the definition section must not also break a checksum), so the helpers that
change a length or a field repair whatever the reader would otherwise trip
over first, unless told not to.
"""

from __future__ import annotations

import struct

from . import format as fmt
from .format import FileLayout, file_layout

__all__ = [
    "FileLayout",
    "file_layout",
    "id_range",
    "data_region_start",
    "with_byte",
    "append_bytes",
    "with_version",
    "recompute_checksums",
    "replace_definition",
    "extend_definition",
    "definition_bytes",
    "header_length",
]


def id_range(data: bytes) -> tuple[int, int]:
    """(start, end) offsets of the id text's bytes, without its length prefix."""
    layout = file_layout(data)
    return layout.id_start, layout.id_end


def data_region_start(data: bytes) -> int:
    return file_layout(data).data_start


def with_byte(data: bytes, offset: int, value: int) -> bytes:
    """The file with the byte at ``offset`` replaced (checksums untouched)."""
    if not 0 <= offset < len(data):
        raise IndexError(f"offset {offset} outside a file of {len(data)} bytes")
    out = bytearray(data)
    out[offset] = value
    return bytes(out)


def append_bytes(data: bytes, extra: bytes = b"\x00") -> bytes:
    """The file with bytes appended after the data region (body length left as it was)."""
    return bytes(data) + bytes(extra)


def _rebuild_header(data: bytes, layout: FileLayout, *, version=None, body_length=None, body_checksum=None,
                    header_checksum=None, keep_header_checksum=False) -> bytes:  # fmt: skip
    """Re-encode the header fields (their widths may change, and so may H) in front of the body.

    The body itself is taken as it is; when H changes, the caller must rebuild
    the body too if its padding depends on H (see ``_with_body``).
    """
    data = bytes(data)
    tail = data[layout.header_fields_end : layout.header_end]
    if keep_header_checksum:
        header_checksum = layout.header_checksum
    header = fmt.build_header(
        layout.version if version is None else version,
        data[layout.id_start : layout.id_end],
        layout.body_length if body_length is None else body_length,
        layout.body_checksum if body_checksum is None else body_checksum,
        header_checksum,
        tail,
    )
    return header + data[layout.header_end :]


def with_version(data: bytes, version: int, *, fix_header_checksum: bool = True) -> bytes:
    """The file with another format version.

    With ``fix_header_checksum`` the header checksum is recomputed over the new
    header; without, the old checksum value is kept (so it no longer matches).
    A version whose encoding has another width changes H, which moves the
    body; the padding is then rebuilt so the data region stays on its boundary.
    """
    layout = file_layout(data)
    return _with_body(
        data,
        layout,
        _body_parts(data, layout),
        version=version,
        keep_header_checksum=not fix_header_checksum,
    )


def recompute_checksums(data: bytes, *, fix_body_length: bool = False) -> bytes:
    """The file with its body checksum, then its header checksum, recomputed over the bytes as they are.

    ``fix_body_length`` also sets the body length to the bytes actually present.
    If a checksum's encoding changes width, H changes and the body is re-padded
    (and its length fixed) so the data region stays where the reader looks for it.
    """
    layout = file_layout(data)
    body = bytes(data)[layout.header_end :]
    out = _rebuild_header(
        data,
        layout,
        body_length=len(body) if fix_body_length else None,
        body_checksum=fmt.crc32(body),
    )
    if header_length(out) != layout.header_length:
        return _with_body(data, layout, _body_parts(data, layout))
    return out


def _body_parts(data: bytes, layout: FileLayout) -> tuple[bytes, bytes, int]:
    data = bytes(data)
    definition = data[layout.definition_start : layout.definition_end]
    region = data[layout.data_start :]
    padding = data[layout.definition_end : layout.data_start]
    fill = padding[0] if padding else 0
    return definition, region, fill


def _with_body(data: bytes, layout: FileLayout, parts: tuple[bytes, bytes, int], *, version=None,
               keep_header_checksum=False) -> bytes:  # fmt: skip
    """Reassemble the file around (definition, data region, padding fill) with consistent
    D, padding, body length and body checksum; H is iterated until it is stable."""
    definition, region, fill = parts
    data = bytes(data)
    tail = data[layout.header_fields_end : layout.header_end]
    model_id = data[layout.id_start : layout.id_end]
    version = layout.version if version is None else version
    header_length = layout.header_length
    for _ in range(8):
        body = fmt.build_body(definition, region, header_length, fill)
        header_checksum = layout.header_checksum if keep_header_checksum else None
        header = fmt.build_header(version, model_id, len(body), fmt.crc32(body), header_checksum, tail)
        if len(header) - 2 == header_length:
            return header + body
        header_length = len(header) - 2
    raise AssertionError("header length did not settle")  # pragma: no cover


def replace_definition(data: bytes, definition: bytes) -> bytes:
    """The file with another definition section; D, padding, body length and both checksums follow."""
    layout = file_layout(data)
    _, region, fill = _body_parts(data, layout)
    return _with_body(data, layout, (bytes(definition), region, fill))


def extend_definition(data: bytes, extra: bytes = b"\x00") -> bytes:
    """The file with bytes added at the end of the definition section, everything else consistent.

    The data region moves to the next boundary after the longer section; tensor
    offsets are relative to the region, so they stay valid.
    """
    layout = file_layout(data)
    definition, region, fill = _body_parts(data, layout)
    return _with_body(data, layout, (definition + bytes(extra), region, fill))


def definition_bytes(data: bytes) -> bytes:
    layout = file_layout(data)
    return bytes(data)[layout.definition_start : layout.definition_end]


def header_length(data: bytes) -> int:
    return struct.unpack_from("<H", data, 0)[0]
