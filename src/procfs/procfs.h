// procfs: the kernel's process table as treemon reads it through /proc. A table of the machine's processes kept
// between refreshes and read only where something can have changed, the figures of the processes a pass reports,
// each read proved to be of the process the table holds, and the listing of the whole machine. The main thread owns
// the one source; what it hands out are values.
//
// The contract of this folder: other folders include only this header, and may use exactly what it re-exports
// below. The shell of system calls, the reader's policy over it, the listing plan and the parsers of /proc text are
// private to it.
#pragma once

#include "procfs/linux_proc_shell.h"      // re-exports raiseOpenFileLimit
#include "procfs/linux_process_source.h"  // re-exports LinuxProcessSource
#include "procfs/process_source.h"        // re-exports ProcessSource, KernelConstants, TableEntry, TableRefresh,
                                          // ReadStatus, ProcessStat, ProcessDetail, ListedProcess
