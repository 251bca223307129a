"""The tree's proportional memory (PSS): each process's resident pages, a page shared by n processes counted as
1/n in each, so that the sum over the tree counts a shared page once. treemon reports RSS, whose sum counts a page
shared by a build's hundred compilers a hundred times. The kernel's figure is in /proc/PID/smaps_rollup, which
costs a walk of the process's page tables to read, so treemon-run reads it only at a sample where the tree's RSS sum
reaches a new peak. A process whose file cannot be read (another user's) makes the figure unknown rather than
low. The parser is pure; read_tree_pss reads /proc."""

from __future__ import annotations

from typing import Any, Iterable, Mapping

from treemon_final_sample import still_running
from treemon_tool_support import identify


def parse_pss_bytes(rollup_text: str) -> int | None:
    """The Pss line of a smaps_rollup text, in bytes; None when there is none. A zombie's file is empty: 0."""
    if not rollup_text.strip():
        return 0
    for line in rollup_text.splitlines():
        name, _, rest = line.partition(":")
        if name == "Pss":
            parts = rest.split()
            if parts and parts[0].isdigit():
                return int(parts[0]) * 1024  # the kernel writes kB, meaning KiB
    return None


def read_tree_pss(processes: Iterable[Mapping[str, Any]]) -> int | None:
    """The sum of the processes' PSS now; processes that have ended since count 0; None when one cannot be
    read."""
    total = 0
    for process in processes:
        try:
            with open(f"/proc/{process['pid']}/smaps_rollup", encoding="ascii", errors="replace") as rollup:
                text = rollup.read()
        except FileNotFoundError:
            continue
        except OSError:
            if not still_running(process):
                continue  # ending as it was read (its memory is going), ended, or its pid is another's by now
            return None
        if identify(process["pid"], process["startTimeMs"]) is None:
            continue
        value = parse_pss_bytes(text)
        if value is None:
            return None
        total += value
    return total
