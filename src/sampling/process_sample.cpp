#include "sampling/process_sample.h"

#include "sampling/proc_parsers.h"
#include "sampling/text_rules.h"

namespace treemon {

ProcessSample makeProcessSample(uint32_t pid, const ViewRecord& persistent, const ViewRecord& detail) {
  ProcessSample sample;
  sample.name = hostText(persistent.name, kMaxNameBytes);
  if (detail.arguments.empty()) {
    sample.command = hostText(persistent.name, kMaxCommandBytes);
  } else {
    const std::string joined = joinArguments(detail.arguments);
    sample.command = cutToCharBoundary(joined, kMaxCommandBytes);
  }
  sample.status = cutToCharBoundary(statusText(persistent.state), kMaxStatusBytes);
  sample.startTimeMs = multiplySaturating(persistent.startTime, 1000);
  sample.runTimeMs = multiplySaturating(persistent.runTime, 1000);
  sample.cpuTimeMs = persistent.cpuTimeMs;
  sample.residentBytes = detail.residentBytes;
  sample.virtualBytes = detail.virtualBytes;
  sample.ioReadBytes = detail.storageReadBytes;
  sample.ioWriteBytes = detail.storageWriteBytes;
  sample.pid = pid;
  sample.ppid = persistent.parent.value_or(0);
  sample.cpuPercent = persistent.cpuPercent;
  sample.ioSemantics = IoSemantics::Storage;
  return sample;
}

}  // namespace treemon
