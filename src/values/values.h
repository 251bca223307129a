// Values: the plain records that several subsystems share. Sampling makes them, the history keeps them, the
// protocol carries and encodes them, control hands them on. They own their texts, point into nothing and do no I/O,
// so any thread that holds one may read it.
//
// The contract of this folder: other folders include only this header, and may use exactly what it re-exports
// below.
#pragma once

#include "values/external_process.h"     // re-exports ExternalProcess, ExternalProcessSet
#include "values/process_state.h"        // re-exports ProcessState, ProcessStateKind, statusText
#include "values/process_table_entry.h"  // re-exports ProcessTableEntry
#include "values/snapshot.h"             // re-exports Snapshot, ProcessSample, IoSemantics
