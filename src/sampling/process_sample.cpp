#include "sampling/process_sample.h"

#include "base/base.h"
#include "sampling/proc_parsers.h"
#include "sampling/text_rules.h"

namespace treemon {
namespace {

// The texts are built in the caller's scratch and copied once into the sample, so a pass allocates no more than the
// sample's own texts.
SharedText repairedAndCut(std::string_view bytes, size_t limitBytes, std::string& scratch) {
  scratch.clear();
  appendRepairedUtf8(scratch, bytes);
  return SharedText(cutToCharBoundary(scratch, limitBytes));
}

SharedText joinedAndCut(std::span<const std::string> arguments, size_t limitBytes, std::string& scratch) {
  scratch.clear();
  for (const std::string& argument : arguments) {
    if (&argument != arguments.data()) scratch.push_back(' ');
    appendRepairedUtf8(scratch, argument);
  }
  return SharedText(cutToCharBoundary(scratch, limitBytes));
}

}  // namespace

ProcessSample makeProcessSample(uint32_t pid, const IdentityRecord& identity, const DetailRecord& detail) {
  std::string scratch;
  return makeProcessSample(pid, identity, detail, scratch);
}

ProcessSample makeProcessSample(uint32_t pid, const IdentityRecord& identity, const DetailRecord& detail,
                                std::string& scratch) {
  ProcessSample sample;
  sample.name = repairedAndCut(identity.name, kMaxNameBytes, scratch);
  if (detail.arguments.empty()) {
    sample.command = repairedAndCut(identity.name, kMaxCommandBytes, scratch);
  } else {
    sample.command = joinedAndCut(detail.arguments, kMaxCommandBytes, scratch);
  }
  sample.status = SharedText(cutToCharBoundary(statusText(identity.state), kMaxStatusBytes));
  sample.startTimeMs = multiplySaturating(identity.startTimeSeconds, 1000);
  sample.runTimeMs = multiplySaturating(identity.runTimeSeconds, 1000);
  sample.cpuTimeMs = identity.cpuTimeMs;
  sample.residentBytes = detail.residentBytes;
  sample.virtualBytes = detail.virtualBytes;
  sample.ioReadBytes = detail.storageReadBytes;
  sample.ioWriteBytes = detail.storageWriteBytes;
  sample.pid = pid;
  sample.ppid = identity.parent.value_or(0);
  sample.cpuPercent = identity.cpuPercent;
  sample.ioSemantics = IoSemantics::Storage;
  return sample;
}

}  // namespace treemon
