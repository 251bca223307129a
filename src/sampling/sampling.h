// Sampling: one collection pass over the process table and the Snapshot it yields, the listing of the whole process
// table, the seam over the kernel with its Linux implementation, and the clocks. The main thread owns the one
// Sampler, its views and the ProcessSource behind them; Snapshots and table entries are plain values moved to the
// caller.
//
// The contract of this folder: other folders include only this header, and may use exactly what it re-exports
// below. The folder's other headers (selection, process_sample, proc_parsers, text_rules) are private to it. The
// values a pass yields (Snapshot, ProcessSample, ProcessTableEntry) live in values/, below this folder.
#pragma once

#include "sampling/clock.h"                 // re-exports Clock, SystemClock, MonotonicTime, WallTime, unixMillis
#include "sampling/linux_process_source.h"  // re-exports LinuxProcessSource, raiseOpenFileLimit
#include "sampling/process_source.h"        // re-exports ProcessSource, ProcessFile, KernelConstants
#include "sampling/process_table.h"         // re-exports readProcessTable
#include "sampling/sampler.h"               // re-exports Sampler
