"""The recorder's log: every write a device received, with its data, every
flush, and the marks a workload wrote, in the order they came.

On disk it is a header line, then records: "W" with the write's offset
(u64) and length (u32) and its data, "F" for a flush, and "M" with a mark's
length (u32) and text.
"""

from __future__ import annotations

import struct
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import BinaryIO

HEADER = b"fsclobber power-cut trace 1\n"
WRITE = struct.Struct("<cQI")
MARK = struct.Struct("<cI")
FLUSH = b"F"


def write_record(out: BinaryIO, offset: int, data: bytes) -> None:
    out.write(WRITE.pack(b"W", offset, len(data)) + data)


def flush_record(out: BinaryIO) -> None:
    out.write(FLUSH)


def mark_record(out: BinaryIO, text: str) -> None:
    raw = text.encode()
    out.write(MARK.pack(b"M", len(raw)) + raw)


@dataclass(frozen=True)
class Write:
    index: int  # its place among the trace's writes
    offset: int
    data: bytes


@dataclass
class Trace:
    """The writes in order, and the flushes and marks among them."""

    writes: list[Write] = field(default_factory=list)
    # For each flush, how many writes came before it.
    flushes: list[int] = field(default_factory=list)
    # For each mark, how many flushes came before it.
    marks: dict[str, int] = field(default_factory=dict)

    def epoch(self, barrier: int) -> list[Write]:
        """The writes after flush number barrier (0: before any flush) and
        before the next: those a disk may persist in any order, or not at
        all, if the power goes before the next flush."""
        start = self.flushes[barrier - 1] if barrier > 0 else 0
        end = (
            self.flushes[barrier]
            if barrier < len(self.flushes)
            else len(self.writes)
        )
        return self.writes[start:end]

    def durable(self, barrier: int) -> list[Write]:
        """The writes every state at this barrier holds: all before the
        flush number barrier."""
        return self.writes[: self.flushes[barrier - 1]] if barrier else []

    @property
    def barriers(self) -> int:
        """The number of barriers states are built at: one per flush, and
        the one before the first."""
        return len(self.flushes) + 1


def records(source: BinaryIO) -> Iterator[tuple[str, int, bytes]]:
    """("W", offset, data), ("F", 0, b""), ("M", 0, text) in order."""
    if source.read(len(HEADER)) != HEADER:
        raise ValueError("not a power-cut trace")
    while True:
        kind = source.read(1)
        if not kind:
            return
        if kind == b"W":
            rest = source.read(WRITE.size - 1)
            _, offset, length = WRITE.unpack(kind + rest)
            data = source.read(length)
            if len(data) != length:
                raise ValueError("a trace cut short in a write")
            yield "W", offset, data
        elif kind == FLUSH:
            yield "F", 0, b""
        elif kind == b"M":
            (length,) = struct.unpack("<I", source.read(4))
            yield "M", 0, source.read(length)
        else:
            raise ValueError(f"unknown record {kind!r} in a trace")


def load(path: str) -> Trace:
    trace = Trace()
    with open(path, "rb") as f:
        for kind, offset, data in records(f):
            if kind == "W":
                trace.writes.append(Write(len(trace.writes), offset, data))
            elif kind == "F":
                trace.flushes.append(len(trace.writes))
            else:
                trace.marks[data.decode()] = len(trace.flushes)
    return trace
