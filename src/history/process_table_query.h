// The process table query: every process of the machine by pid, parent and name, from a view of its own that
// lives only for the query. Main thread only; it neither uses nor disturbs the Sampler or the history.
#pragma once

#include <string_view>
#include <vector>

#include "history/process_table_entry.h"
#include "protocol/message_writer.h"
#include "sampling/clock.h"

namespace treemon {

class ProcessSource;

// Ascending pid, pid 0 left out, names repaired to UTF-8 and cut to 1024 bytes.
std::vector<ProcessTableEntry> listProcessTable(ProcessSource& source, Clock& clock);

// Lists the table afresh and writes it as one processTable message.
IoStatus answerProcessTable(ProcessSource& source, Clock& clock, MessageWriter& writer, std::string_view requestId);

}  // namespace treemon
