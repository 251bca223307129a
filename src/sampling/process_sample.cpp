/*
 * Fills one sample from a stat and a detail record: texts through SampleTexts, then figures copied
 * or scaled from seconds to milliseconds.
 */
#include "sampling/process_sample.h"

#include "base/base.h"

namespace treemon {

ProcessSample makeProcessSample(const ProcessStat& stat, const ProcessDetail& detail, uint64_t wallSeconds) {
  // Both start empty and die with the call, so no text carries over to another sample.
  SampleTexts texts;
  std::string scratch;
  return makeProcessSample(stat, detail, wallSeconds, texts, scratch);
}

ProcessSample makeProcessSample(const ProcessStat& stat, const ProcessDetail& detail, uint64_t wallSeconds,
                                SampleTexts& texts, std::string& scratch) {
  ProcessSample sample;
  texts.fill(stat, detail, sample, scratch);
  sample.startTimeMs = multiplySaturating(stat.startTimeSeconds, 1000);
  // Wall second 1005 and start 1000 give 5000 ms; start 1006 gives 0, not a wrapped unsigned
  // difference.
  sample.runTimeMs = multiplySaturating(subtractFloored(wallSeconds, stat.startTimeSeconds), 1000);
  sample.cpuTimeMs = stat.cpuTimeMs;
  sample.residentBytes = detail.residentBytes;
  sample.virtualBytes = detail.virtualBytes;
  sample.ioReadBytes = detail.storageReadBytes;
  sample.ioWriteBytes = detail.storageWriteBytes;
  sample.pid = stat.pid;
  sample.ppid = stat.ppid;
  sample.cpuPercent = stat.cpuPercent;
  sample.ioSemantics = IoSemantics::Storage;
  return sample;
}

}  // namespace treemon
