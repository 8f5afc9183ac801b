"""Crash states: the disk as it could be after a power cut, rebuilt from a
trace.

A state is a barrier and a choice.  At barrier b every write before the
b-th flush is on disk (a flush makes the writes before it durable), and of
the writes after it, before the next flush, those chosen: a disk may
persist them in any order, so any subset can be there, and a write that
spans several 4 KiB pieces may be there in part.  A choice names whole
writes ("w12") or pieces of them ("p12.3", the write's fourth piece).

Which states are tried is drawn with a seeded generator: for each barrier,
its prefix (nothing chosen), every single write and every write but one,
then random subsets, whole and in pieces, up to a cap.  The same seed
gives the same states, and a state's barrier and choice rebuild the same
image, byte for byte.
"""

from __future__ import annotations

import hashlib
import os
import random
from collections.abc import Iterable
from dataclasses import dataclass

from .trace import Trace, Write

PIECE = 4096


@dataclass(frozen=True)
class State:
    barrier: int
    # (write index, piece) in the trace's order; piece None: all of it.
    chosen: tuple[tuple[int, int | None], ...]

    def choice(self) -> str:
        """The choice as the rebuild command takes it: "w3,p5.0", or "-"
        for none."""
        if not self.chosen:
            return "-"
        return ",".join(
            f"w{i}" if k is None else f"p{i}.{k}" for i, k in self.chosen
        )

    @classmethod
    def parse(cls, barrier: int, choice: str) -> State:
        chosen: list[tuple[int, int | None]] = []
        if choice != "-":
            for item in choice.split(","):
                if item.startswith("w"):
                    chosen.append((int(item[1:]), None))
                elif item.startswith("p"):
                    i, k = item[1:].split(".")
                    chosen.append((int(i), int(k)))
                else:
                    raise ValueError(f"not a write or a piece: {item!r}")
        return cls(barrier, tuple(sorted(chosen, key=_order)))


def _order(item: tuple[int, int | None]) -> tuple[int, int]:
    return item[0], -1 if item[1] is None else item[1]


def pieces(w: Write) -> list[tuple[int, bytes]]:
    """The write cut at the disk's 4 KiB boundaries: (offset, data) each."""
    out = []
    start = 0
    while start < len(w.data):
        offset = w.offset + start
        end = min(len(w.data), start + PIECE - offset % PIECE)
        out.append((offset, w.data[start:end]))
        start = end
    return out


def draw(trace: Trace, barrier: int, seed: str, cap: int) -> list[State]:
    """The states tried at a barrier: at most cap, the prefix first."""
    epoch = trace.epoch(barrier)
    states = [State(barrier, ())]
    if not epoch or cap <= 1:
        return states
    seen: set[tuple[tuple[int, int | None], ...]] = {()}

    def add(chosen: Iterable[tuple[int, int | None]]) -> None:
        key = tuple(sorted(chosen, key=_order))
        if key not in seen and len(states) < cap:
            seen.add(key)
            states.append(State(barrier, key))

    whole = [(w.index, None) for w in epoch]
    for item in whole:  # each write alone
        add([item])
    for item in whole:  # each write missing
        add([x for x in whole if x != item])
    rng = random.Random(f"{seed}:{barrier}")
    torn = [
        [(w.index, k) for k in range(len(pieces(w)))]
        for w in epoch
        if len(pieces(w)) > 1
    ]
    tries = 0
    while len(states) < cap and tries < cap * 20:
        tries += 1
        if torn and tries % 2:
            # Some writes in part: each write whole, missing, or torn.
            chosen: list[tuple[int, int | None]] = []
            for w in epoch:
                cut = [(w.index, k) for k in range(len(pieces(w)))]
                roll = rng.random()
                if len(cut) > 1 and roll < 0.4:
                    chosen += [p for p in cut if rng.random() < 0.5]
                elif roll < 0.7:
                    chosen.append((w.index, None))
            add(chosen)
        else:
            add([x for x in whole if rng.random() < 0.5])
    return states


def space(trace: Trace, barrier: int) -> int:
    """How many different states a barrier has: each piece of each write
    of its epoch there or not."""
    count = 1
    for w in trace.epoch(barrier):
        count *= 2 ** len(pieces(w))
        if count > 1 << 20:
            break
    return count


def draw_all(trace: Trace, seed: str, cap: int) -> list[State]:
    """The states tried for a trace, about cap in all, shared among its
    barriers: each gets an equal part, or all it has when that is less,
    and what the small ones leave goes to the others.  A barrier whose
    epoch before it was empty gives the same image as the one before, and
    is left out."""
    barriers = [
        b for b in range(trace.barriers) if b == 0 or trace.epoch(b - 1)
    ]
    room = {b: space(trace, b) for b in barriers}
    budget = dict.fromkeys(barriers, 0)
    left = cap
    open_ = [b for b in barriers if room[b] > 0]
    while left > 0 and open_:
        share = max(1, left // len(open_))
        for b in list(open_):
            give = min(share, room[b] - budget[b], left)
            budget[b] += give
            left -= give
            if budget[b] >= room[b]:
                open_.remove(b)
            if left <= 0:
                break
    out: list[State] = []
    for b in barriers:
        out += draw(trace, b, seed, max(1, budget[b]))
    return out


def sparse_copy(source: str, target: str) -> None:
    """Copy an image, its holes left holes."""
    size = os.path.getsize(source)
    with open(source, "rb") as src, open(target, "wb") as dst:
        fd_in, fd_out = src.fileno(), dst.fileno()
        offset = 0
        while offset < size:
            try:
                start = os.lseek(fd_in, offset, os.SEEK_DATA)
            except OSError:  # no data after offset
                break
            end = os.lseek(fd_in, start, os.SEEK_HOLE)
            done = start
            while done < end:
                chunk = os.pread(fd_in, min(end - done, 1 << 20), done)
                if not chunk:
                    break
                os.pwrite(fd_out, chunk, done)
                done += len(chunk)
            offset = end
        os.truncate(fd_out, size)


def digest(path: str) -> str:
    """An image's SHA-256, in hex."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def build(base: str, trace: Trace, state: State, out: str) -> None:
    """The state's image at out: the base image, every durable write of
    its barrier, then what it chose, in the trace's order."""
    sparse_copy(base, out)
    by_index = {w.index: w for w in trace.epoch(state.barrier)}
    with open(out, "r+b") as f:
        fd = f.fileno()
        for w in trace.durable(state.barrier):
            os.pwrite(fd, w.data, w.offset)
        for index, piece in state.chosen:
            w = by_index[index]
            if piece is None:
                os.pwrite(fd, w.data, w.offset)
            else:
                offset, data = pieces(w)[piece]
                os.pwrite(fd, data, offset)
