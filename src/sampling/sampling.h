// Sampling: one collection pass over the machine's process table and the Snapshot it yields, and the listing of the
// whole process table. The main thread owns the one Sampler; Snapshots and table entries are plain values moved to
// the caller. The table itself and the reads of the kernel are procfs's.
//
// The contract of this folder: other folders include only this header, and may use exactly what it re-exports
// below. The folder's other headers (selection, process_sample, sample_texts, text_rules) are private to it. The
// values a pass yields (Snapshot, ProcessSample, ProcessTableEntry) live in values/, below this folder.
#pragma once

#include "sampling/process_table.h"  // re-exports readProcessTable
#include "sampling/sampler.h"        // re-exports Sampler
