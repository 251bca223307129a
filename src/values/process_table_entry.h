// One line of the machine's process table as the host receives it: a plain value the process table query makes on
// the main thread and the writer encodes.
#pragma once

#include <cstdint>
#include <string>

namespace treemon {

struct ProcessTableEntry {
  std::string name;  // at most 1024 bytes, valid UTF-8
  uint32_t pid = 0;
  uint32_t ppid = 0;  // 0 when the process has no parent
  bool operator==(const ProcessTableEntry&) const = default;
};

}  // namespace treemon
