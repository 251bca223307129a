// The machine's whole process table by pid, parent and name, read from a view of its own that lives only for the
// call. Main thread only; it neither uses nor disturbs the Sampler's view. The entries are plain values the caller
// owns.
#pragma once

#include <cstdint>
#include <vector>

#include "sampling/clock.h"
#include "sampling/process_source.h"
#include "values/values.h"

namespace treemon {

// Ascending pid, pid 0 left out, names repaired to UTF-8 and cut to 1024 bytes.
std::vector<ProcessTableEntry> readProcessTable(ProcessSource& source, Clock& clock);

}  // namespace treemon
