// The machine's whole process table by pid, parent and name, read afresh for the call. Main thread only; it
// neither uses nor disturbs the table the Sampler's passes keep. The entries are plain values the caller owns.
#pragma once

#include <vector>

#include "procfs/procfs.h"
#include "values/values.h"

namespace treemon {

// Ascending pid, pid 0 left out, names repaired to UTF-8 and cut to 1024 bytes.
std::vector<ProcessTableEntry> readProcessTable(ProcessSource& source);

}  // namespace treemon
