/*
 * Lists the processes once, copies each into an entry with its name passed through hostText, and
 * sorts the copies by pid.
 */
#include "sampling/process_table.h"

#include <algorithm>

#include "sampling/text_rules.h"

namespace treemon {

std::vector<ProcessTableEntry> readProcessTable(ProcessSource& source) {
  std::vector<ProcessTableEntry> entries;
  {
    // Released before the caller writes the reply.
    std::vector<ListedProcess> processes;
    // A failed listing gives an empty table, which the caller cannot tell from one without
    // processes.
    if (!source.listProcesses(processes)) return entries;
    entries.reserve(processes.size());
    for (const ListedProcess& process : processes) {
      if (process.pid == 0) continue;
      entries.push_back(ProcessTableEntry{hostText(process.name, kMaxNameBytes), process.pid, process.ppid});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const ProcessTableEntry& a, const ProcessTableEntry& b) { return a.pid < b.pid; });
  return entries;
}

}  // namespace treemon
