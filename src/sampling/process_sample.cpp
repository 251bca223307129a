/*
 * Joins one process's identity and detail records into a reported sample; the shorter overload
 * lends the longer one fresh texts and scratch, so nothing is reused between its calls.
 */
#include "sampling/process_sample.h"

#include "base/base.h"

namespace treemon {

ProcessSample makeProcessSample(uint32_t pid, const IdentityRecord& identity, const DetailRecord& detail) {
  SampleTexts texts;
  std::string scratch;
  return makeProcessSample(pid, identity, detail, texts, scratch);
}

ProcessSample makeProcessSample(uint32_t pid, const IdentityRecord& identity, const DetailRecord& detail,
                                SampleTexts& texts, std::string& scratch) {
  ProcessSample sample;
  texts.fill(identity, detail, sample, scratch);
  // 12 seconds become 12000 ms; a product too large stops at the maximum rather than wrapping to a
  // small time.
  sample.startTimeMs = multiplySaturating(identity.startTimeSeconds, 1000);
  sample.runTimeMs = multiplySaturating(identity.runTimeSeconds, 1000);
  sample.cpuTimeMs = identity.cpuTimeMs;
  sample.residentBytes = detail.residentBytes;
  sample.virtualBytes = detail.virtualBytes;
  sample.ioReadBytes = detail.storageReadBytes;
  sample.ioWriteBytes = detail.storageWriteBytes;
  sample.pid = pid;
  // A process without a parent is reported with ppid 0.
  sample.ppid = identity.parent.value_or(0);
  sample.cpuPercent = identity.cpuPercent;
  sample.ioSemantics = IoSemantics::Storage;
  return sample;
}

}  // namespace treemon
