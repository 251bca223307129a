#include "sampling/process_table.h"

#include <algorithm>

#include "sampling/identity_view.h"
#include "sampling/text_rules.h"

namespace treemon {

std::vector<ProcessTableEntry> readProcessTable(ProcessSource& source, Clock& clock) {
  std::vector<ProcessTableEntry> entries;
  {
    // A view of its own, released before the caller writes the reply: the Sampler's CPU history stays untouched.
    IdentityView view(source, clock);
    view.refreshAll();
    entries.reserve(view.processCount());
    for (const IdentityRecord& record : view.records()) {
      if (record.pid == 0) continue;
      entries.push_back(ProcessTableEntry{hostText(record.name, kMaxNameBytes), record.pid, record.parent.value_or(0)});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const ProcessTableEntry& a, const ProcessTableEntry& b) { return a.pid < b.pid; });
  return entries;
}

}  // namespace treemon
