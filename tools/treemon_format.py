"""Units and tree order shared by treemon-top and treemon-run: human sizes and times, and the order in which a
snapshot's processes are shown, each under its parent. Pure functions on plain values and protocol dicts."""

from __future__ import annotations

import os
from typing import Any, Callable, Mapping, Sequence

_BINARY_UNITS = ("K", "M", "G", "T", "P", "E")

# The kernel's long state names as treemon-top's five-character STATE column and treemon-run's CSV both give them.
_SHORT_STATES = {
    "UninterruptibleDiskSleep": "Disk",
    "LockBlocked": "Lock",
    "Tracing": "Trace",
    "Wakekill": "Kill",
    "Waking": "Wake",
    "Parked": "Park",
    "Suspended": "Susp",
    "Zombie": "Zomb",
}


def program_of(command: str, name: str) -> str:
    """The executable's name: the file name of the command's first word, else the kernel's name for it."""
    words = command.split()
    return os.path.basename(words[0]) if words and command != name else name


def status_name(status: str) -> str:
    """A process state as the tools show it: treemon's name, shortened to five characters at most."""
    return _SHORT_STATES.get(status, status)[:5]


def compact_bytes(count: float) -> str:
    """At most five characters, binary multiples: 512, 4.0K, 12M, 1023K, 1.5G (K is 1024 bytes)."""
    value = max(0.0, float(count))
    if value < 1024:
        return str(int(value))
    for unit in _BINARY_UNITS:
        value /= 1024
        # Round first so that 1023.96 KiB becomes 1.0M rather than a six-character 1024K.
        if round(value, 1) < 10:
            return f"{value:.1f}{unit}"
        if round(value) < 1024 or unit == _BINARY_UNITS[-1]:
            return f"{value:.0f}{unit}"
    raise AssertionError("unreachable")


def short_bytes(count: float) -> str:
    """The compact form with its unit spelt out: 512 B, 4.0 KiB, 12 MiB."""
    compact = compact_bytes(count)
    return compact + " B" if compact[-1].isdigit() else f"{compact[:-1]} {compact[-1]}iB"


def human_bytes(count: float) -> str:
    """Bytes in binary units with the unit spelt out: 512 B, 4.0 KiB, 12.3 MiB, 1.21 GiB."""
    value = max(0.0, float(count))
    if value < 1024:
        return f"{int(value)} B"
    for unit in _BINARY_UNITS:
        value /= 1024
        if round(value, 2) < 10:
            return f"{value:.2f} {unit}iB"
        if round(value, 1) < 1024 or unit == _BINARY_UNITS[-1]:
            return f"{value:.1f} {unit}iB"
    raise AssertionError("unreachable")


def cpu_seconds(milliseconds: int, width: int = 7) -> str:
    """CPU time in seconds with as many decimals as fit the width: 0.25, 12.34, 1234.5, 123456."""
    seconds = max(0, milliseconds) / 1000
    for decimals in (2, 1):
        text = f"{seconds:.{decimals}f}"
        if len(text) <= width:
            return text
    return f"{seconds:.0f}"


def cpu_percent(value: float | None) -> str:
    """A CPU share in percent of one CPU; '-' when treemon had no finite value."""
    if value is None:
        return "-"
    return f"{value:.1f}" if value < 1000 else f"{value:.0f}"


def duration(seconds: float) -> str:
    """A long wall time for a person: 4 min 05 s, 2 h 03 min."""
    whole = int(seconds)
    if whole < 3600:
        return f"{whole // 60} min {whole % 60:02d} s"
    return f"{whole // 3600} h {whole % 3600 // 60:02d} min"


def cut(text: str, width: int) -> str:
    """The text shortened to width characters, its last one an ellipsis when something was dropped."""
    if width <= 0:
        return ""
    if len(text) <= width:
        return text
    return text[: width - 1] + "\u2026"


def printable(text: str) -> str:
    """Control characters (a command line may hold tabs or newlines) shown as spaces so one row stays one row."""
    return "".join(" " if ord(character) < 32 or ord(character) == 127 else character for character in text)


Process = Mapping[str, Any]


def tree_order(processes: Sequence[Process], sibling_key: Callable[[Process], Any]) -> list[tuple[int, Process]]:
    """Every process once, each directly followed by its children (depth one more), siblings in sibling_key order.
    A process whose parent is not among them starts a tree of its own at depth 0."""
    pids = {process["pid"] for process in processes}
    children: dict[int, list[Process]] = {}
    roots: list[Process] = []
    for process in processes:
        parent = process["ppid"]
        if parent in pids and parent != process["pid"]:
            children.setdefault(parent, []).append(process)
        else:
            roots.append(process)
    ordered: list[tuple[int, Process]] = []
    placed: set[int] = set()

    def place(tree_roots: list[Process]) -> None:
        # Depth first without recursion: a deep chain of shells must not hit Python's recursion limit.
        stack = [(0, process) for process in sorted(tree_roots, key=sibling_key, reverse=True)]
        while stack:
            depth, process = stack.pop()
            if process["pid"] in placed:
                continue
            placed.add(process["pid"])
            ordered.append((depth, process))
            below = sorted(children.get(process["pid"], []), key=sibling_key, reverse=True)
            stack.extend((depth + 1, child) for child in below)

    place(roots)
    # Parent links that form a loop leave processes no root reaches; show them rather than lose them.
    place([process for process in processes if process["pid"] not in placed])
    return ordered


_SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".c++", ".C", ".m", ".mm", ".f", ".f90", ".s", ".S", ".rs", ".go",
                    ".java", ".py", ".i", ".ii")


def _short_word(word: str) -> str:
    return os.path.basename(word.rstrip("/")) or word if "/" in word else word


def distinct_labels(commands: Sequence[str], width: int) -> list[str]:
    """Labels that tell the commands apart within width characters, each as its program and what sets it apart
    from the other commands of that program: a source file it names (a compiler's), else the words that fewer than
    half of them share, paths by their file names. One outlier that lacks a word common to the rest does not make
    that word count as differing. Commands shown alike still are told apart by their place: "#2". A program listed
    once is shown whole, cut to the width."""
    words = [printable(command).split() for command in commands]
    programs = [os.path.basename(w[0]) if w else "" for w in words]
    labels = []
    for index, command in enumerate(commands):
        same = [w for w, program in zip(words, programs) if program == programs[index] and w]
        if len(same) < 2 or all(w == words[index] for w in same):
            labels.append(cut(printable(command), width))
            continue
        arguments = words[index][1:]
        sources = [_short_word(word) for word in arguments if not word.startswith("-")
                   and word.endswith(_SOURCE_SUFFIXES) and not word.startswith("/tmp/")]
        if sources:
            differing = sources[:1]
        else:
            counts: dict[str, int] = {}
            for other in same:
                for word in set(other[1:]):
                    counts[word] = counts.get(word, 0) + 1
            # With two commands every word either is shared or differs; with more, a word most of them share is
            # common even where one lacks it.
            shared_by = len(same) if len(same) == 2 else len(same) / 2
            differing = [_short_word(word) for word in arguments if counts.get(word, 0) < shared_by]
        labels.append(cut(" ".join([programs[index], "\u2026", *differing]), width))
    seen: dict[str, int] = {}
    for index, label in enumerate(labels):
        seen[label] = seen.get(label, 0) + 1
        if seen[label] > 1:
            suffix = f" #{seen[label]}"
            labels[index] = cut(label, max(1, width - len(suffix))) + suffix
    return labels
