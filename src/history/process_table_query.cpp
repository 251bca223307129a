/*
 * Takes one reading of the machine's processes through a short-lived view, turns it into a list
 * ordered by pid and passes that list to the writer under the id of the request.
 */
#include "history/process_table_query.h"

#include <algorithm>

#include "sampling/process_view.h"
#include "sampling/text_rules.h"

namespace treemon {

std::vector<ProcessTableEntry> listProcessTable(ProcessSource& source, Clock& clock) {
  std::vector<ProcessTableEntry> entries;
  {
    // A view of the query's own, released before anything is written: the Sampler's CPU history stays untouched.
    ProcessView view(source, clock);
    view.refreshAll(MeasurementSet{});
    entries.reserve(view.processCount());
    for (const ViewRecord& record : view.records()) {
      if (record.pid == 0) continue;
      // A record without a parent is listed with parent 0. No entry has pid 0 itself, so that
      // value cannot point at a listed process.
      entries.push_back(ProcessTableEntry{hostText(record.name, kMaxNameBytes), record.pid, record.parent.value_or(0)});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const ProcessTableEntry& a, const ProcessTableEntry& b) { return a.pid < b.pid; });
  return entries;
}

IoStatus answerProcessTable(ProcessSource& source, Clock& clock, MessageWriter& writer, std::string_view requestId) {
  const std::vector<ProcessTableEntry> entries = listProcessTable(source, clock);
  return writer.sendProcessTable(requestId, entries);
}

}  // namespace treemon
