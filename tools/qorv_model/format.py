"""Byte-level encoding of qorv model files.

A model file is a small header (identification plus two CRC-32 checksums), a
fixed-width definition length, the definition section (settings and tensor
records in the variable-length encoding) and, on the next 64-byte boundary,
the raw little-endian float32 data region. Everything here works on plain
``bytes`` so that both the writer and the corruption helpers build on the
same primitives.
"""

from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass

SIGNATURE = bytes((0x3D, 0x8B, 0x52, 0xE7, 0x19))
FORMAT_VERSION = 1
DATA_ALIGNMENT = 64

_MAX_U16 = 0xFFFF
_MAX_U32 = 0xFFFF_FFFF
_MAX_U64 = 0xFFFF_FFFF_FFFF_FFFF


def crc32(data: bytes) -> int:
    """CRC-32 as the reader computes it (ISO-HDLC; zlib implements exactly this variant)."""
    return zlib.crc32(data) & _MAX_U32


def encode_varint(value: int, bits: int = 64) -> bytes:
    """Encode an unsigned integer in the shortest variable-length form.

    ``bits`` is the width the reader expects (32 or 64): the 9-byte form exists
    only for 64-bit fields, so a 32-bit field with a larger value cannot be
    written and raises instead of producing a file the reader would reject for
    an unrelated reason.
    """
    if bits not in (32, 64):
        raise ValueError(f"unsupported integer width {bits}")
    value = int(value)
    if value < 0:
        raise ValueError(f"negative value {value} cannot be encoded")
    if value <= 250:
        return bytes((value,))
    if value <= _MAX_U16:
        return b"\xfb" + struct.pack("<H", value)
    if value <= _MAX_U32:
        return b"\xfc" + struct.pack("<I", value)
    if bits == 32:
        raise ValueError(f"value {value} does not fit a 32-bit field")
    if value <= _MAX_U64:
        return b"\xfd" + struct.pack("<Q", value)
    raise ValueError(f"value {value} does not fit a 64-bit field")


def encode_u32(value: int) -> bytes:
    return encode_varint(value, 32)


def encode_size(value: int) -> bytes:
    """Sizes, counts and 64-bit unsigned fields share the 64-bit variable-length form."""
    return encode_varint(value, 64)


def encode_f32(value: float) -> bytes:
    return struct.pack("<f", value)


def encode_flag(value: bool | int) -> bytes:
    """One byte; an int other than 0/1 is written unchanged so invalid flags can be produced."""
    value = int(value)
    if not 0 <= value <= 255:
        raise ValueError(f"flag byte {value} out of range")
    return bytes((value,))


def encode_text(value: str | bytes) -> bytes:
    """Length-prefixed text; ``bytes`` are written verbatim so invalid UTF-8 can be produced."""
    raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    return encode_size(len(raw)) + raw


def padding_length(unpadded_end: int) -> int:
    """Bytes needed after the definition section so the data region starts on a 64-byte boundary."""
    return (DATA_ALIGNMENT - unpadded_end % DATA_ALIGNMENT) % DATA_ALIGNMENT


def build_header(
    version: int,
    model_id: str | bytes,
    body_length: int,
    body_checksum: int,
    header_checksum: int | None = None,
    tail: bytes = b"",
) -> bytes:
    """Header length, signature and the five header fields, plus optional ignored ``tail`` bytes.

    The header checksum covers the signature and the four fields before it; it
    is computed here unless an explicit (possibly stale) value is given.
    """
    covered = (
        SIGNATURE
        + encode_u32(version)
        + encode_text(model_id)
        + encode_size(body_length)
        + encode_u32(body_checksum)
    )
    if header_checksum is None:
        header_checksum = crc32(covered)
    fields = covered + encode_u32(header_checksum) + bytes(tail)
    if len(fields) > _MAX_U16:
        raise ValueError(f"header of {len(fields)} bytes does not fit its 16-bit length")
    return struct.pack("<H", len(fields)) + fields


