// The machine's whole process table by pid, parent and name, read from a view of its own that lives only for the
// call. Main thread only; it neither uses nor disturbs the Sampler's view. The entries are plain values the caller
// owns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sampling/clock.h"
#include "sampling/process_source.h"

namespace treemon {

// One line of the machine's process table as the host receives it.
struct ProcessTableEntry {
  std::string name;  // at most 1024 bytes, valid UTF-8
  uint32_t pid = 0;
  uint32_t ppid = 0;  // 0 when the process has no parent
  bool operator==(const ProcessTableEntry&) const = default;
};

// Ascending pid, pid 0 left out, names repaired to UTF-8 and cut to 1024 bytes.
std::vector<ProcessTableEntry> readProcessTable(ProcessSource& source, Clock& clock);

}  // namespace treemon
