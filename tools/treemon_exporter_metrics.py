"""treemon-exporter's metrics: the figures the main thread publishes after each pass, and the collector that turns
the latest of them into metric families when Prometheus scrapes. A scrape reads what is published and never
starts a pass. The main thread replaces the published figures whole (one reference, swapped); the server's threads
only read them, so no lock is needed and a scrape never sees half a pass."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Iterator

from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, InfoMetricFamily, Metric
from prometheus_client.registry import Collector

from treemon_exporter_counts import TreeFigures, largest_processes


@dataclass(frozen=True)
class ExporterFigures:
    """Everything a scrape shows, as of the latest pass (and of treemon's state since)."""

    up: bool = False
    passes: int = 0
    restarts: int = 0
    last_pass_seconds: float | None = None
    last_pass_unix_seconds: float | None = None
    inaccessible_processes: int = 0
    build: dict[str, str] = field(default_factory=dict)  # labels of treemon_build_info, from treemon's hello
    trees: tuple[TreeFigures, ...] = ()


class Published:
    """The latest figures. Written by the main thread only, read by any."""

    def __init__(self, per_process_cap: int) -> None:
        self.figures = ExporterFigures()
        self.per_process_cap = per_process_cap


def _seconds(milliseconds: int) -> float:
    return milliseconds / 1000.0


class TreemonCollector(Collector):
    """Metric families built from the published figures at each scrape."""

    def __init__(self, published: Published) -> None:
        self._published = published

    def collect(self) -> Iterator[Metric]:
        figures = self._published.figures  # one read: the whole scrape shows the same pass
        yield from self._tree_families(figures.trees)
        yield from self._command_families(figures.trees)
        if self._published.per_process_cap > 0:
            yield from self._process_families(figures.trees, self._published.per_process_cap)
        yield from self._own_families(figures)

    @staticmethod
    def _tree_families(trees: tuple[TreeFigures, ...]) -> Iterator[Metric]:
        labels = ["root"]
        processes = GaugeMetricFamily("treemon_tree_processes", "Processes in the watched tree at the latest pass.",
                                      labels=labels)
        resident = GaugeMetricFamily("treemon_tree_resident_bytes",
                                     "Resident memory of the tree's processes at the latest pass.", labels=labels)
        cpu = CounterMetricFamily("treemon_tree_cpu_seconds",
                                  "CPU time (user and system) used by the tree's processes, those that ended "
                                  "included.", labels=labels)
        read = CounterMetricFamily("treemon_tree_storage_read_bytes",
                                   "Bytes the tree's processes caused to be read from storage.", labels=labels)
        written = CounterMetricFamily("treemon_tree_storage_written_bytes",
                                      "Bytes the tree's processes caused to be written to storage.", labels=labels)
        for tree in trees:
            processes.add_metric([tree.root], tree.processes)
            resident.add_metric([tree.root], tree.resident_bytes)
            cpu.add_metric([tree.root], _seconds(tree.usage.cpu_ms))
            read.add_metric([tree.root], tree.usage.read_bytes)
            written.add_metric([tree.root], tree.usage.written_bytes)
        yield from (processes, resident, cpu, read, written)

    @staticmethod
    def _command_families(trees: tuple[TreeFigures, ...]) -> Iterator[Metric]:
        labels = ["root", "command"]
        processes = GaugeMetricFamily("treemon_command_processes",
                                      "Processes of this command name in the tree at the latest pass.", labels=labels)
        resident = GaugeMetricFamily("treemon_command_resident_bytes",
                                     "Resident memory of the command's processes at the latest pass.", labels=labels)
        cpu = CounterMetricFamily("treemon_command_cpu_seconds",
                                  "CPU time used by the tree's processes of this command name, those that ended "
                                  "included.", labels=labels)
        read = CounterMetricFamily("treemon_command_storage_read_bytes",
                                   "Bytes the command's processes caused to be read from storage.", labels=labels)
        written = CounterMetricFamily("treemon_command_storage_written_bytes",
                                      "Bytes the command's processes caused to be written to storage.",
                                      labels=labels)
        for tree in trees:
            for command in tree.commands:
                names = [tree.root, command.name]
                processes.add_metric(names, command.processes)
                resident.add_metric(names, command.resident_bytes)
                cpu.add_metric(names, _seconds(command.usage.cpu_ms))
                read.add_metric(names, command.usage.read_bytes)
                written.add_metric(names, command.usage.written_bytes)
        yield from (processes, resident, cpu, read, written)

    @staticmethod
    def _process_families(trees: tuple[TreeFigures, ...], cap: int) -> Iterator[Metric]:
        labels = ["root", "pid", "start", "command"]
        resident = GaugeMetricFamily("treemon_process_resident_bytes", "Resident memory of the process.",
                                     labels=labels)
        cpu = CounterMetricFamily("treemon_process_cpu_seconds", "CPU time the process has used since it started.",
                                  labels=labels)
        read = CounterMetricFamily("treemon_process_storage_read_bytes",
                                   "Bytes the process caused to be read from storage, those of the children it "
                                   "waited for included.", labels=labels)
        written = CounterMetricFamily("treemon_process_storage_written_bytes",
                                      "Bytes the process caused to be written to storage, those of the children it "
                                      "waited for included.", labels=labels)
        chosen, left_out = largest_processes(trees, cap)
        for root, process in chosen:
            names = [root, str(process.pid), str(process.start_time_ms // 1000), process.name]
            resident.add_metric(names, process.resident_bytes)
            cpu.add_metric(names, _seconds(process.usage.cpu_ms))
            read.add_metric(names, process.usage.read_bytes)
            written.add_metric(names, process.usage.written_bytes)
        yield from (resident, cpu, read, written)
        yield GaugeMetricFamily("treemon_exporter_processes_left_out",
                                "Watched processes without series of their own at the latest pass, beyond the "
                                "--per-process cap.", value=left_out)

    @staticmethod
    def _own_families(figures: ExporterFigures) -> Iterator[Metric]:
        yield GaugeMetricFamily("treemon_up", "1 while treemon runs and streams, 0 while it is being restarted.",
                                value=1 if figures.up else 0)
        yield CounterMetricFamily("treemon_exporter_passes", "Passes over the process table received from treemon.",
                                  value=figures.passes)
        yield CounterMetricFamily("treemon_exporter_treemon_restarts",
                                  "Times treemon was started again after it ended.", value=figures.restarts)
        if figures.last_pass_seconds is not None:
            yield GaugeMetricFamily("treemon_exporter_last_pass_duration_seconds",
                                    "How long treemon worked on the latest pass.", value=figures.last_pass_seconds)
        if figures.last_pass_unix_seconds is not None:
            yield GaugeMetricFamily("treemon_exporter_last_pass_timestamp_seconds",
                                    "When the latest pass ended, in seconds since the epoch.",
                                    value=figures.last_pass_unix_seconds)
        yield GaugeMetricFamily("treemon_exporter_inaccessible_processes",
                                "Watched processes the latest pass could not measure (they ended during it).",
                                value=figures.inaccessible_processes)
        if figures.build:
            yield InfoMetricFamily("treemon_build", "The treemon and exporter versions.", value=figures.build)