def build_body(definition: bytes, data_region: bytes, header_length: int, padding_fill: int = 0) -> bytes:
    """Definition length, definition section, padding and data region.

    The padding depends on where the body starts, hence ``header_length`` (H).
    ``padding_fill`` exists because the reader must ignore the padding's value.
    """
    if len(definition) > _MAX_U32:
        raise ValueError("definition section does not fit its 32-bit length")
    pad = padding_length(6 + header_length + len(definition))
    return struct.pack("<I", len(definition)) + bytes(definition) + bytes((padding_fill,)) * pad + bytes(data_region)


def assemble(
    definition: bytes,
    data_region: bytes,
    *,
    model_id: str | bytes,
    version: int = FORMAT_VERSION,
    header_tail: bytes = b"",
    padding_fill: int = 0,
) -> bytes:
    """A complete file with consistent lengths and checksums.

    The header length H is needed for the padding, and H depends on the varint
    widths of the body length and body checksum, which in turn depend on the
    padding; iterate until H is stable (at most a couple of rounds).
    """
    header_length = 0
    for _ in range(8):
        body = build_body(definition, data_region, header_length, padding_fill)
        header = build_header(version, model_id, len(body), crc32(body), tail=header_tail)
        new_length = len(header) - 2
        if new_length == header_length:
            return header + body
        header_length = new_length
    raise AssertionError("header length did not settle")  # pragma: no cover - cannot happen


# --- reading back (for the corruption helpers and layout queries) -------------------------


class _Reader:
    def __init__(self, data: bytes, start: int, end: int):
        self.data = data
        self.pos = start
        self.end = end

    def take(self, count: int) -> bytes:
        if self.pos + count > self.end:
            raise ValueError(f"field at offset {self.pos} runs past the header")
        chunk = self.data[self.pos : self.pos + count]
        self.pos += count
        return chunk

    def varint(self) -> int:
        marker = self.take(1)[0]
        if marker <= 250:
            return marker
        widths = {251: "<H", 252: "<I", 253: "<Q"}
        if marker not in widths:
            raise ValueError(f"invalid variable-length marker {marker} at offset {self.pos - 1}")
        fmt = widths[marker]
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]


@dataclass(frozen=True)
class FileLayout:
    """Offsets of a written file, as the corruption helpers and tests need them.

    ``header_length`` is H (bytes from offset 2 to the end of the header),
    ``definition_length`` is D; ``padding`` is P. Offsets are from the file start.
    """

    header_length: int
    version: int
    version_offset: int
    id_start: int
    id_end: int
    body_length: int
    body_checksum: int
    header_checksum: int
    header_checksum_offset: int
    header_fields_end: int
    definition_length: int
    definition_start: int
    padding: int
    data_start: int
    file_length: int

    @property
    def header_end(self) -> int:
        return 2 + self.header_length

    @property
    def definition_end(self) -> int:
        return self.definition_start + self.definition_length


def file_layout(data: bytes) -> FileLayout:
    """Locate header fields, definition section and data region of a well-formed file.

    Only the structure is read; checksums are reported, not verified, so the
    function also works on files that were deliberately damaged.
    """
    data = bytes(data)
    if len(data) < 2:
        raise ValueError("file shorter than its header length field")
    (header_length,) = struct.unpack_from("<H", data, 0)
    header_end = 2 + header_length
    if header_end > len(data):
        raise ValueError("header runs past the end of the file")
    reader = _Reader(data, 7, header_end)
    version_offset = reader.pos
    version = reader.varint()
    id_length = reader.varint()
    id_start = reader.pos
    reader.take(id_length)
    id_end = reader.pos
    body_length = reader.varint()
    body_checksum = reader.varint()
    header_checksum_offset = reader.pos
    header_checksum = reader.varint()
    if header_end + 4 > len(data):
        raise ValueError("file ends before the definition length")
    (definition_length,) = struct.unpack_from("<I", data, header_end)
    definition_start = header_end + 4
    padding = padding_length(definition_start + definition_length)
    return FileLayout(
        header_length=header_length,
        version=version,
        version_offset=version_offset,
        id_start=id_start,
        id_end=id_end,
        body_length=body_length,
        body_checksum=body_checksum,
        header_checksum=header_checksum,
        header_checksum_offset=header_checksum_offset,
        header_fields_end=reader.pos,
        definition_length=definition_length,
        definition_start=definition_start,
        padding=padding,
        data_start=definition_start + definition_length + padding,
        file_length=len(data),
    )
